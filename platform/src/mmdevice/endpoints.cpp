// Core Audio's endpoint objects over the machine's endpoint list, which the
// graphics state keeps (sim::add_audio_endpoint and friends).
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "audioclient/audio.h"
#include "base/state.h"
#include "base/text.h"
#include "com/com.h"
#include "d3d11/graphics.h"
#include "win/com/implements.h"
#include "win/mmdeviceapi.h"

namespace zp::platform {

namespace {

// Read-only stores refuse writes as the system's endpoint stores opened for reading do.
constexpr HRESULT kStoreReadOnly = static_cast<HRESULT>(0x80030005);

// Returns a copy, so the caller holds nothing inside the shared list once the callback ends, and
// later changes to the list do not reach it. Ids match without regard to case; an unknown id gives
// an empty optional.
std::optional<sim::AudioEndpoint> find_endpoint(const std::string &id) {
  using Endpoints = std::vector<sim::AudioEndpoint>;
  return with_audio_endpoints([&](const Endpoints &endpoints) -> std::optional<sim::AudioEndpoint> {
    for (const auto &e : endpoints) {
      if (iequals(e.id, id)) return e;
    }
    return std::nullopt;
  });
}

// A snapshot by value, which callers may filter or move from without touching the machine's list.
std::vector<sim::AudioEndpoint> all_endpoints() {
  return with_audio_endpoints([](const std::vector<sim::AudioEndpoint> &endpoints) { return endpoints; });
}

// The caller owns the result and frees it with CoTaskMemFree, as COM expects of returned strings.
// Null means out of memory.
LPWSTR task_text(const std::string &utf8) {
  const std::u16string wide = widen(utf8);
  // One more unit for the terminator, which c_str() supplies to the copy: three characters take 8
  // bytes.
  auto *out = static_cast<LPWSTR>(CoTaskMemAlloc((wide.size() + 1) * sizeof(WCHAR)));
  if (out == nullptr) return nullptr;
  std::memcpy(out, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
  return out;
}

bool same_key(const PROPERTYKEY &a, const PROPERTYKEY &b) { return a.fmtid == b.fmtid && a.pid == b.pid; }

// Holds the name and fault as they were when the store was opened; a later change to the endpoint
// shows only in a store opened afterwards.
class PropertyStore final : public implements<PropertyStore, IPropertyStore> {
 public:
  PropertyStore(std::string name, sim::AudioEndpointFault fault) : m_name(std::move(name)), m_fault(fault) {}

  // The friendly name is the one property listed, and it is counted even when the endpoint's fault
  // makes GetValue fail for it.
  HRESULT GetCount(DWORD *count) override {
    if (count == nullptr) return E_POINTER;
    *count = 1;
    return S_OK;
  }
  HRESULT GetAt(DWORD index, PROPERTYKEY *key) override {
    if (key == nullptr) return E_POINTER;
    if (index != 0) return E_INVALIDARG;
    *key = PKEY_Device_FriendlyName;
    return S_OK;
  }
  HRESULT GetValue(REFPROPERTYKEY key, PROPVARIANT *value) override {
    if (value == nullptr) return E_POINTER;
    // Done before any other exit, so the caller can clear the value safely whichever status comes
    // back.
    PropVariantInit(value);
    if (!same_key(key, PKEY_Device_FriendlyName)) return S_OK;  // VT_EMPTY: not set
    switch (m_fault) {
      case sim::AudioEndpointFault::no_friendly_name:
        return ZP_E_ENDPOINT_PROPERTY_MISSING;
      case sim::AudioEndpointFault::name_not_text:
        // Succeeds with a number where text is expected, so a caller that reads the string without
        // checking vt is caught out.
        value->vt = VT_UI4;
        value->ulVal = 0;
        return S_OK;
      default:
        break;
    }
    LPWSTR text = task_text(m_name);
    if (text == nullptr) return E_OUTOFMEMORY;
    // The type is set only once the text exists; the caller then owns the string and releases it
    // with PropVariantClear.
    value->vt = VT_LPWSTR;
    value->pwszVal = text;
    return S_OK;
  }
  HRESULT SetValue(REFPROPERTYKEY, REFPROPVARIANT) override { return kStoreReadOnly; }
  HRESULT Commit() override { return kStoreReadOnly; }

 private:
  std::string m_name;
  sim::AudioEndpointFault m_fault;
};

// Keeps only the id and flow. Name, state and fault are looked up at each call, so a device object
// may outlive its endpoint and still answer.
class Device final : public implements<Device, IMMDevice, IMMEndpoint> {
 public:
  Device(std::string id, sim::AudioFlow flow) : m_id(std::move(id)), m_flow(flow) {}

  HRESULT Activate(REFIID iid, DWORD, PROPVARIANT *, void **object) override {
    return audio::activate_audio_client(m_id, m_flow == sim::AudioFlow::render, iid, object);
  }
  HRESULT OpenPropertyStore(DWORD access, IPropertyStore **store) override {
    if (store == nullptr) return E_POINTER;
    *store = nullptr;
    if (access != STGM_READ) return E_INVALIDARG;
    const auto endpoint = find_endpoint(m_id);
    // An endpoint that has left the list and one armed with this fault give the same status.
    if (!endpoint || endpoint->fault == sim::AudioEndpointFault::no_property_store) {
      return ZP_E_ENDPOINT_STORE_MISSING;
    }
    auto *made = zp_make<PropertyStore>(endpoint->name, endpoint->fault);
    if (made == nullptr) return E_OUTOFMEMORY;
    *store = made;
    return S_OK;
  }
  HRESULT GetId(LPWSTR *id) override {
    if (id == nullptr) return E_POINTER;
    *id = task_text(m_id);
    return *id == nullptr ? E_OUTOFMEMORY : S_OK;
  }
  HRESULT GetState(DWORD *state) override {
    if (state == nullptr) return E_POINTER;
    // A removed endpoint is not an error here: the call succeeds and reports
    // DEVICE_STATE_NOTPRESENT.
    const auto endpoint = find_endpoint(m_id);
    *state = endpoint ? endpoint->state : DEVICE_STATE_NOTPRESENT;
    return S_OK;
  }
  HRESULT GetDataFlow(EDataFlow *flow) override {
    if (flow == nullptr) return E_POINTER;
    *flow = m_flow == sim::AudioFlow::render ? eRender : eCapture;
    return S_OK;
  }

 private:
  std::string m_id;
  sim::AudioFlow m_flow;
};

// The new object's first reference passes to the caller. On failure *device is not written, so
// callers set it to null beforehand.
HRESULT make_device(const sim::AudioEndpoint &endpoint, IMMDevice **device) {
  auto *made = zp_make<Device>(endpoint.id, endpoint.flow);
  if (made == nullptr) return E_OUTOFMEMORY;
  *device = made;
  return S_OK;
}

// A fixed snapshot: count and indices stay the same while the machine's endpoints change. Each
// Item call makes a new device object, even for the same index.
class Collection final : public implements<Collection, IMMDeviceCollection> {
 public:
  explicit Collection(std::vector<sim::AudioEndpoint> endpoints) : m_endpoints(std::move(endpoints)) {}

  HRESULT GetCount(UINT *count) override {
    if (count == nullptr) return E_POINTER;
    *count = static_cast<UINT>(m_endpoints.size());
    return S_OK;
  }
  HRESULT Item(UINT index, IMMDevice **device) override {
    if (device == nullptr) return E_POINTER;
    *device = nullptr;
    if (index >= m_endpoints.size()) return E_INVALIDARG;
    return make_device(m_endpoints[index], device);
  }

 private:
  std::vector<sim::AudioEndpoint> m_endpoints;
};

// Compares two yes-or-no answers: for eCapture the left side is false, so it matches endpoints
// whose flow is not render. eAll is accepted before that comparison.
bool flow_matches(EDataFlow flow, const sim::AudioEndpoint &e) {
  return flow == eAll || (flow == eRender) == (e.flow == sim::AudioFlow::render);
}

class Enumerator final : public implements<Enumerator, IMMDeviceEnumerator> {
 public:
  HRESULT EnumAudioEndpoints(EDataFlow flow, DWORD state_mask, IMMDeviceCollection **devices) override {
    if (devices == nullptr) return E_POINTER;
    *devices = nullptr;
    // An empty mask, or one with bits outside DEVICEMASK_ALL, is an error and not an empty list.
    if (flow < eRender || flow > eAll || state_mask == 0 || (state_mask & ~DEVICEMASK_ALL) != 0) {
      return E_INVALIDARG;
    }
    std::vector<sim::AudioEndpoint> listed;
    for (auto &e : all_endpoints()) {
      // Moving is fine because e belongs to the snapshot, not to the machine's list.
      if (flow_matches(flow, e) && (e.state & state_mask) != 0) listed.push_back(std::move(e));
    }
    auto *made = zp_make<Collection>(std::move(listed));
    if (made == nullptr) return E_OUTOFMEMORY;
    *devices = made;
    return S_OK;
  }
  HRESULT GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice **device) override {
    if (device == nullptr) return E_POINTER;
    *device = nullptr;
    // A default exists per direction, so eAll is refused here although EnumAudioEndpoints accepts
    // it.
    if ((flow != eRender && flow != eCapture) || role < eConsole || role > eCommunications) return E_INVALIDARG;
    for (const auto &e : all_endpoints()) {
      if (!flow_matches(flow, e)) continue;
      const bool is_default = role == eConsole       ? e.default_console
                              : role == eMultimedia ? e.default_multimedia
                                                    : e.default_communications;
      // The first endpoint in list order with the flag wins, whatever its state.
      if (is_default) return make_device(e, device);
    }
    return E_NOTFOUND;
  }
  HRESULT GetDevice(LPCWSTR id, IMMDevice **device) override {
    if (device == nullptr) return E_POINTER;
    *device = nullptr;
    if (id == nullptr) return E_POINTER;
    const auto utf8 = narrow(wide_view(id));
    // Text that cannot be converted to UTF-8 cannot match a stored id, so it counts as not found.
    if (!utf8) return E_NOTFOUND;
    const auto endpoint = find_endpoint(*utf8);
    if (!endpoint) return E_NOTFOUND;
    return make_device(*endpoint, device);
  }
  // No notifications are delivered: a valid client gets E_NOTIMPL, so callers have to manage
  // without change events.
  HRESULT RegisterEndpointNotificationCallback(IMMNotificationClient *client) override {
    return client == nullptr ? E_POINTER : E_NOTIMPL;
  }
  HRESULT UnregisterEndpointNotificationCallback(IMMNotificationClient *client) override {
    return client == nullptr ? E_POINTER : E_NOTIMPL;
  }
};

HRESULT create_enumerator(void *, const GUID &iid, void **object) {
  auto *made = zp_make<Enumerator>();
  if (made == nullptr) return E_OUTOFMEMORY;
  const HRESULT hr = made->QueryInterface(iid, object);
  // QueryInterface took a reference of its own, so this drops the one from creation. If the
  // interface was refused, it destroys the object.
  made->Release();
  return hr;
}

}  // namespace

std::vector<ComClass> audio_com_classes() { return {{CLSID_MMDeviceEnumerator, &create_enumerator, false}}; }

}  // namespace zp::platform
