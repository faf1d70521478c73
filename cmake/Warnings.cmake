# Warnings are on for every target and kept clean.
add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
                    -Wunused -Woverloaded-virtual -Wno-missing-field-initializers -Wnull-dereference -Wformat=2 -Wimplicit-fallthrough)
# Warnings as errors is the developers' and CI's choice (scripts/build turns it on), not a user's.
option(NOLT_WERROR "Treat warnings as errors" OFF)
if(NOLT_WERROR)
  add_compile_options(-Werror)
endif()
