# Writes a plug-in's Windows module-definition file from the export list
# (common/include/qorv/export_list.h), by running the C++ preprocessor over
# common/export/module_definition.in.
#
#   cmake -DCXX=<compiler> -DSOURCE_DIR=<repo> -DLIBRARY=<dll name> -DTITLE=<plug-in>
#         -DOUTPUT=<file.def> -P cmake/qorv_def_file.cmake
foreach(var CXX SOURCE_DIR LIBRARY TITLE OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "qorv_def_file.cmake: ${var} not set")
  endif()
endforeach()

execute_process(
  COMMAND ${CXX} -E -P -x c++ -I${SOURCE_DIR}/common/include
          ${SOURCE_DIR}/common/export/module_definition.in
  OUTPUT_VARIABLE expanded
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "qorv_def_file.cmake: the preprocessor failed (${status})")
endif()

string(FIND "${expanded}" "QORV_DEF_BEGIN" begin)
string(FIND "${expanded}" "QORV_DEF_END" end)
if(begin EQUAL -1 OR end EQUAL -1)
  message(FATAL_ERROR "qorv_def_file.cmake: no export rows in the preprocessor's output")
endif()
math(EXPR begin "${begin} + 14")
math(EXPR length "${end} - ${begin}")
string(SUBSTRING "${expanded}" ${begin} ${length} rows)

# One row per export: "name @ordinal", or "\"decorated\" = name @ordinal".
string(REGEX REPLACE "[ \t\r\n]+" " " rows "${rows}")
string(REGEX REPLACE "@ +" "@" rows "${rows}")
string(REGEX REPLACE " *QORV_DEF_LINE +" "\n  " rows "${rows}")
string(REGEX REPLACE " +$" "" rows "${rows}")
string(REGEX MATCHALL "\n" newlines "${rows}")
list(LENGTH newlines count)

file(WRITE ${OUTPUT}.tmp
  "; Export table of the ${TITLE} plug-in on Windows, made from the export list\n"
  "; (common/include/qorv/export_list.h): the ${count} entry points of the plug-in interface\n"
  "; with ordinals 1 to ${count} in interface order. QORV_MouseClick is exported only under the\n"
  "; decorated name a host looks up; the function itself is extern \"C\".\n"
  "LIBRARY ${LIBRARY}\n"
  "EXPORTS${rows}\n")
# Left untouched when unchanged, so what links with it is not rebuilt.
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
