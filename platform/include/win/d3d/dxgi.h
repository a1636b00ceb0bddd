#pragma once
// DXGI: factories, adapters, outputs and their desktop duplication, and the
// interfaces every Direct3D 11 resource also answers (IDXGIResource(1),
// IDXGIKeyedMutex, IDXGISurface). Interfaces declare only the
// methods our code calls, in their published order; the others are left out,
// so slot numbers are not Windows'.
#include "win/com/unknown.h"
#include "win/kernel32/time.h"

using UINT64 = std::uint64_t;
using INT = std::int32_t;

enum DXGI_FORMAT : UINT {
  DXGI_FORMAT_UNKNOWN = 0,
  DXGI_FORMAT_R8G8B8A8_UNORM = 28,
  DXGI_FORMAT_R8G8_TYPELESS = 48,  // the chroma plane of NV12 in Direct3D 12 footprints
  DXGI_FORMAT_R8G8_UNORM = 49,
  DXGI_FORMAT_R8_TYPELESS = 60,    // the luma plane of NV12 in Direct3D 12 footprints
  DXGI_FORMAT_R8_UNORM = 61,
  DXGI_FORMAT_B8G8R8A8_UNORM = 87,
  DXGI_FORMAT_NV12 = 103,
};

inline constexpr HRESULT DXGI_ERROR_INVALID_CALL = static_cast<HRESULT>(0x887A0001);
inline constexpr HRESULT DXGI_ERROR_NOT_FOUND = static_cast<HRESULT>(0x887A0002);
inline constexpr HRESULT DXGI_ERROR_MORE_DATA = static_cast<HRESULT>(0x887A0003);
inline constexpr HRESULT DXGI_ERROR_UNSUPPORTED = static_cast<HRESULT>(0x887A0004);
inline constexpr HRESULT DXGI_ERROR_DEVICE_REMOVED = static_cast<HRESULT>(0x887A0005);
inline constexpr HRESULT DXGI_ERROR_WAS_STILL_DRAWING = static_cast<HRESULT>(0x887A000A);
inline constexpr HRESULT DXGI_ERROR_NOT_CURRENTLY_AVAILABLE = static_cast<HRESULT>(0x887A0022);
inline constexpr HRESULT DXGI_ERROR_ACCESS_LOST = static_cast<HRESULT>(0x887A0026);
inline constexpr HRESULT DXGI_ERROR_WAIT_TIMEOUT = static_cast<HRESULT>(0x887A0027);
inline constexpr HRESULT DXGI_ERROR_ACCESS_DENIED = static_cast<HRESULT>(0x887A002B);

// IDXGIKeyedMutex::AcquireSync's successes besides S_OK.
inline constexpr HRESULT DXGI_WAIT_ABANDONED = 0x80;
inline constexpr HRESULT DXGI_WAIT_TIMEOUT = 0x102;

inline constexpr UINT DXGI_ADAPTER_FLAG_NONE = 0;
inline constexpr UINT DXGI_ADAPTER_FLAG_SOFTWARE = 2;

inline constexpr DWORD DXGI_SHARED_RESOURCE_READ = 0x80000000;
inline constexpr DWORD DXGI_SHARED_RESOURCE_WRITE = 1;

inline constexpr UINT DXGI_CREATE_FACTORY_DEBUG = 1;

enum DXGI_GPU_PREFERENCE : UINT {
  DXGI_GPU_PREFERENCE_UNSPECIFIED = 0,
  DXGI_GPU_PREFERENCE_MINIMUM_POWER = 1,
  DXGI_GPU_PREFERENCE_HIGH_PERFORMANCE = 2,
};

enum DXGI_MODE_ROTATION : UINT {
  DXGI_MODE_ROTATION_UNSPECIFIED = 0,
  DXGI_MODE_ROTATION_IDENTITY = 1,
};
enum DXGI_MODE_SCANLINE_ORDER : UINT { DXGI_MODE_SCANLINE_ORDER_UNSPECIFIED = 0, DXGI_MODE_SCANLINE_ORDER_PROGRESSIVE = 1 };
enum DXGI_MODE_SCALING : UINT { DXGI_MODE_SCALING_UNSPECIFIED = 0 };

