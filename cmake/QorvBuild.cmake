# Shared build rules: one run tree, warnings, and helpers for plug-ins and tests.

option(QORV_WERROR "Treat compiler warnings as errors" ON)
option(QORV_FUZZ "Build libFuzzer targets (needs clang)" OFF)
option(QORV_BENCH "Build the benchmark programs under bench/" ON)

# The libFuzzer programs need clang and its libFuzzer runtime (Debian: libclang-rt-14-dev);
# without them QORV_FUZZ builds only the replay tests.
set(QORV_HAVE_LIBFUZZER OFF)
if(QORV_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_FLAGS -fsanitize=fuzzer)
  set(CMAKE_REQUIRED_LINK_OPTIONS -fsanitize=fuzzer)
  check_cxx_source_compiles(
    "#include <cstddef>\n#include <cstdint>\nextern \"C\" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }"
    QORV_LIBFUZZER_LINKS)
  unset(CMAKE_REQUIRED_FLAGS)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  set(QORV_HAVE_LIBFUZZER ${QORV_LIBFUZZER_LINKS})
endif()
if(QORV_FUZZ AND NOT QORV_HAVE_LIBFUZZER)
  message(STATUS "QORV_FUZZ: no libFuzzer with this compiler; building only the replay tests")
endif()

# Everything runnable lands in one folder, laid out like the target's install:
# plug-ins, stand-in libraries and tools side by side, the parser under SDK/QORVSDK.
set(QORV_RUN_DIR ${CMAKE_BINARY_DIR}/run)
set(QORV_SDK_DIR ${QORV_RUN_DIR}/SDK/QORVSDK)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${QORV_RUN_DIR})
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${QORV_RUN_DIR})
set(CMAKE_BUILD_RPATH "$ORIGIN;$ORIGIN/..;$ORIGIN/../..")
set(CMAKE_INSTALL_RPATH "$ORIGIN")
file(MAKE_DIRECTORY ${QORV_SDK_DIR})

function(qorv_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(QORV_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

function(qorv_add_subdirectories)
  foreach(dir IN LISTS ARGN)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# qorv_add_plugin(<target> ADAPTER_DIR <dir> SOURCES ... LIBS ...)
# A device-adapter plug-in: the shared export frame compiled against the adapter
# named by <dir>/plugin_adapter.h, plus the adapter's own sources.
function(qorv_add_plugin target)
  cmake_parse_arguments(P "" "ADAPTER_DIR" "SOURCES;LIBS" ${ARGN})
  add_library(${target} SHARED ${P_SOURCES} ${QORV_EXPORT_FRAME_SOURCE})
  target_include_directories(${target} PRIVATE ${P_ADAPTER_DIR})
  target_link_libraries(${target} PRIVATE qorv_common ${P_LIBS})
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON AUTOMOC ON)
  qorv_warnings(${target})
  qorv_decorate_exports(${target})
endfunction()

# Gives QORV_MouseClick its decorated name after linking (see common/include/qorv/abi.h):
# for every library that defines the 28 exports.
function(qorv_decorate_exports target)
  target_link_options(${target} PRIVATE -Wl,--hash-style=sysv)
  add_dependencies(${target} qorv-elf-rename)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND $<TARGET_FILE:qorv-elf-rename> $<TARGET_FILE:${target}>
            QORV_MouseClick_decorated_XX "?QORV_MouseClick@@YA_NJPAX@Z"
    VERBATIM)
endfunction()

# qorv_windows_def_file(<target> <dll name> <title>)
# The plug-in's Windows module-definition file, <dll name>.def in this folder of the build
# tree, made from the export list at build time (cmake/qorv_def_file.cmake); a Windows
# build links the plug-in with it. Target <target>_def makes it.
function(qorv_windows_def_file target library title)
  set(def ${CMAKE_CURRENT_BINARY_DIR}/${library}.def)
  add_custom_command(OUTPUT ${def}
    COMMAND ${CMAKE_COMMAND} -DCXX=${CMAKE_CXX_COMPILER} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
            -DLIBRARY=${library} -DTITLE=${title} -DOUTPUT=${def}
            -P ${PROJECT_SOURCE_DIR}/cmake/qorv_def_file.cmake
    DEPENDS ${PROJECT_SOURCE_DIR}/cmake/qorv_def_file.cmake
            ${PROJECT_SOURCE_DIR}/common/export/module_definition.in
            ${PROJECT_SOURCE_DIR}/common/include/qorv/export_list.h
            ${PROJECT_SOURCE_DIR}/common/include/qorv/abi.h
    COMMENT "Generating ${library}.def from the export list"
    VERBATIM)
  add_custom_target(${target}_def ALL DEPENDS ${def})
  set_target_properties(${target} PROPERTIES QORV_DEF_FILE ${def})
  if(WIN32)
    target_sources(${target} PRIVATE ${def})
  endif()
endfunction()

# qorv_add_gtest(<target> SOURCES ... LIBS ... [LABELS ...])
# A GoogleTest binary whose cases CTest lists one by one, run from the run tree.
# Thread-local data of the platform and SDK libraries (a few words each: last-error
# values, the callback pool's current lane) in static TLS. These libraries are loaded at
# run time, and LeakSanitizer mis-tracks dynamically allocated TLS blocks of such
# libraries (its tracer crashes at exit); static TLS also spares every access a call.
function(qorv_static_tls target)
  target_compile_options(${target} PRIVATE -ftls-model=initial-exec)
