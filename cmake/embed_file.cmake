# embed_file(INPUT OUTPUT FUNCTION): writes a C++ source whose function `FUNCTION` returns the
# bytes of INPUT as a std::string_view, and re-runs when INPUT changes.
function(embed_file input output function)
  file(READ ${input} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  file(SIZE ${input} size)
  file(WRITE ${output}.new
    "// Generated from ${input}; do not edit.\n"
    "#include <string_view>\n\n"
    "namespace wrenlet {\n\n"
    "static constexpr char embedded_bytes[] = {${bytes}};\n\n"
    "std::string_view ${function}() { return {embedded_bytes, ${size}}; }\n\n"
    "}  // namespace wrenlet\n")
  file(COPY_FILE ${output}.new ${output} ONLY_IF_DIFFERENT)
  file(REMOVE ${output}.new)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${input})
endfunction()
