# Strict warnings for every target of the project. They are errors only with ZELBOR_WERROR (the
# test presets, `make test` and CI turn it on): there a warning that is allowed to stay is one
# nobody reads, while a build with another compiler, whose warnings differ, still gives a
# working binary.
option(ZELBOR_WERROR "Treat compiler warnings as errors" OFF)

add_library(zelbor_warnings INTERFACE)
target_compile_options(zelbor_warnings INTERFACE
  -Wall -Wextra -Wpedantic
  -Wconversion -Wsign-conversion -Wshadow -Wold-style-cast
  -Wnon-virtual-dtor -Woverloaded-virtual -Wcast-align -Wnull-dereference
  -Wimplicit-fallthrough -Wformat=2 -Wmissing-declarations)
if(ZELBOR_WERROR)
  target_compile_options(zelbor_warnings INTERFACE -Werror)
endif()
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  target_compile_options(zelbor_warnings INTERFACE -Wthread-safety)
endif()
