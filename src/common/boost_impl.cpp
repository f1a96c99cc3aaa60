// The one translation unit that compiles Asio and Beast for the whole program.
#include <boost/asio/impl/src.hpp>
// The preview's engine headers bring in Asio's TLS error categories.
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
