# Warnings are on for every target and kept clean.
add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
                    -Wunused -Woverloaded-virtual -Wno-missing-field-initializers -Wnull-dereference -Wformat=2 -Wimplicit-fallthrough)
option(NOLT_WERROR "Treat warnings as errors" ON)
if(NOLT_WERROR)
  add_compile_options(-Werror)
endif()
