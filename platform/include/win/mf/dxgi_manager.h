#pragma once
// Media Foundation's DXGI device manager: one Direct3D 11 device shared by
// the components of a pipeline, reached through device handles.
#include "win/d3d/d3d11.h"

inline constexpr HRESULT MF_E_DXGI_DEVICE_NOT_INITIALIZED = static_cast<HRESULT>(0x80041000);
inline constexpr HRESULT MF_E_DXGI_NEW_VIDEO_DEVICE = static_cast<HRESULT>(0x80041001);
inline constexpr HRESULT MF_E_DXGI_VIDEO_DEVICE_LOCKED = static_cast<HRESULT>(0x80041002);

struct IMFDXGIDeviceManager : IUnknown {
  static constexpr IID iid = {0x5a1c3e03, 0x7c2d, 0x4f10, {0x9e, 0x03, 0x3a, 0x11, 0xd0, 0x00, 0x00, 0x01}};
  // E_HANDLE for a handle not open.
  virtual HRESULT CloseDeviceHandle(HANDLE device) = 0;
  // ID3D11Device (and what it answers) or ID3D11VideoDevice; a handle from
  // before the last ResetDevice gives MF_E_DXGI_NEW_VIDEO_DEVICE.
  virtual HRESULT GetVideoService(HANDLE device, REFIID riid, void **service) = 0;
  // One handle holds the lock at a time; another blocks (block TRUE) or gets
  // MF_E_DXGI_VIDEO_DEVICE_LOCKED.
  virtual HRESULT LockDevice(HANDLE device, REFIID riid, void **service, BOOL block) = 0;
  // MF_E_DXGI_DEVICE_NOT_INITIALIZED before the first ResetDevice.
  virtual HRESULT OpenDeviceHandle(HANDLE *device) = 0;
  // E_INVALIDARG for a wrong token or an object that is not a device of ours.
  virtual HRESULT ResetDevice(IUnknown *device, UINT token) = 0;
  virtual HRESULT TestDevice(HANDLE device) = 0;
  virtual HRESULT UnlockDevice(HANDLE device, BOOL save_state) = 0;

 protected:
  ~IMFDXGIDeviceManager() = default;
};

HRESULT MFCreateDXGIDeviceManager(UINT *token, IMFDXGIDeviceManager **manager);
