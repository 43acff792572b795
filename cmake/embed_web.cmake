# embed_web(OUTPUT FILE...): writes a C++ source holding the window's files (web/), each with
# its media type and an entity tag from its SHA-256, served by find_web_asset(). Re-runs when a
# file changes.
function(embed_web output)
  set(entries "")
  set(arrays "")
  set(index 0)
  foreach(input ${ARGN})
    get_filename_component(name ${input} NAME)
    get_filename_component(extension ${input} LAST_EXT)
    if(extension STREQUAL ".html")
      set(type "text/html; charset=utf-8")
    elseif(extension STREQUAL ".css")
      set(type "text/css; charset=utf-8")
    elseif(extension STREQUAL ".js")
      set(type "text/javascript; charset=utf-8")
    elseif(extension STREQUAL ".svg")
      set(type "image/svg+xml")
    else()
      message(FATAL_ERROR "embed_web: no media type for ${input}")
    endif()
    file(READ ${input} hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
    file(SIZE ${input} size)
    file(SHA256 ${input} digest)
    string(SUBSTRING ${digest} 0 32 tag)
    string(APPEND arrays "static constexpr char file_${index}[] = {${bytes}};\n")
    string(APPEND entries "    {\"${name}\", \"${type}\", {file_${index}, ${size}}, \"\\\"${tag}\\\"\"},\n")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${input})
    math(EXPR index "${index} + 1")
  endforeach()
  file(WRITE ${output}.new
    "// Generated from web/; do not edit.\n"
    "#include \"window/web_assets.hpp\"\n\n"
    "namespace wrenlet {\n"
    "namespace {\n\n"
    "${arrays}\n"
    "constexpr WebAsset assets[] = {\n${entries}};\n\n"
    "}  // namespace\n\n"
    "const WebAsset* find_web_asset(std::string_view name) {\n"
    "    for (const auto& asset : assets) {\n"
    "        if (asset.name == name) return &asset;\n"
    "    }\n"
    "    return nullptr;\n"
    "}\n\n"
    "}  // namespace wrenlet\n")
  file(COPY_FILE ${output}.new ${output} ONLY_IF_DIFFERENT)
  file(REMOVE ${output}.new)
endfunction()
