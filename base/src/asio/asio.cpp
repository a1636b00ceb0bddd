// Boost.Asio's non-template code, compiled once for the whole build instead of
// inline in every unit that includes it.
#include <boost/asio/impl/src.hpp>
