#pragma once

// The one diagnostic printer of the runtime's types, shared with the message
// types (it is the serialization runtime's):
//   unit variant   Standalone
//   tuple variant  StreamEnd(3)
//   record         Request { sync_key: 7 }
//   optional       None / Some(5000..5010)
// A type gets its form by listing its fields (JORVO_DEBUG_RECORD,
// JORVO_DEBUG_TUPLE, a variant wrapper with JORVO_DEBUG_VARIANT) or by
// declaring jorvo_debug(std::string&, const T&) in its own namespace, e.g.
//   void jorvo_debug(std::string& out, const RuntimeEvent& e) {
//     zp::debug_tuple(out, e.kind == RuntimeEventKind::StreamEnd ? "StreamEnd" : "StreamStart", e.stream_id);
//   }
#include "jorvo/debug.hpp"

namespace zp {

using jorvo::debug_record;
using jorvo::debug_string;
using jorvo::debug_tuple;
using jorvo::debug_write;
using jorvo::named;

}  // namespace zp
