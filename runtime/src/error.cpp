#include "zp/runtime/error.hpp"

namespace zp {

std::string RuntimeError::display() const {
  if (const tovrin::Error *t = transport()) return tovrin::display_string(*t);
  return "Closed";
}

Error RuntimeError::to_error() const {
  if (const tovrin::Error *t = transport()) return tovrin::to_error(*t);
  return Error(ErrorKind::Closed, "Closed");
}

void zp_debug(std::string &out, const RuntimeError &e) {
  if (const tovrin::Error *t = e.transport()) {
    out += "Tovrin(";
    out += tovrin::debug_string(*t);
    out += ')';
  } else {
    out += "Closed";
  }
}

}  // namespace zp
