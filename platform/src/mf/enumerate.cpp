// MFTEnum2 over the simulated adapters' encoders, MFEnumDeviceSources, and
// the activation objects they hand out.
#include <cstring>

#include "base/state.h"
#include "base/text.h"
#include "mf/object.h"
#include "mf/sim_state.h"

namespace zp::platform::mf {

// Answers enumeration calls with activation objects, attribute stores that carry a name and a
// class id and build their transform only when asked. MFTEnum2 copies the matching hardware
// encoders out of the shared simulator state under its lock, turns them into activation objects
// after the lock is let go, and may add the software encoder behind them. The results gather in a
// vector of owning references, so a failure halfway releases those already made. Ownership passes
// to the caller in hand_out, which counts on the outputs having been cleared before.
MfSimState &mf_sim_state() { return machine_state<MfSimState>(); }

namespace {

// Creates its transform through the class table on ActivateObject and keeps
// it until ShutdownObject or DetachObject.
class Activate final : public ComObject<Activate, AttributesImpl<IMFActivate>> {
 public:
  void *find_interface(REFIID iid) {
    return is_one_of<IMFAttributes, IMFActivate>(iid) ? static_cast<IMFActivate *>(this) : nullptr;
  }
  HRESULT ActivateObject(REFIID riid, void **object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    std::lock_guard lock(m_mutex);
    // Created on the first call only: later calls query the same object, even for another
    // interface, until it is shut down or detached. A failed creation leaves m_object empty, so
    // the next call tries again.
    if (!m_object) {
      GUID clsid;
      if (const HRESULT hr = GetGUID(MFT_TRANSFORM_CLSID_Attribute, &clsid); FAILED(hr)) return hr;
      if (const HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                              reinterpret_cast<void **>(m_object.put()));
          FAILED(hr)) {
        return hr;
      }
    }
    return m_object->QueryInterface(riid, object);
  }
  HRESULT ShutdownObject() override {
    Ref<IUnknown> object;
    {
      std::lock_guard lock(m_mutex);
      object = std::move(m_object);
    }
    // Runs after the lock is let go, on a reference already moved out of m_object, so a concurrent
    // ActivateObject need not wait for the shutdown and builds a new transform.
    if (object) MFShutdownObject(object.get());
    return S_OK;
  }
  HRESULT DetachObject() override {
    // Declared before the lock guard so that it is destroyed after it: the Release of the
    // transform then happens with the mutex free.
    Ref<IUnknown> object;
    std::lock_guard lock(m_mutex);
    object = std::move(m_object);
    return S_OK;
  }

 private:
  std::mutex m_mutex;
  Ref<IUnknown> m_object;
};

HRESULT make_activate(const sim::HardwareEncoder &encoder, Ref<IMFActivate> &out, bool hardware = true) {
  if (const HRESULT hr = make_into<Activate>(out.put()); FAILED(hr)) return hr;
  const auto name = widen(encoder.friendly_name);
  const auto url = widen(encoder.hardware_url);
  HRESULT hr = out->SetString(MFT_FRIENDLY_NAME_Attribute, name.c_str());
  if (SUCCEEDED(hr)) hr = out->SetGUID(MFT_TRANSFORM_CLSID_Attribute, encoder.clsid);
  // With hardware false the URL attribute is absent altogether, not present with an empty string.
  if (SUCCEEDED(hr) && hardware) hr = out->SetString(MFT_ENUM_HARDWARE_URL_Attribute, url.c_str());
  return hr;
}

// The activation objects into a task-memory array the caller frees.
HRESULT hand_out(std::vector<Ref<IMFActivate>> &list, IMFActivate ***activates, UINT32 *count) {
  if (list.empty()) return S_OK;
  auto **array = static_cast<IMFActivate **>(CoTaskMemAlloc(sizeof(IMFActivate *) * list.size()));
  if (array == nullptr) return E_OUTOFMEMORY;
  // detach moves each reference into the array without a Release, so the caller owes one Release
  // per element besides CoTaskMemFree for the array.
  for (std::size_t i = 0; i < list.size(); ++i) array[i] = list[i].detach();
  *activates = array;
  *count = static_cast<UINT32>(list.size());
  return S_OK;
}

}  // namespace

}  // namespace zp::platform::mf