endfunction()

function(qorv_add_gtest target)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${target} ${T_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/test_main.cpp)
  target_link_libraries(${target} PRIVATE GTest::gtest ${T_LIBS})
  # The suite's environment travels in the binary (see tests/support/test_main.cpp), so a
  # test run by hand sees the same settings as under CTest.
  string(REPLACE ";" "|" _qorv_env "${T_ENV}")
  target_compile_definitions(${target} PRIVATE "QORV_TEST_ENV=\"${_qorv_env}\"")
  set_target_properties(${target} PROPERTIES AUTOMOC ON)
  qorv_warnings(${target})
  gtest_discover_tests(${target}
    WORKING_DIRECTORY ${QORV_RUN_DIR}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT 300)
  foreach(label IN LISTS T_LABELS)
    set_property(GLOBAL APPEND PROPERTY QORV_TEST_LABELS ${label})
    set_property(GLOBAL APPEND PROPERTY QORV_TESTS_OF_${label} ${target})
  endforeach()
endfunction()

# qorv-label-<label>: builds every test binary of that label and what it depends on, so a
# build that runs one label (`ctest -L contract` under ThreadSanitizer) builds no more.
# Made once the whole tree is read, so test folders added later are picked up.
function(_qorv_make_label_targets)
  get_property(labels GLOBAL PROPERTY QORV_TEST_LABELS)
  if(labels)
    list(REMOVE_DUPLICATES labels)
  endif()
  foreach(label IN LISTS labels)
    get_property(targets GLOBAL PROPERTY QORV_TESTS_OF_${label})
    add_custom_target(qorv-label-${label})
    add_dependencies(qorv-label-${label} ${targets})
  endforeach()
  # qorv-fuzzers: every libFuzzer program, and nothing else (preset fuzz).
  get_property(fuzzers GLOBAL PROPERTY QORV_FUZZERS)
  add_custom_target(qorv-fuzzers)
  if(fuzzers)
    add_dependencies(qorv-fuzzers ${fuzzers})
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _qorv_make_label_targets)

# qorv_add_fuzz_target(<name> SOURCES ... [LIBS ...] [INCLUDES ...] [ENV ...])
# Called in tests/fuzz/<name>/, beside the target's corpus/ folder; SOURCES define
# LLVMFuzzerTestOneInput. Two programs come of them:
#  - qorv_fuzz_<name>_replay, a test (label "fuzz") in every build that feeds each file of
#    corpus/ (seeds and the inputs of crashes once found) to the entry function, so a
#    fixed fault stays fixed with any compiler;
#  - qorv_<name>_fuzz, the libFuzzer program, when QORV_FUZZ is on and clang's libFuzzer
#    links (QORV_HAVE_LIBFUZZER). Its own sources always carry the fuzzer's coverage; the
#    fuzz preset adds it to the whole tree (-fsanitize=fuzzer-no-link), so the libraries
#    under test have it too. `--target qorv-fuzzers` builds all of them.
function(qorv_add_fuzz_target name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS;INCLUDES;ENV" ${ARGN})
  set(replay qorv_fuzz_${name}_replay)
  qorv_add_gtest(${replay}
    SOURCES ${F_SOURCES} ${PROJECT_SOURCE_DIR}/tests/fuzz/replay_test.cpp
    LIBS ${F_LIBS}
    LABELS fuzz
    ENV ${F_ENV})
  target_include_directories(${replay} PRIVATE ${F_INCLUDES})
  # Test names tell the targets apart: FuzzReplayAvi.EveryCorpusInputPasses, ...
  string(SUBSTRING ${name} 0 1 _first)
  string(SUBSTRING ${name} 1 -1 _rest)
  string(TOUPPER ${_first} _first)
  target_compile_definitions(${replay} PRIVATE
    "QORV_FUZZ_CORPUS=\"${CMAKE_CURRENT_SOURCE_DIR}/corpus\""
    QORV_FUZZ_SUITE=FuzzReplay${_first}${_rest})
  if(QORV_HAVE_LIBFUZZER)
    set(fuzzer qorv_${name}_fuzz)
    add_executable(${fuzzer} ${F_SOURCES} ${PROJECT_SOURCE_DIR}/tests/fuzz/fuzzer_env.cpp)
    target_link_libraries(${fuzzer} PRIVATE ${F_LIBS})
    target_include_directories(${fuzzer} PRIVATE ${F_INCLUDES})
    string(REPLACE ";" "|" _qorv_env "${F_ENV}")
    target_compile_definitions(${fuzzer} PRIVATE "QORV_FUZZ_ENV=\"${_qorv_env}\"")
    target_compile_options(${fuzzer} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${fuzzer} PRIVATE -fsanitize=fuzzer,address,undefined)
    qorv_warnings(${fuzzer})
    set_property(GLOBAL APPEND PROPERTY QORV_FUZZERS ${fuzzer})
  endif()
endfunction()

include(GoogleTest)
