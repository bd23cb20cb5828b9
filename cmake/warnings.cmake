# Strict warnings, all of them errors: a warning that is allowed to stay is one nobody reads.
add_library(zelbor_warnings INTERFACE)
target_compile_options(zelbor_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Werror
  -Wconversion -Wsign-conversion -Wshadow -Wold-style-cast
  -Wnon-virtual-dtor -Woverloaded-virtual -Wcast-align -Wnull-dereference
  -Wimplicit-fallthrough -Wformat=2 -Wmissing-declarations)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  target_compile_options(zelbor_warnings INTERFACE -Wthread-safety)
endif()
