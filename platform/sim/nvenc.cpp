#include "sim/nvenc.h"

#include "base/state.h"
#include "nvenc/nvenc.h"

namespace sim {

void set_nvenc_adapter(std::size_t adapter, NvencAdapter offer) {
  zp::platform::with_lock(zp::platform::nvenc_state(),
                          [&](zp::platform::NvencState &s) { s.adapters[adapter] = std::move(offer); });
}

NvencAdapter nvenc_adapter(std::size_t adapter) {
  return zp::platform::with_lock(zp::platform::nvenc_state(), [&](zp::platform::NvencState &s) {
    auto it = s.adapters.find(adapter);
    return it != s.adapters.end() ? it->second : default_nvenc_adapter();
  });
}

std::vector<NvencEncoder> nvenc_encoders() {
  return zp::platform::with_lock(zp::platform::nvenc_state(),
                                 [](zp::platform::NvencState &s) {
                                   std::vector<NvencEncoder> encoders;
                                   encoders.reserve(s.records.size());
                                   for (const auto &r : s.records) encoders.push_back(r.face());
                                   return encoders;
                                 });
}

std::size_t open_nvenc_encoder_count() {
  return zp::platform::with_lock(zp::platform::nvenc_state(),
                                 [](zp::platform::NvencState &s) { return s.open.size(); });
}

bool pause_nvenc_worker(std::size_t encoder) {
  auto e = zp::platform::nvenc_encoder_at(encoder);
  return e && zp::platform::nvenc_pause(*e);
}

std::size_t nvenc_submission_count(std::size_t encoder) {
  auto e = zp::platform::nvenc_encoder_at(encoder);
  return e ? zp::platform::nvenc_submissions(*e) : 0;
}

bool complete_nvenc_submission(std::size_t encoder, std::size_t submission) {
  auto e = zp::platform::nvenc_encoder_at(encoder);
  return e && zp::platform::nvenc_complete(*e, submission);
}

bool resume_nvenc_worker(std::size_t encoder) {
  auto e = zp::platform::nvenc_encoder_at(encoder);
  return e && zp::platform::nvenc_resume(*e);
}

}  // namespace sim
