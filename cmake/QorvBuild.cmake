# Shared build rules: one run tree, warnings, and helpers for plug-ins and tests.

option(QORV_WERROR "Treat compiler warnings as errors" ON)
option(QORV_FUZZ "Build libFuzzer targets (needs clang)" OFF)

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

# qorv_add_gtest(<target> SOURCES ... LIBS ... [LABELS ...])
# A GoogleTest binary whose cases CTest lists one by one, run from the run tree.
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
endfunction()

include(GoogleTest)
