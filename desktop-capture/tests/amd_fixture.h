#pragma once
// A machine whose adapter is AMD's with the AMD encoder, and reading back
// what the simulated AMF runtime's components were asked.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sim/amf.h"
#include "sim/graphics.h"

inline sim::Adapter AmdAdapter() {
  sim::Adapter a = sim::default_adapter();
  a.description = u"Simulated AMD Adapter";
  a.vendor_id = 0x1002;
  a.device_id = 0x73BF;
  a.subsys_id = 0x0E3A1002;
  a.revision = 0xC1;
  a.luid = {0x0000D4B2, 0};
  a.nvenc = false;
  a.amf_encoder = true;
  a.instance_id = "PCI\\VEN_1002&DEV_73BF&SUBSYS_0E3A1002&REV_C1\\4&2B3C4D5E&0&0010";
  return a;
}

// The property settings of the last component, in order: name, value as
// int64 (sizes and rates as first << 32 | second, booleans 0/1), result.
struct AmfSetting {
  std::string name;
  std::int64_t value;
  int result;
  bool operator==(const AmfSetting &) const = default;
};

inline std::int64_t AmfLoggedValue(const sim::AmfValue &v) {
  switch (v.type) {
    case amf::AMF_VARIANT_BOOL: return v.b ? 1 : 0;
    case amf::AMF_VARIANT_SIZE:
      return (static_cast<std::int64_t>(v.size.width) << 32) | static_cast<std::uint32_t>(v.size.height);
    case amf::AMF_VARIANT_RATE: return (static_cast<std::int64_t>(v.rate.num) << 32) | v.rate.den;
    default: return v.i;
  }
}

inline std::vector<AmfSetting> LastComponentSettings() {
  std::vector<AmfSetting> out;
  const auto records = sim::amf_components();
  if (records.empty()) return out;
  for (const sim::AmfCall &c : records.back().calls) {
    if (c.call == "SetProperty") out.push_back({c.name, AmfLoggedValue(c.value), c.result});
  }
  return out;
}

// The last value set successfully for a property of the last component.
inline std::optional<std::int64_t> LastSetting(const std::string &name) {
  std::optional<std::int64_t> found;
  for (const AmfSetting &s : LastComponentSettings()) {
    if (s.name == name && s.result == 0) found = s.value;
  }
  return found;
}

inline std::vector<sim::AmfCall> LastComponentCalls(const std::string &call) {
  std::vector<sim::AmfCall> out;
  const auto records = sim::amf_components();
  if (records.empty()) return out;
  for (const sim::AmfCall &c : records.back().calls) {
    if (c.call == call) out.push_back(c);
  }
  return out;
}
