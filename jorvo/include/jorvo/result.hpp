/*
 * Gives jorvo code the shared zp::Result under its own namespace.
 */
#pragma once

#include "zp/result.hpp"

namespace jorvo {

template <class T, class E>
using Result = zp::Result<T, E>;

}  // namespace jorvo
