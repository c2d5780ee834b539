# Build variants beside the everyday one:
#   VT_SANITIZE  AddressSanitizer (with LeakSanitizer) and UndefinedBehaviorSanitizer
#                over all code, halting at the first report.
#   VT_FUZZ      libFuzzer targets of tests/fuzz (clang only); implies
#                coverage instrumentation of every library they use.
#   VT_FULL_SUITE  the GTK end-to-end tests, page tests, benchmarks and lints;
#                the sanitizer build leaves them to the everyday build.
option(VT_SANITIZE "AddressSanitizer + UndefinedBehaviorSanitizer" OFF)
option(VT_FUZZ "libFuzzer targets (needs clang)" OFF)
option(VT_FULL_SUITE "end-to-end and page tests, benchmarks, lints" ON)

# ccache, keyed on paths relative to the tree, so that a fresh clone in
# another folder finds what an earlier clone compiled.
find_program(VT_CCACHE ccache)
if(VT_CCACHE)
  set(VT_CCACHE_LAUNCHER env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1 ${VT_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${VT_CCACHE_LAUNCHER})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${VT_CCACHE_LAUNCHER})
endif()

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12 hides <expected> behind __cpp_concepts >= 202002L, which
  # clang 16 does not announce although it implements what <expected> uses.
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_FLAGS "-std=c++2b")
  check_cxx_source_compiles("#include <expected>\nint main() { std::expected<int, int> e{1}; return *e - 1; }"
                            VT_CLANG_HAS_EXPECTED)
  unset(CMAKE_REQUIRED_FLAGS)
  if(NOT VT_CLANG_HAS_EXPECTED)
    add_compile_options(-Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L)
    # With that, Boost 1.81's constrained completion tokens make Beast's
    # ssl_stream teardown ambiguous under clang; plain templates do not.
    add_compile_definitions(BOOST_ASIO_DISABLE_CONCEPTS)
  endif()
endif()

if(VT_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined)
  # The runtime's defaults go into every program (vt_sanitize_programs below).
  set(VT_LSAN_SUPPRESSIONS_FILE ${PROJECT_SOURCE_DIR}/tests/sanitizers/lsan.supp)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VT_LSAN_SUPPRESSIONS_FILE})
  file(READ ${VT_LSAN_SUPPRESSIONS_FILE} VT_LSAN_SUPPRESSIONS)
  set(VT_SANITIZER_DEFAULTS_CPP ${PROJECT_BINARY_DIR}/generated/sanitizer_defaults.cpp)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/sanitizer_defaults.cpp.in ${VT_SANITIZER_DEFAULTS_CPP} @ONLY)
endif()

# Adds the sanitizer runtime's defaults to every executable under `dir`.
function(vt_sanitize_programs dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_sources(${t} PRIVATE ${VT_SANITIZER_DEFAULTS_CPP})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(d ${subdirs})
    vt_sanitize_programs(${d})
  endforeach()
endfunction()

if(VT_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VT_FUZZ needs clang (libFuzzer)")
  endif()
endif()

# Coverage for libFuzzer's guidance, in the fuzz targets and the libraries
# they link only: the rest of the tree (the test programs and their support,
# the tools) never runs under the fuzzer, and instrumenting it cost compile
# time for nothing.
function(vt_fuzz_coverage)
  set(todo ${ARGN})
  set(done)
  list(LENGTH todo n)
  while(n GREATER 0)
    list(POP_FRONT todo t)
    list(LENGTH todo n)
    if(t IN_LIST done OR NOT TARGET ${t})
      continue()
    endif()
    list(APPEND done ${t})
    get_target_property(imported ${t} IMPORTED)
    get_target_property(type ${t} TYPE)
    if(imported OR type STREQUAL "INTERFACE_LIBRARY")
      set(libs)
      if(NOT imported)
        get_target_property(libs ${t} INTERFACE_LINK_LIBRARIES)
      endif()
    else()
      target_compile_options(${t} PRIVATE -fsanitize=fuzzer-no-link)
      get_target_property(libs ${t} LINK_LIBRARIES)
    endif()
    if(NOT libs)
      continue()
    endif()
    foreach(lib ${libs})
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" lib "${lib}")
      list(APPEND todo ${lib})
    endforeach()
    list(LENGTH todo n)
  endwhile()
endfunction()
