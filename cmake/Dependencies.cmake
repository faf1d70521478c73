# The one place that finds each library the build links. The small ones are linked from their static
# archives: every nolt run loads the host, and a shared library costs more at start-up than most
# commands (see docs/performance.md).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# nolt_static_library(NAME HEADER ARCHIVE): an imported target nolt::NAME of a static archive and
# the folder of its header.
function(nolt_static_library name header archive)
  string(TOUPPER ${name} upper)
  find_path(${upper}_INCLUDE_DIR ${header} REQUIRED)
  find_library(${upper}_STATIC NAMES ${archive} REQUIRED)
  add_library(nolt::${name} STATIC IMPORTED GLOBAL)
  set_target_properties(nolt::${name} PROPERTIES IMPORTED_LOCATION ${${upper}_STATIC}
                        INTERFACE_INCLUDE_DIRECTORIES ${${upper}_INCLUDE_DIR})
endfunction()

# Unicode composition and UTF-8 validity (Host/Foundation, Tools/ToolsAdditions).
nolt_static_library(utf8proc utf8proc.h libutf8proc.a)
# XML property lists (Host/PropertyList).
nolt_static_library(expat expat.h libexpat.a)
# SHA-256 of code signatures (Host/Linux/CodeSigning), Base64 of property lists (Host/PropertyList).
nolt_static_library(nettle nettle/sha2.h libnettle.a)
# The sandbox runtime's seccomp filter (Host/Linux/Sandbox).
pkg_check_modules(LIBSECCOMP REQUIRED IMPORTED_TARGET libseccomp)
# The zip archives of crandle (Host/Tools/crandle); zlib, which libzip deflates with, for crandle's
# trial of whether deflating a file makes it smaller.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
