# nortwick_embed_file(<out_var> <namespace> <function> <file>)
# Generates a source file that defines `std::string_view <namespace>::<function>()` answering
# the bytes of <file>, and appends its path to <out_var>. Re-run when the file changes.
function(nortwick_embed_file out_var namespace function file)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR byte_count "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/embedded_${function}.cc)
  file(WRITE ${generated}.tmp
    "#include <string_view>\n"
    "namespace ${namespace} {\n"
    "static const char k_${function}[${byte_count} + 1] = {${bytes} 0};\n"
    "std::string_view ${function}() { return {k_${function}, ${byte_count}}; }\n"
    "}\n")
  file(COPY_FILE ${generated}.tmp ${generated} ONLY_IF_DIFFERENT)
  set(${out_var} ${${out_var}} ${generated} PARENT_SCOPE)
endfunction()
