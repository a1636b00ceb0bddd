#pragma once
// Texts that go into HTTP request headers must not hold control characters:
// a line break would end the header (or inject another), and the WebSocket
// library would build a broken request or refuse it.
#include <string_view>

namespace zp::network {

// True when `value` may stand as a header value: no control character other
// than a horizontal tab.
bool is_header_value(std::string_view value);

}  // namespace zp::network
