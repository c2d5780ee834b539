# vt_export_for_module(<executable> <module>): <executable> exports exactly the
# names in <module>'s dynamic symbol table, read from the linked module at
# build time, instead of all its symbols. The module is linked without the
# executable, so the order is module, list, executable; a module whose
# dynamic symbols change relinks the executable.
#
# Every name the module has counts, not only its undefined ones: the
# module's own weak copies (inline functions, template statics, guard
# variables) must still bind to the executable's, so that the process keeps
# one of each.
set(VT_DYNAMIC_LIST_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/write_dynamic_list.cmake)

function(vt_export_for_module exe module)
  set(list ${CMAKE_CURRENT_BINARY_DIR}/${exe}.dynamic-list)
  add_custom_command(
    OUTPUT ${list}
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DMODULE=$<TARGET_FILE:${module}> -DOUTPUT=${list}
            -P ${VT_DYNAMIC_LIST_SCRIPT}
    DEPENDS ${module} ${VT_DYNAMIC_LIST_SCRIPT}
    COMMENT "Listing the symbols ${exe} exports to ${module}"
    VERBATIM)
  add_custom_target(${exe}_dynamic_list DEPENDS ${list})
  add_dependencies(${exe} ${exe}_dynamic_list)
  target_link_options(${exe} PRIVATE LINKER:--dynamic-list=${list})
  set_property(TARGET ${exe} APPEND PROPERTY LINK_DEPENDS ${list})
endfunction()
