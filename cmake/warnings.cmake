add_library(vt_warnings INTERFACE)
target_compile_options(vt_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Woverloaded-virtual -Wformat=2
  -Wimplicit-fallthrough -Wmissing-declarations)
if(VT_WERROR)
  target_compile_options(vt_warnings INTERFACE -Werror)
endif()
# g++ takes every file of a unity batch for a header, and a header's
# type whose member has an anonymous namespace's type for a fault
# (-Wsubobject-linkage); in a batch that is the files' own code.
if(VT_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(vt_warnings INTERFACE -Wno-subobject-linkage)
endif()
