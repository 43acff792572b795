# FreeType, HarfBuzz, FriBidi and utf8proc for the Windows build, compiled from Debian's source packages
# (scripts/setup keeps them under /usr/local/src/wrenlet): the same versions, and so the same
# glyphs, shaping, order and character boundaries, as the Linux build gets from Debian's own libraries. Defines the
# target wrenlet_text_libraries.
enable_language(C)
set(WRENLET_SOURCE_ROOT /usr/local/src/wrenlet CACHE PATH "Library sources for the Windows build")
foreach(tree freetype/include/freetype/freetype.h harfbuzz/src/harfbuzz.cc fribidi/lib/fribidi.h
             utf8proc/utf8proc.h)
  if(NOT EXISTS ${WRENLET_SOURCE_ROOT}/${tree})
    message(FATAL_ERROR "${WRENLET_SOURCE_ROOT}/${tree} not found: run scripts/setup")
  endif()
endforeach()

# FreeType with only what fonts need here: TrueType and CFF outlines, collections, COLR colour
# layers. No compression or PNG libraries (colour bitmaps are decoded by our image code).
set(FT_DISABLE_ZLIB ON CACHE BOOL "" FORCE)
set(FT_DISABLE_BZIP2 ON CACHE BOOL "" FORCE)
set(FT_DISABLE_PNG ON CACHE BOOL "" FORCE)
set(FT_DISABLE_HARFBUZZ ON CACHE BOOL "" FORCE)
set(FT_DISABLE_BROTLI ON CACHE BOOL "" FORCE)
set(SKIP_INSTALL_ALL ON CACHE BOOL "" FORCE)
set(BUILD_SHARED_LIBS OFF)
add_subdirectory(${WRENLET_SOURCE_ROOT}/freetype ${CMAKE_BINARY_DIR}/freetype EXCLUDE_FROM_ALL SYSTEM)
target_compile_options(freetype PRIVATE -w)

# HarfBuzz as its single-file build, with its own OpenType functions (no FreeType, GLib or ICU).
add_library(wrenlet_harfbuzz STATIC ${WRENLET_SOURCE_ROOT}/harfbuzz/src/harfbuzz.cc)
target_include_directories(wrenlet_harfbuzz SYSTEM PUBLIC ${WRENLET_SOURCE_ROOT}/harfbuzz/src)
target_compile_options(wrenlet_harfbuzz PRIVATE -w -fno-exceptions -fno-rtti)

# FriBidi's library; its Unicode tables come generated in the source package.
file(GLOB fribidi_sources ${WRENLET_SOURCE_ROOT}/fribidi/lib/*.c)
add_library(wrenlet_fribidi STATIC ${fribidi_sources})
target_include_directories(wrenlet_fribidi SYSTEM PUBLIC ${CMAKE_SOURCE_DIR}/cmake/fribidi
                           ${WRENLET_SOURCE_ROOT}/fribidi/lib)
target_compile_definitions(wrenlet_fribidi PUBLIC FRIBIDI_LIB_STATIC PRIVATE HAVE_CONFIG_H)
target_compile_options(wrenlet_fribidi PRIVATE -w)

# utf8proc: one C file with its Unicode tables included.
add_library(wrenlet_utf8proc STATIC ${WRENLET_SOURCE_ROOT}/utf8proc/utf8proc.c)
target_include_directories(wrenlet_utf8proc SYSTEM PUBLIC ${WRENLET_SOURCE_ROOT}/utf8proc)
target_compile_definitions(wrenlet_utf8proc PUBLIC UTF8PROC_STATIC)
target_compile_options(wrenlet_utf8proc PRIVATE -w)

add_library(wrenlet_text_libraries INTERFACE)
target_link_libraries(wrenlet_text_libraries INTERFACE freetype wrenlet_harfbuzz wrenlet_fribidi wrenlet_utf8proc)
