// Asio's and Beast's non-template code, compiled once for the whole tree
// instead of inline in every file that includes them.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
