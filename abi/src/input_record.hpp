#pragma once
// A peer's input event in the C form the host's input handler and input
// filter receive. The record points into this object's own copies of the
// texts and touches, so it lives as long as the CInput.
#include <memory>
#include <string>
#include <vector>

#include "zp/result.hpp"
#include "zp/types/remote_input.hpp"
#include "zephane.h"

namespace zp::abi {

class CInput {
 public:
  CInput() = default;
  CInput(const CInput &) = delete;
  CInput &operator=(const CInput &) = delete;
  CInput(CInput &&) = delete;

  const ZephaneInputRecord &record() const { return record_; }

 private:
  friend zp::Result<std::unique_ptr<CInput>, std::string> input_to_c(const RemoteInput &input);
  ZephaneInputRecord record_{};
  std::string text_;  // NUL-terminated by std::string
  std::vector<ZephaneTouchAbsolute> touches_;
};

// Fails, with the reason, when a text holds a NUL byte: the host reads texts
// up to their first NUL and would see another text than the peer sent.
zp::Result<std::unique_ptr<CInput>, std::string> input_to_c(const RemoteInput &input);

}  // namespace zp::abi
