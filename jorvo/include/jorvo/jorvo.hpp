#pragma once

// The Jorvo serialization runtime: little-endian, unaligned, no field tags;
// strings and arrays carry a u32 length, unions a u32 branch length and a u8 tag.
#include "jorvo/bytes.hpp"
#include "jorvo/codec.hpp"
#include "jorvo/date.hpp"
#include "zp/debug.hpp"
#include "jorvo/error.hpp"
#include "zp/flags.hpp"
#include "jorvo/guid.hpp"
#include "jorvo/reader.hpp"
#include "jorvo/result.hpp"
#include "jorvo/slice_wrapper.hpp"
#include "jorvo/traits.hpp"
#include "jorvo/utf8.hpp"
