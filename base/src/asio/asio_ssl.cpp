// Boost.Asio's TLS layer, compiled once; only links that use TLS pull it in.
#include <boost/asio/ssl/impl/src.hpp>
