# Asio and Beast as a compiled library (vt_boost_impl) instead of header-only:
# their non-template code is compiled once rather than in each of the ~90
# files that include them. The macros hold for every target of the tree, so
# that no object mixes the two modes; a target that includes Asio must link
# vt_boost_impl (through vt_runtime, or directly).
add_compile_definitions(BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)

add_library(vt_boost_impl STATIC
  ${CMAKE_CURRENT_LIST_DIR}/boost/asio_impl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/boost/asio_ssl_impl.cpp)
target_compile_definitions(vt_boost_impl PUBLIC BOOST_ASIO_NO_DEPRECATED)
target_link_libraries(vt_boost_impl PUBLIC Boost::headers OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