struct DXGI_RATIONAL {
  UINT Numerator;
  UINT Denominator;
};
struct DXGI_SAMPLE_DESC {
  UINT Count;
  UINT Quality;
};
struct DXGI_MODE_DESC {
  UINT Width;
  UINT Height;
  DXGI_RATIONAL RefreshRate;
  DXGI_FORMAT Format;
  DXGI_MODE_SCANLINE_ORDER ScanlineOrdering;
  DXGI_MODE_SCALING Scaling;
};

struct DXGI_ADAPTER_DESC {
  WCHAR Description[128];
  UINT VendorId;
  UINT DeviceId;
  UINT SubSysId;
  UINT Revision;
  SIZE_T DedicatedVideoMemory;
  SIZE_T DedicatedSystemMemory;
  SIZE_T SharedSystemMemory;
  LUID AdapterLuid;
};
struct DXGI_ADAPTER_DESC1 : DXGI_ADAPTER_DESC {
  UINT Flags;
};

struct DXGI_OUTPUT_DESC {
  WCHAR DeviceName[32];
  RECT DesktopCoordinates;
  BOOL AttachedToDesktop;
  DXGI_MODE_ROTATION Rotation;
  HMONITOR Monitor;
};
static_assert(sizeof(DXGI_OUTPUT_DESC) == 96);

struct DXGI_SURFACE_DESC {
  UINT Width;
  UINT Height;
  DXGI_FORMAT Format;
  DXGI_SAMPLE_DESC SampleDesc;
};
struct DXGI_MAPPED_RECT {
  int Pitch;
  BYTE *pBits;
};
inline constexpr UINT DXGI_MAP_READ = 1;
inline constexpr UINT DXGI_MAP_WRITE = 2;

struct DXGI_OUTDUPL_DESC {
  DXGI_MODE_DESC ModeDesc;
  DXGI_MODE_ROTATION Rotation;
  BOOL DesktopImageInSystemMemory;
};
struct DXGI_OUTDUPL_POINTER_POSITION {
  POINT Position;
  BOOL Visible;
};
struct DXGI_OUTDUPL_FRAME_INFO {
  LARGE_INTEGER LastPresentTime;
  LARGE_INTEGER LastMouseUpdateTime;
  UINT AccumulatedFrames;
  BOOL RectsCoalesced;
  BOOL ProtectedContentMaskedOut;
  DXGI_OUTDUPL_POINTER_POSITION PointerPosition;
  UINT TotalMetadataBufferSize;
  UINT PointerShapeBufferSize;
};
enum DXGI_OUTDUPL_POINTER_SHAPE_TYPE : UINT {
  DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MONOCHROME = 1,
  DXGI_OUTDUPL_POINTER_SHAPE_TYPE_COLOR = 2,
  DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MASKED_COLOR = 4,
};
struct DXGI_OUTDUPL_POINTER_SHAPE_INFO {
  UINT Type;
  UINT Width;
  UINT Height;
  UINT Pitch;
  POINT HotSpot;
};

struct IDXGIObject : IUnknown {
  static constexpr IID iid = {0x5a1c3e01, 0x7c2d, 0x4f10, {0x9e, 0x01, 0x3a, 0x11, 0xd0, 0x00, 0x00, 0x01}};
  virtual HRESULT SetPrivateData(REFGUID name, UINT size, const void *data) = 0;
  virtual HRESULT SetPrivateDataInterface(REFGUID name, IUnknown *object) = 0;
  // DXGI_ERROR_MORE_DATA with *size set when the buffer is too small;
  // DXGI_ERROR_NOT_FOUND for an unknown name.
  virtual HRESULT GetPrivateData(REFGUID name, UINT *size, void *data) = 0;
  virtual HRESULT GetParent(REFIID riid, void **parent) = 0;

 protected:
  ~IDXGIObject() = default;
};

struct IDXGIDeviceSubObject : IDXGIObject {
  static constexpr IID iid = {0x5a1c3e01, 0x7c2d, 0x4f10, {0x9e, 0x01, 0x3a, 0x11, 0xd0, 0x00, 0x00, 0x02}};
  virtual HRESULT GetDevice(REFIID riid, void **device) = 0;

 protected:
  ~IDXGIDeviceSubObject() = default;
};

struct IDXGIResource : IDXGIDeviceSubObject {
  static constexpr IID iid = {0x5a1c3e01, 0x7c2d, 0x4f10, {0x9e, 0x01, 0x3a, 0x11, 0xd0, 0x00, 0x00, 0x03}};
  // The legacy handle of a texture made with D3D11_RESOURCE_MISC_SHARED or
  // _KEYEDMUTEX (not with _NTHANDLE); E_INVALIDARG otherwise. Not a kernel
  // handle: it is never closed.
  virtual HRESULT GetSharedHandle(HANDLE *handle) = 0;
  virtual HRESULT GetUsage(UINT *usage) = 0;
  virtual HRESULT SetEvictionPriority(UINT priority) = 0;
  virtual HRESULT GetEvictionPriority(UINT *priority) = 0;

