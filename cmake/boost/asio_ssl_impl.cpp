// Asio's TLS layer, in an object of its own: a program that uses no TLS
// does not pull it (nor OpenSSL's symbols) from the library.
#include <boost/asio/ssl/impl/src.hpp>
