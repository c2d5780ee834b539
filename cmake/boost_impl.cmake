# Beast as a compiled library (vt_boost_impl) instead of header-only: its
# non-template code (the HTTP parser, the WebSocket deflate, SHA-1, base64)
# is compiled once rather than in each file that uses Beast. The macro holds
# for every target of the tree, so that no object mixes the two modes; a
# target that includes Beast must link vt_boost_impl (through vt_runtime, or
# directly). Asio stays header-only: compiled separately, its coroutine
# frames trip g++ 12's -Wmismatched-new-delete, and it saved no time in the
# files measured.
add_compile_definitions(BOOST_BEAST_SEPARATE_COMPILATION)

add_library(vt_boost_impl STATIC ${CMAKE_CURRENT_LIST_DIR}/boost/beast_impl.cpp)
target_compile_definitions(vt_boost_impl PUBLIC BOOST_ASIO_NO_DEPRECATED)
target_link_libraries(vt_boost_impl PUBLIC Boost::headers Threads::Threads)