 protected:
  ~IDXGIResource() = default;
};

struct IDXGIKeyedMutex : IDXGIDeviceSubObject {
  static constexpr IID iid = {0x5a1c3e01, 0x7c2d, 0x4f10, {0x9e, 0x01, 0x3a, 0x11, 0xd0, 0x00, 0x00, 0x04}};
  // S_OK, DXGI_WAIT_TIMEOUT, DXGI_WAIT_ABANDONED, or DXGI_ERROR_INVALID_CALL
  // when this device already holds it.
  virtual HRESULT AcquireSync(UINT64 key, DWORD milliseconds) = 0;
  // DXGI_ERROR_INVALID_CALL when this device does not hold it.
  virtual HRESULT ReleaseSync(UINT64 key) = 0;

 protected:
  ~IDXGIKeyedMutex() = default;
};

struct IDXGISurface : IDXGIDeviceSubObject {
  static constexpr IID iid = {0x5a1c3e01, 0x7c2d, 0x4f10, {0x9e, 0x01, 0x3a, 0x11, 0xd0, 0x00, 0x00, 0x05}};
  virtual HRESULT GetDesc(DXGI_SURFACE_DESC *desc) = 0;
  virtual HRESULT Map(DXGI_MAPPED_RECT *rect, UINT flags) = 0;
  virtual HRESULT Unmap() = 0;

 protected:
  ~IDXGISurface() = default;
};

struct IDXGIResource1 : IDXGIResource {
  static constexpr IID iid = {0x5a1c3e01, 0x7c2d, 0x4f10, {0x9e, 0x01, 0x3a, 0x11, 0xd0, 0x00, 0x00, 0x06}};
  virtual HRESULT CreateSubresourceSurface(UINT index, IDXGISurface **surface) = 0;
  // A new kernel handle (closed with CloseHandle) to a texture made with
  // D3D11_RESOURCE_MISC_SHARED_NTHANDLE; E_INVALIDARG otherwise. Names are
  // refused (E_INVALIDARG).
  virtual HRESULT CreateSharedHandle(const SECURITY_ATTRIBUTES *attributes, DWORD access, LPCWSTR name,
                                     HANDLE *handle) = 0;

 protected:
  ~IDXGIResource1() = default;
};

struct IDXGIOutputDuplication : IDXGIObject {
  static constexpr IID iid = {0x5a1c3e01, 0x7c2d, 0x4f10, {0x9e, 0x01, 0x3a, 0x11, 0xd0, 0x00, 0x00, 0x07}};
  virtual void GetDesc(DXGI_OUTDUPL_DESC *desc) = 0;
  virtual HRESULT AcquireNextFrame(UINT timeout_ms, DXGI_OUTDUPL_FRAME_INFO *info, IDXGIResource **resource) = 0;
  virtual HRESULT GetFrameDirtyRects(UINT size, RECT *rects, UINT *required) = 0;
  virtual HRESULT GetFrameMoveRects(UINT size, void *rects, UINT *required) = 0;
  virtual HRESULT GetFramePointerShape(UINT size, void *buffer, UINT *required,
                                       DXGI_OUTDUPL_POINTER_SHAPE_INFO *info) = 0;
  virtual HRESULT MapDesktopSurface(DXGI_MAPPED_RECT *rect) = 0;
  virtual HRESULT UnMapDesktopSurface() = 0;
  virtual HRESULT ReleaseFrame() = 0;

 protected:
  ~IDXGIOutputDuplication() = default;
};

struct IDXGIOutput : IDXGIObject {
  static constexpr IID iid = {0x5a1c3e01, 0x7c2d, 0x4f10, {0x9e, 0x01, 0x3a, 0x11, 0xd0, 0x00, 0x00, 0x08}};
  virtual HRESULT GetDesc(DXGI_OUTPUT_DESC *desc) = 0;

 protected:
  ~IDXGIOutput() = default;
};

