add_library(vt_warnings INTERFACE)
target_compile_options(vt_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Woverloaded-virtual -Wformat=2
  -Wimplicit-fallthrough -Wmissing-declarations)
if(VT_WERROR)
  target_compile_options(vt_warnings INTERFACE -Werror)
endif()
