/* FriBidi's build configuration for MinGW-w64 (what its configure script finds there). */
#define HAVE_MEMMOVE 1
#define HAVE_MEMSET 1
#define HAVE_STDLIB_H 1
#define HAVE_STRING_H 1
#define HAVE_STRINGS_H 1
#define HAVE_INTTYPES_H 1
#define HAVE_STDINT_H 1
#define HAVE_SYS_STAT_H 1
#define HAVE_SYS_TYPES_H 1
#define HAVE_WCHAR_H 1
#define HAVE_STRINGIZE 1
#define STDC_HEADERS 1
#define SIZEOF_INT 4
#define SIZEOF_SHORT 2
#define SIZEOF_VOID_P 8
#define SIZEOF_WCHAR_T 2
#define PACKAGE "fribidi"
#define PACKAGE_NAME "GNU FriBidi"
#define PACKAGE_VERSION "1.0.8"
