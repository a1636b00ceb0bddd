#pragma once
// Core Audio's endpoint face: the MMDevice enumerator class, endpoint
// collections, endpoints with identifier, state and property store, and the
// endpoint property keys. The endpoints are the machine's (sim::audio_endpoints);
// Activate hands out their audio clients (win/audioclient.h).
#include "win/com/combase.h"
#include "win/com/interfaces.h"
#include "win/com/oleauto.h"
#include "win/types.h"

enum EDataFlow { eRender = 0, eCapture = 1, eAll = 2 };
enum ERole { eConsole = 0, eMultimedia = 1, eCommunications = 2 };

inline constexpr DWORD DEVICE_STATE_ACTIVE = 0x1;
inline constexpr DWORD DEVICE_STATE_DISABLED = 0x2;
inline constexpr DWORD DEVICE_STATE_NOTPRESENT = 0x4;
inline constexpr DWORD DEVICE_STATE_UNPLUGGED = 0x8;
inline constexpr DWORD DEVICEMASK_ALL = 0xF;
inline constexpr DWORD STGM_READ = 0x0;

// GetDefaultAudioEndpoint with no default for the flow and role.
inline constexpr HRESULT E_NOTFOUND = static_cast<HRESULT>(0x80070490);
// An endpoint whose property store is gone (OpenPropertyStore).
inline constexpr HRESULT ZP_E_ENDPOINT_STORE_MISSING = static_cast<HRESULT>(0x80070002);
// A property the endpoint's store cannot read (the device's registry value is gone).
inline constexpr HRESULT ZP_E_ENDPOINT_PROPERTY_MISSING = static_cast<HRESULT>(0xE000020B);

inline constexpr PROPERTYKEY PKEY_Device_FriendlyName = {
    {0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 14};

inline constexpr CLSID CLSID_MMDeviceEnumerator = {
    0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};

struct IMMDevice : IUnknown {
  static constexpr IID iid = {0xD666063F, 0x1587, 0x4E43, {0x81, 0xF1, 0xB9, 0x48, 0xE8, 0x07, 0x36, 0x3F}};
  // IAudioClient (or IUnknown) for the endpoint; any other interface:
  // E_NOINTERFACE; an endpoint gone since: AUDCLNT_E_DEVICE_INVALIDATED.
  virtual HRESULT Activate(REFIID iid, DWORD context, PROPVARIANT *parameters, void **object) = 0;
  // STGM_READ only (E_INVALIDARG otherwise).
  virtual HRESULT OpenPropertyStore(DWORD access, IPropertyStore **store) = 0;
  // The identifier in task memory (CoTaskMemFree).
  virtual HRESULT GetId(LPWSTR *id) = 0;
  virtual HRESULT GetState(DWORD *state) = 0;

 protected:
  ~IMMDevice() = default;
};

struct IMMDeviceCollection : IUnknown {
  static constexpr IID iid = {0x0BD7A1BE, 0x7A1A, 0x44DB, {0x83, 0x97, 0xCC, 0x53, 0x92, 0x38, 0x7B, 0x5E}};
  virtual HRESULT GetCount(UINT *count) = 0;
  virtual HRESULT Item(UINT index, IMMDevice **device) = 0;

 protected:
  ~IMMDeviceCollection() = default;
};

struct IMMEndpoint : IUnknown {
  static constexpr IID iid = {0x1BE09788, 0x6894, 0x4089, {0x85, 0x86, 0x9A, 0x2A, 0x6C, 0x26, 0x5A, 0xC5}};
  virtual HRESULT GetDataFlow(EDataFlow *flow) = 0;

 protected:
  ~IMMEndpoint() = default;
};

struct IMMNotificationClient;

struct IMMDeviceEnumerator : IUnknown {
  static constexpr IID iid = {0xA95664D2, 0x9614, 0x4F35, {0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x17, 0x36, 0xE6}};
  // A snapshot of the endpoints of the flow (eAll: both) whose state has a
  // bit of the mask, in the machine's order.
  virtual HRESULT EnumAudioEndpoints(EDataFlow flow, DWORD state_mask, IMMDeviceCollection **devices) = 0;
  // E_NOTFOUND when no endpoint of the flow is the role's default.
  virtual HRESULT GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice **device) = 0;
  // E_NOTFOUND for an unknown identifier (compared without regard to case).
  virtual HRESULT GetDevice(LPCWSTR id, IMMDevice **device) = 0;
  // No endpoint changes are reported: E_NOTIMPL.
  virtual HRESULT RegisterEndpointNotificationCallback(IMMNotificationClient *client) = 0;
  virtual HRESULT UnregisterEndpointNotificationCallback(IMMNotificationClient *client) = 0;

 protected:
  ~IMMDeviceEnumerator() = default;
};
