// Apartments, the class table, task memory and GUID texts.
#include "com/com.h"

#include <cstdlib>
#include <optional>

#include "base/fault.h"
#include "base/state.h"
#include "win/com/combase.h"

namespace zp::platform {
// Object creation looks a CLSID up in the shared class table under its mutex, then hands the
// request to the factory found there. Initialization is counted per thread, apart from that table,
// and creation does not check it. Initializing, creating and allocating ask the fault hooks first,
// so an injected failure takes effect before any other work.
ComState &com_state() { return machine_state<ComState>(); }
}  // namespace zp::platform

namespace {

using namespace zp::platform;

// The model means something only while count is above zero; the next first initialization
// overwrites it.
struct Apartment {
  int count = 0;
  DWORD model = 0;
};
thread_local Apartment t_apartment;

// COINIT_MULTITHREADED is zero, so this one bit tells the two models apart and the other flags are
// ignored.
constexpr DWORD k_model_bits = COINIT_APARTMENTTHREADED;

std::optional<unsigned> hex_digit(WCHAR c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

}  // namespace

HRESULT CoInitializeEx(LPVOID, DWORD co_init) {
  if (auto code = injected_status("CoInitializeEx")) return static_cast<HRESULT>(*code);
  const DWORD model = co_init & k_model_bits;
  if (t_apartment.count > 0) {
    // A refused call adds nothing to the count, so the caller must not balance it with
    // CoUninitialize.
    if (t_apartment.model != model) return RPC_E_CHANGED_MODE;
    ++t_apartment.count;
    return S_FALSE;
  }
  t_apartment = {1, model};
  return S_OK;
}

void CoUninitialize() {
  if (t_apartment.count > 0) --t_apartment.count;
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown *outer, DWORD, REFIID iid, LPVOID *object) {
  if (auto code = injected_status("CoCreateInstance")) {
    if (object != nullptr) *object = nullptr;
    return static_cast<HRESULT>(*code);
  }
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  // The factory is copied out under the lock and called after it is released, so a factory may
  // create other objects without deadlocking on the mutex.
  sim::ComFactory factory;
  bool aggregatable = false;
  {
    auto &state = com_state();
    std::lock_guard lock(state.mutex);
    // The loop runs on after a match, so the latest registration of a CLSID wins; the system loop
    // below takes its first match, and only if no factory was found here.
    for (const auto &entry : state.classes) {
      if (entry.clsid == clsid) {
        factory = entry.factory;
        aggregatable = entry.aggregatable;
      }
    }
    for (const auto &entry : state.system) {
      if (!factory && entry.clsid == clsid) {
        factory = entry.factory;
        aggregatable = entry.aggregatable;
      }
    }
  }
  if (!factory) return REGDB_E_CLASSNOTREG;
  // An aggregated object hands out only its IUnknown at creation.
  if (outer != nullptr && (!aggregatable || !(iid == IID_IUnknown))) return CLASS_E_NOAGGREGATION;
  return factory(outer, iid, object);
}

LPVOID CoTaskMemAlloc(SIZE_T size) {
  if (injected_failure("CoTaskMemAlloc")) return nullptr;
  // One byte for a zero size keeps null as the sign of failure alone.
  return std::malloc(size == 0 ? 1 : size);
}

LPVOID CoTaskMemRealloc(LPVOID memory, SIZE_T size) {
  if (injected_failure("CoTaskMemRealloc")) return nullptr;
  // On failure the old block stays valid and still belongs to the caller.
  return std::realloc(memory, size == 0 ? 1 : size);
}

void CoTaskMemFree(LPVOID memory) { std::free(memory); }

int StringFromGUID2(REFGUID guid, LPOLESTR out, int size) {
  constexpr int k_length = 39;
  if (out == nullptr || size < k_length) return 0;
  static constexpr char k_hex[] = "0123456789ABCDEF";
  int at = 0;
  // Writes the highest digit first and keeps leading zeros: 0x1A in 4 digits becomes 001A.
  auto put = [&](std::uint64_t value, int digits) {
    for (int i = digits - 1; i >= 0; --i) out[at++] = static_cast<WCHAR>(k_hex[(value >> (4 * i)) & 0xF]);
  };
  out[at++] = '{';
  put(guid.Data1, 8);
  out[at++] = '-';
  put(guid.Data2, 4);
  out[at++] = '-';
  put(guid.Data3, 4);
  out[at++] = '-';
  put(guid.Data4[0], 2);
  put(guid.Data4[1], 2);
  out[at++] = '-';
  for (int i = 2; i < 8; ++i) put(guid.Data4[i], 2);
  out[at++] = '}';
  out[at] = 0;
  return k_length;
}

HRESULT CLSIDFromString(LPCOLESTR text, CLSID *clsid) {
  if (clsid == nullptr) return E_INVALIDARG;
  *clsid = GUID_NULL;
  if (text == nullptr) return CO_E_CLASSSTRING;
  // {8-4-4-4-12}: the positions of the dashes and the digit groups.
  constexpr int k_length = 38;
  // Finding an early terminator first keeps the fixed positions read below inside the text.
  for (int i = 0; i < k_length; ++i) {
    if (text[i] == 0) return CO_E_CLASSSTRING;
  }
  if (text[k_length] != 0 || text[0] != '{' || text[37] != '}') return CO_E_CLASSSTRING;
  std::uint64_t fields[11] = {};
  // Fields 0 to 2 are Data1 to Data3; fields 3 to 10 are the bytes of Data4, whose first two stand
  // before the last dash.
  const int starts[11] = {1, 10, 15, 20, 22, 25, 27, 29, 31, 33, 35};
  const int widths[11] = {8, 4, 4, 2, 2, 2, 2, 2, 2, 2, 2};
  for (int dash : {9, 14, 19, 24}) {
    if (text[dash] != '-') return CO_E_CLASSSTRING;
  }
  for (int f = 0; f < 11; ++f) {
    for (int i = 0; i < widths[f]; ++i) {
      auto digit = hex_digit(text[starts[f] + i]);
      if (!digit) return CO_E_CLASSSTRING;
      fields[f] = fields[f] << 4 | *digit;
    }
  }
  GUID out{static_cast<DWORD>(fields[0]), static_cast<WORD>(fields[1]), static_cast<WORD>(fields[2]), {}};
  for (int i = 0; i < 8; ++i) out.Data4[i] = static_cast<BYTE>(fields[3 + i]);
  *clsid = out;
  return NOERROR;
}
