# Page scripts embedded as constant texts named by file name:
#   vt_embed_texts(<out-var> <namespace> <file>...)
# generates <namespace>::text(name) into a C++ file whose path lands in
# <out-var>. The generated table is data: build it outside the warnings.
function(vt_embed_texts out_var namespace)
  string(REPLACE "::" "_" stem "${namespace}")
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/${stem}_texts.cpp)
  add_custom_command(
    OUTPUT ${generated}
    COMMAND vt_embed --texts --namespace ${namespace} --out ${generated} ${ARGN}
    DEPENDS vt_embed ${ARGN}
    COMMENT "Embedding page scripts of ${namespace}")
  set(${out_var} ${generated} PARENT_SCOPE)
endfunction()