struct IDXGIOutput1 : IDXGIOutput {
  static constexpr IID iid = {0x5a1c3e01, 0x7c2d, 0x4f10, {0x9e, 0x01, 0x3a, 0x11, 0xd0, 0x00, 0x00, 0x09}};
  // E_INVALIDARG for a device of another adapter, E_ACCESSDENIED while the
  // input desktop is secure, DXGI_ERROR_NOT_CURRENTLY_AVAILABLE beyond four
  // live duplications of the output.
  virtual HRESULT DuplicateOutput(IUnknown *device, IDXGIOutputDuplication **duplication) = 0;

 protected:
  ~IDXGIOutput1() = default;
};

struct IDXGIAdapter : IDXGIObject {
  static constexpr IID iid = {0x5a1c3e01, 0x7c2d, 0x4f10, {0x9e, 0x01, 0x3a, 0x11, 0xd0, 0x00, 0x00, 0x0a}};
  // DXGI_ERROR_NOT_FOUND past the last output.
  virtual HRESULT EnumOutputs(UINT index, IDXGIOutput **output) = 0;
  virtual HRESULT GetDesc(DXGI_ADAPTER_DESC *desc) = 0;
  virtual HRESULT CheckInterfaceSupport(REFGUID interface_name, LARGE_INTEGER *umd_version) = 0;

 protected:
  ~IDXGIAdapter() = default;
};

struct IDXGIAdapter1 : IDXGIAdapter {
  static constexpr IID iid = {0x5a1c3e01, 0x7c2d, 0x4f10, {0x9e, 0x01, 0x3a, 0x11, 0xd0, 0x00, 0x00, 0x0b}};
  virtual HRESULT GetDesc1(DXGI_ADAPTER_DESC1 *desc) = 0;

 protected:
  ~IDXGIAdapter1() = default;
};

struct IDXGIDevice : IDXGIObject {
  static constexpr IID iid = {0x5a1c3e01, 0x7c2d, 0x4f10, {0x9e, 0x01, 0x3a, 0x11, 0xd0, 0x00, 0x00, 0x0c}};
  virtual HRESULT GetAdapter(IDXGIAdapter **adapter) = 0;

 protected:
  ~IDXGIDevice() = default;
};

struct IDXGIFactory : IDXGIObject {
  static constexpr IID iid = {0x5a1c3e01, 0x7c2d, 0x4f10, {0x9e, 0x01, 0x3a, 0x11, 0xd0, 0x00, 0x00, 0x0d}};
  // DXGI_ERROR_NOT_FOUND past the last adapter.
  virtual HRESULT EnumAdapters(UINT index, IDXGIAdapter **adapter) = 0;

 protected:
  ~IDXGIFactory() = default;
};

struct IDXGIFactory1 : IDXGIFactory {
  static constexpr IID iid = {0x5a1c3e01, 0x7c2d, 0x4f10, {0x9e, 0x01, 0x3a, 0x11, 0xd0, 0x00, 0x00, 0x0e}};
  virtual HRESULT EnumAdapters1(UINT index, IDXGIAdapter1 **adapter) = 0;
  // FALSE once adapters or outputs changed after the factory was made.
  virtual BOOL IsCurrent() = 0;

 protected:
  ~IDXGIFactory1() = default;
};

struct IDXGIFactory2 : IDXGIFactory1 {
  static constexpr IID iid = {0x5a1c3e01, 0x7c2d, 0x4f10, {0x9e, 0x01, 0x3a, 0x11, 0xd0, 0x00, 0x00, 0x0f}};

 protected:
  ~IDXGIFactory2() = default;
};

struct IDXGIFactory6 : IDXGIFactory2 {
  static constexpr IID iid = {0x5a1c3e01, 0x7c2d, 0x4f10, {0x9e, 0x01, 0x3a, 0x11, 0xd0, 0x00, 0x00, 0x10}};
  // Hardware adapters before software ones; among them UNSPECIFIED and
  // MINIMUM_POWER keep the enumeration order, HIGH_PERFORMANCE reverses it
  // (a hybrid machine lists its integrated adapter first).
  virtual HRESULT EnumAdapterByGpuPreference(UINT index, DXGI_GPU_PREFERENCE preference, REFIID riid,
                                             void **adapter) = 0;

 protected:
  ~IDXGIFactory6() = default;
};

// Factories answer IDXGIFactory, 1, 2 and 6.
HRESULT CreateDXGIFactory1(REFIID riid, void **factory);
HRESULT CreateDXGIFactory2(UINT flags, REFIID riid, void **factory);
