// Boost.Beast's non-template code, compiled once; only links that use Beast
// pull it in.
#include <boost/beast/src.hpp>