using namespace zp::platform::mf;

HRESULT MFTEnum2(GUID category, UINT32 flags, const MFT_REGISTER_TYPE_INFO *input_type,
                 const MFT_REGISTER_TYPE_INFO *output_type,
                 IMFAttributes *attributes, IMFActivate ***activates, UINT32 *count) {
  if (auto hr = armed_failure("MFTEnum2")) return *hr;
  if (activates == nullptr || count == nullptr) return E_POINTER;
  *activates = nullptr;
  *count = 0;
  if (!(category == MFT_CATEGORY_VIDEO_ENCODER)) return S_OK;
  std::optional<LUID> adapter;
  if (attributes != nullptr) {
    UINT32 size = 0;
    if (SUCCEEDED(attributes->GetBlobSize(MFT_ENUM_ADAPTER_LUID, &size))) {
      // Another size is refused before the read, since luid has room for exactly sizeof(LUID)
      // bytes. Without the attribute the filter stays empty and encoders of every adapter are
      // considered.
      if (size != sizeof(LUID)) return E_INVALIDARG;
      LUID luid{};
      if (const HRESULT hr = attributes->GetBlob(MFT_ENUM_ADAPTER_LUID, reinterpret_cast<UINT8 *>(&luid),
                                                 sizeof luid, nullptr);
          FAILED(hr)) {
        return hr;
      }
      adapter = luid;
    }
  }
  std::vector<sim::HardwareEncoder> found;
  {
    auto &state = mf_sim_state();
    std::lock_guard lock(state.mutex);
    for (const auto &[luid, encoders] : state.encoders) {
      if (adapter && !(luid == *adapter)) continue;
      for (const auto &e : encoders) {
        if (output_type == nullptr || e.output_subtype == output_type->guidSubtype) found.push_back(e);
      }
    }
  }
  std::vector<Ref<IMFActivate>> list;
  if ((flags & MFT_ENUM_FLAG_HARDWARE) != 0) {
    for (const auto &e : found) {
      Ref<IMFActivate> a;
      if (const HRESULT hr = make_activate(e, a); FAILED(hr)) return hr;
      list.push_back(std::move(a));
    }
  }
  // No flags means synchronous software transforms, as on Windows. The one
  // software video encoder is the system's H.264 encoder (NV12 in); it sits on
  // no adapter, so an adapter filter does not concern it.
  const bool input_fits = input_type == nullptr || input_type->guidSubtype == MFVideoFormat_NV12;
  const bool output_fits = output_type == nullptr || output_type->guidSubtype == MFVideoFormat_H264;
  // MFT_ENUM_FLAG_HARDWARE alone lacks the synchronous bit and leaves this encoder out; with both
  // bits set it follows the hardware encoders in the list.
  if (((flags == 0 ? MFT_ENUM_FLAG_SYNCMFT : flags) & MFT_ENUM_FLAG_SYNCMFT) != 0 && input_fits && output_fits) {
    Ref<IMFActivate> a;
    if (const HRESULT hr = make_activate({"H264 Encoder MFT", CLSID_CMSH264EncoderMFT, "", MFVideoFormat_H264}, a,
                                         false);
        FAILED(hr)) {
      return hr;
    }
    list.push_back(std::move(a));
  }
  return hand_out(list, activates, count);
}

HRESULT MFEnumDeviceSources(IMFAttributes *attributes, IMFActivate ***activates, UINT32 *count) {
  if (auto hr = armed_failure("MFEnumDeviceSources")) return *hr;
  if (attributes == nullptr || activates == nullptr || count == nullptr) return E_POINTER;
  // No capture device is simulated.
  *activates = nullptr;
  *count = 0;
  return S_OK;
}
