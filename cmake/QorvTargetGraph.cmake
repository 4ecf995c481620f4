# Writes the build's own target graph to ${CMAKE_BINARY_DIR}/qorv-checks/targets.json for
# scripts/check-includes.py: every target of ours with its folder, sources, include folders
# (as the compiler sees them, and those it publishes) and direct links. Written from the
# targets' properties rather than read from the CMake file API, because the file API of
# CMake 3.25 leaves INTERFACE libraries out (common's public header, the media reader) and
# lists add_dependencies() among a target's dependencies as if they were links.
#
# include(QorvTargetGraph) anywhere: the file is made once the whole tree has been read.

function(_qorv_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _qorv_collect_targets(${sub} sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(_qorv_write_target_graph)
  _qorv_collect_targets(${CMAKE_SOURCE_DIR} targets)
  set(entries)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "UTILITY" OR type STREQUAL "GLOBAL_TARGET")
      continue()
    endif()
    get_target_property(dir ${t} SOURCE_DIR)
    # A JSON array of one property, generator expressions evaluated at generate time.
    set(p "$<TARGET_PROPERTY:${t},")
    set(j "$<JOIN:")
    set(sep "\"$<COMMA> \"")
    if(type STREQUAL "INTERFACE_LIBRARY")
      set(compiled "")
      set(links "${j}${p}INTERFACE_LINK_LIBRARIES>,${sep}>")
    else()
      set(compiled "${j}${p}INCLUDE_DIRECTORIES>,${sep}>")
      set(links "${j}${p}LINK_LIBRARIES>,${sep}>")
    endif()
    string(CONCAT entry
      "  {\"name\": \"${t}\", \"type\": \"${type}\", \"dir\": \"${dir}\",\n"
      "   \"sources\": [\"${j}${p}SOURCES>,${sep}>\"],\n"
      "   \"includes\": [\"${compiled}\"],\n"
      "   \"public_includes\": [\"${j}${p}INTERFACE_INCLUDE_DIRECTORIES>,${sep}>\"],\n"
      "   \"links\": [\"${links}\"],\n"
      "   \"public_links\": [\"${j}${p}INTERFACE_LINK_LIBRARIES>,${sep}>\"]}")
    list(APPEND entries "${entry}")
  endforeach()
  list(JOIN entries ",\n" body)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/qorv-checks/targets.json
       CONTENT "{\"source_root\": \"${CMAKE_SOURCE_DIR}\", \"binary_root\": \"${CMAKE_BINARY_DIR}\",\n\"targets\": [\n${body}\n]}\n")
endfunction()

get_property(_qorv_graph_deferred GLOBAL PROPERTY QORV_TARGET_GRAPH_DEFERRED)
if(NOT _qorv_graph_deferred)
  set_property(GLOBAL PROPERTY QORV_TARGET_GRAPH_DEFERRED ON)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _qorv_write_target_graph)
endif()
