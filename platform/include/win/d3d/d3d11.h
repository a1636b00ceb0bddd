#pragma once
// Direct3D 11 over CPU memory: devices on the simulated adapters, 2D textures
// (B8G8R8A8 and NV12), copies, Map, queries, sharing between devices of one
// adapter, and the video processor. Interfaces declare only the
// methods our code calls, in their published order; the others are left out,
// so slot numbers are not Windows'.
#include "win/d3d/dxgi.h"

enum D3D_DRIVER_TYPE : UINT {
  D3D_DRIVER_TYPE_UNKNOWN = 0,
  D3D_DRIVER_TYPE_HARDWARE = 1,
};

enum D3D_FEATURE_LEVEL : UINT {
  D3D_FEATURE_LEVEL_9_1 = 0x9100,
  D3D_FEATURE_LEVEL_9_2 = 0x9200,
  D3D_FEATURE_LEVEL_9_3 = 0x9300,
  D3D_FEATURE_LEVEL_10_0 = 0xa000,
  D3D_FEATURE_LEVEL_10_1 = 0xa100,
  D3D_FEATURE_LEVEL_11_0 = 0xb000,
  D3D_FEATURE_LEVEL_11_1 = 0xb100,
  D3D_FEATURE_LEVEL_12_0 = 0xc000,
  D3D_FEATURE_LEVEL_12_1 = 0xc100,
};

inline constexpr UINT D3D11_SDK_VERSION = 7;
inline constexpr UINT D3D11_CREATE_DEVICE_SINGLETHREADED = 0x1;
inline constexpr UINT D3D11_CREATE_DEVICE_BGRA_SUPPORT = 0x20;
inline constexpr UINT D3D11_CREATE_DEVICE_VIDEO_SUPPORT = 0x800;

enum D3D11_USAGE : UINT {
  D3D11_USAGE_DEFAULT = 0,
  D3D11_USAGE_IMMUTABLE = 1,
  D3D11_USAGE_DYNAMIC = 2,
  D3D11_USAGE_STAGING = 3,
};
inline constexpr UINT D3D11_BIND_SHADER_RESOURCE = 0x8;
inline constexpr UINT D3D11_BIND_RENDER_TARGET = 0x20;
inline constexpr UINT D3D11_BIND_UNORDERED_ACCESS = 0x80;
inline constexpr UINT D3D11_BIND_DECODER = 0x200;
inline constexpr UINT D3D11_BIND_VIDEO_ENCODER = 0x400;
inline constexpr UINT D3D11_CPU_ACCESS_WRITE = 0x10000;
inline constexpr UINT D3D11_CPU_ACCESS_READ = 0x20000;
inline constexpr UINT D3D11_RESOURCE_MISC_SHARED = 0x2;
inline constexpr UINT D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX = 0x100;
inline constexpr UINT D3D11_RESOURCE_MISC_SHARED_NTHANDLE = 0x800;

inline constexpr UINT D3D11_FORMAT_SUPPORT_TEXTURE2D = 0x20;
inline constexpr UINT D3D11_FORMAT_SUPPORT_SHADER_SAMPLE = 0x100;
inline constexpr UINT D3D11_FORMAT_SUPPORT_RENDER_TARGET = 0x4000;
inline constexpr UINT D3D11_FORMAT_SUPPORT_CPU_LOCKABLE = 0x20000;
inline constexpr UINT D3D11_FORMAT_SUPPORT_VIDEO_PROCESSOR_OUTPUT = 0x10000000;
inline constexpr UINT D3D11_FORMAT_SUPPORT_VIDEO_PROCESSOR_INPUT = 0x20000000;

struct D3D11_TEXTURE2D_DESC {
  UINT Width;
  UINT Height;
  UINT MipLevels;
  UINT ArraySize;
  DXGI_FORMAT Format;
  DXGI_SAMPLE_DESC SampleDesc;
  D3D11_USAGE Usage;
  UINT BindFlags;
  UINT CPUAccessFlags;
  UINT MiscFlags;
};

struct D3D11_SUBRESOURCE_DATA {
  const void *pSysMem;
  UINT SysMemPitch;
  UINT SysMemSlicePitch;
};

struct D3D11_BOX {
  UINT left;
  UINT top;
  UINT front;
  UINT right;
  UINT bottom;
  UINT back;
};

enum D3D11_MAP : UINT {
  D3D11_MAP_READ = 1,
  D3D11_MAP_WRITE = 2,
  D3D11_MAP_READ_WRITE = 3,
  D3D11_MAP_WRITE_DISCARD = 4,
  D3D11_MAP_WRITE_NO_OVERWRITE = 5,
};
inline constexpr UINT D3D11_MAP_FLAG_DO_NOT_WAIT = 0x100000;

struct D3D11_MAPPED_SUBRESOURCE {
  void *pData;
  UINT RowPitch;
  UINT DepthPitch;
};

enum D3D11_QUERY : UINT { D3D11_QUERY_EVENT = 0 };
struct D3D11_QUERY_DESC {
  D3D11_QUERY Query;
  UINT MiscFlags;
};

enum D3D11_CONTEXT_TYPE : UINT {
  D3D11_CONTEXT_TYPE_ALL = 0,
  D3D11_CONTEXT_TYPE_3D = 1,
  D3D11_CONTEXT_TYPE_COMPUTE = 2,
  D3D11_CONTEXT_TYPE_COPY = 3,
  D3D11_CONTEXT_TYPE_VIDEO = 4,
};

struct ID3D11Device;

struct ID3D11DeviceChild : IUnknown {
  static constexpr IID iid = {0x5a1c3e02, 0x7c2d, 0x4f10, {0x9e, 0x02, 0x3a, 0x11, 0xd0, 0x00, 0x00, 0x01}};
  virtual void GetDevice(ID3D11Device **device) = 0;
  // DXGI_ERROR_MORE_DATA with *size set when the buffer is too small,
  // DXGI_ERROR_NOT_FOUND for an unknown name.
  virtual HRESULT GetPrivateData(REFGUID name, UINT *size, void *data) = 0;
  // size 0 or null data removes the entry.
  virtual HRESULT SetPrivateData(REFGUID name, UINT size, const void *data) = 0;
  // Holds a reference to the object until replaced, removed or the child dies.
  virtual HRESULT SetPrivateDataInterface(REFGUID name, const IUnknown *object) = 0;

 protected:
  ~ID3D11DeviceChild() = default;
};

enum D3D11_RESOURCE_DIMENSION : UINT {
  D3D11_RESOURCE_DIMENSION_UNKNOWN = 0,
  D3D11_RESOURCE_DIMENSION_BUFFER = 1,
  D3D11_RESOURCE_DIMENSION_TEXTURE1D = 2,
  D3D11_RESOURCE_DIMENSION_TEXTURE2D = 3,
  D3D11_RESOURCE_DIMENSION_TEXTURE3D = 4,
};

// Declared in full so that a texture's GetDesc sits at its published slot
// (10): hosts hand us textures through the C interface. The eviction pair
// carries other names than on Windows because IDXGIResource has methods of
// the same names with other return types, and one C++ class cannot override
// both.
struct ID3D11Resource : ID3D11DeviceChild {
  static constexpr IID iid = {0x5a1c3e02, 0x7c2d, 0x4f10, {0x9e, 0x02, 0x3a, 0x11, 0xd0, 0x00, 0x00, 0x02}};
  virtual void GetType(D3D11_RESOURCE_DIMENSION *dimension) = 0;
  virtual void SetResourceEvictionPriority(UINT priority) = 0;
  virtual UINT GetResourceEvictionPriority() = 0;

 protected:
  ~ID3D11Resource() = default;
};

struct ID3D11Texture2D : ID3D11Resource {
  static constexpr IID iid = {0x5a1c3e02, 0x7c2d, 0x4f10, {0x9e, 0x02, 0x3a, 0x11, 0xd0, 0x00, 0x00, 0x03}};
  virtual void GetDesc(D3D11_TEXTURE2D_DESC *desc) = 0;

 protected:
  ~ID3D11Texture2D() = default;
};

struct ID3D11Asynchronous : ID3D11DeviceChild {
  static constexpr IID iid = {0x5a1c3e02, 0x7c2d, 0x4f10, {0x9e, 0x02, 0x3a, 0x11, 0xd0, 0x00, 0x00, 0x04}};
  virtual UINT GetDataSize() = 0;

 protected:
  ~ID3D11Asynchronous() = default;
};

struct ID3D11Query : ID3D11Asynchronous {
  static constexpr IID iid = {0x5a1c3e02, 0x7c2d, 0x4f10, {0x9e, 0x02, 0x3a, 0x11, 0xd0, 0x00, 0x00, 0x05}};
  virtual void GetDesc(D3D11_QUERY_DESC *desc) = 0;

 protected:
  ~ID3D11Query() = default;
};

struct ID3D11DeviceContext : ID3D11DeviceChild {
  static constexpr IID iid = {0x5a1c3e02, 0x7c2d, 0x4f10, {0x9e, 0x02, 0x3a, 0x11, 0xd0, 0x00, 0x00, 0x06}};
  // Map: staging textures for the access they were made with, dynamic ones
  // for WRITE_DISCARD; E_INVALIDARG otherwise or when already mapped. An NV12
  // subresource is Height rows of luma, then Height / 2 rows of chroma, each
  // RowPitch bytes (the row rounded up to 256).
  virtual HRESULT Map(ID3D11Resource *resource, UINT subresource, D3D11_MAP type, UINT flags,
                      D3D11_MAPPED_SUBRESOURCE *mapped) = 0;
  virtual void Unmap(ID3D11Resource *resource, UINT subresource) = 0;
  virtual void Begin(ID3D11Asynchronous *async) = 0;
  virtual void End(ID3D11Asynchronous *async) = 0;
  // S_FALSE while the query is pending (sim::set_query_pending_polls polls
  // after each End), then S_OK with TRUE written for an event query.
  virtual HRESULT GetData(ID3D11Asynchronous *async, void *data, UINT size, UINT flags) = 0;
  // The box is clamped to the source and to the destination.
  virtual void CopySubresourceRegion(ID3D11Resource *destination, UINT destination_subresource, UINT x, UINT y,
                                     UINT z, ID3D11Resource *source, UINT source_subresource,
                                     const D3D11_BOX *box) = 0;
  virtual void CopyResource(ID3D11Resource *destination, ID3D11Resource *source) = 0;
  virtual void UpdateSubresource(ID3D11Resource *destination, UINT subresource, const D3D11_BOX *box,
                                 const void *data, UINT row_pitch, UINT depth_pitch) = 0;
  virtual void Flush() = 0;
  virtual D3D11_CONTEXT_TYPE GetType() = 0;

 protected:
  ~ID3D11DeviceContext() = default;
};

struct ID3D11DeviceContext1 : ID3D11DeviceContext {
  static constexpr IID iid = {0x5a1c3e02, 0x7c2d, 0x4f10, {0x9e, 0x02, 0x3a, 0x11, 0xd0, 0x00, 0x00, 0x07}};

 protected:
  ~ID3D11DeviceContext1() = default;
};
struct ID3D11DeviceContext2 : ID3D11DeviceContext1 {
  static constexpr IID iid = {0x5a1c3e02, 0x7c2d, 0x4f10, {0x9e, 0x02, 0x3a, 0x11, 0xd0, 0x00, 0x00, 0x08}};

 protected:
  ~ID3D11DeviceContext2() = default;
};
struct ID3D11DeviceContext3 : ID3D11DeviceContext2 {
  static constexpr IID iid = {0x5a1c3e02, 0x7c2d, 0x4f10, {0x9e, 0x02, 0x3a, 0x11, 0xd0, 0x00, 0x00, 0x09}};
  // The work so far is done at once; the event (if any) is set.
  virtual void Flush1(D3D11_CONTEXT_TYPE type, HANDLE event) = 0;

 protected:
  ~ID3D11DeviceContext3() = default;
};

struct ID3D11Device : IUnknown {
  static constexpr IID iid = {0x5a1c3e02, 0x7c2d, 0x4f10, {0x9e, 0x02, 0x3a, 0x11, 0xd0, 0x00, 0x00, 0x0a}};
  virtual HRESULT CreateTexture2D(const D3D11_TEXTURE2D_DESC *desc, const D3D11_SUBRESOURCE_DATA *initial,
                                  ID3D11Texture2D **texture) = 0;
  virtual HRESULT CreateQuery(const D3D11_QUERY_DESC *desc, ID3D11Query **query) = 0;
  // A legacy handle (IDXGIResource::GetSharedHandle) of a texture on this
  // adapter: this device's one view of it. E_INVALIDARG otherwise.
  virtual HRESULT OpenSharedResource(HANDLE handle, REFIID riid, void **resource) = 0;
  virtual HRESULT CheckFormatSupport(DXGI_FORMAT format, UINT *support) = 0;
  virtual HRESULT GetPrivateData(REFGUID name, UINT *size, void *data) = 0;
  virtual HRESULT SetPrivateData(REFGUID name, UINT size, const void *data) = 0;
  virtual HRESULT SetPrivateDataInterface(REFGUID name, const IUnknown *object) = 0;
  virtual D3D_FEATURE_LEVEL GetFeatureLevel() = 0;
  virtual UINT GetCreationFlags() = 0;
  virtual HRESULT GetDeviceRemovedReason() = 0;
  virtual void GetImmediateContext(ID3D11DeviceContext **context) = 0;

 protected:
  ~ID3D11Device() = default;
};

struct ID3D11Device1 : ID3D11Device {
  static constexpr IID iid = {0x5a1c3e02, 0x7c2d, 0x4f10, {0x9e, 0x02, 0x3a, 0x11, 0xd0, 0x00, 0x00, 0x0b}};
  // An NT handle (IDXGIResource1::CreateSharedHandle) still open, of a
  // texture on this adapter: this device's one view of it. E_INVALIDARG
  // otherwise.
  virtual HRESULT OpenSharedResource1(HANDLE handle, REFIID riid, void **resource) = 0;

 protected:
  ~ID3D11Device1() = default;
};

struct ID3D10Multithread : IUnknown {
  static constexpr IID iid = {0x5a1c3e02, 0x7c2d, 0x4f10, {0x9e, 0x02, 0x3a, 0x11, 0xd0, 0x00, 0x00, 0x0c}};
  virtual void Enter() = 0;
  virtual void Leave() = 0;
  // Returns the previous setting.
  virtual BOOL SetMultithreadProtected(BOOL on) = 0;
  virtual BOOL GetMultithreadProtected() = 0;

 protected:
  ~ID3D10Multithread() = default;
};

// ---- video processing ----
enum D3D11_VIDEO_FRAME_FORMAT : UINT { D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE = 0 };
enum D3D11_VIDEO_USAGE : UINT {
  D3D11_VIDEO_USAGE_PLAYBACK_NORMAL = 0,
  D3D11_VIDEO_USAGE_OPTIMAL_SPEED = 1,
  D3D11_VIDEO_USAGE_OPTIMAL_QUALITY = 2,
};
enum D3D11_VIDEO_PROCESSOR_OUTPUT_RATE : UINT { D3D11_VIDEO_PROCESSOR_OUTPUT_RATE_NORMAL = 0 };
enum D3D11_VPIV_DIMENSION : UINT { D3D11_VPIV_DIMENSION_TEXTURE2D = 1 };
enum D3D11_VPOV_DIMENSION : UINT { D3D11_VPOV_DIMENSION_TEXTURE2D = 1 };

struct D3D11_VIDEO_PROCESSOR_CONTENT_DESC {
  D3D11_VIDEO_FRAME_FORMAT InputFrameFormat;
  DXGI_RATIONAL InputFrameRate;
  UINT InputWidth;
  UINT InputHeight;
  DXGI_RATIONAL OutputFrameRate;
  UINT OutputWidth;
  UINT OutputHeight;
  D3D11_VIDEO_USAGE Usage;
};
struct D3D11_VIDEO_PROCESSOR_CAPS {
  UINT DeviceCaps;
  UINT FeatureCaps;
  UINT FilterCaps;
  UINT InputFormatCaps;
  UINT AutoStreamCaps;
  UINT StereoCaps;
  UINT RateConversionCapsCount;
  UINT MaxInputStreams;
  UINT MaxStreamStates;
};
struct D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC {
  UINT FourCC;
  D3D11_VPIV_DIMENSION ViewDimension;
  struct {
    UINT MipSlice;
    UINT ArraySlice;
  } Texture2D;
};
struct D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC {
  D3D11_VPOV_DIMENSION ViewDimension;
  struct {
    UINT MipSlice;
  } Texture2D;
};
// Bit fields in one UINT: Usage 1, RGB_Range 2, YCbCr_Matrix 4, ...
struct D3D11_VIDEO_PROCESSOR_COLOR_SPACE {
  UINT Value;
};

struct ID3D11VideoProcessorEnumerator : ID3D11DeviceChild {
  static constexpr IID iid = {0x5a1c3e02, 0x7c2d, 0x4f10, {0x9e, 0x02, 0x3a, 0x11, 0xd0, 0x00, 0x00, 0x0d}};
  virtual HRESULT GetVideoProcessorContentDesc(D3D11_VIDEO_PROCESSOR_CONTENT_DESC *desc) = 0;
  virtual HRESULT CheckVideoProcessorFormat(DXGI_FORMAT format, UINT *flags) = 0;
  virtual HRESULT GetVideoProcessorCaps(D3D11_VIDEO_PROCESSOR_CAPS *caps) = 0;

 protected:
  ~ID3D11VideoProcessorEnumerator() = default;
};

struct ID3D11VideoProcessor : ID3D11DeviceChild {
  static constexpr IID iid = {0x5a1c3e02, 0x7c2d, 0x4f10, {0x9e, 0x02, 0x3a, 0x11, 0xd0, 0x00, 0x00, 0x0e}};
  virtual void GetContentDesc(D3D11_VIDEO_PROCESSOR_CONTENT_DESC *desc) = 0;

 protected:
  ~ID3D11VideoProcessor() = default;
};

struct ID3D11View : ID3D11DeviceChild {
  static constexpr IID iid = {0x5a1c3e02, 0x7c2d, 0x4f10, {0x9e, 0x02, 0x3a, 0x11, 0xd0, 0x00, 0x00, 0x0f}};
  virtual void GetResource(ID3D11Resource **resource) = 0;

 protected:
  ~ID3D11View() = default;
};

struct ID3D11VideoProcessorInputView : ID3D11View {
  static constexpr IID iid = {0x5a1c3e02, 0x7c2d, 0x4f10, {0x9e, 0x02, 0x3a, 0x11, 0xd0, 0x00, 0x00, 0x10}};
  virtual void GetDesc(D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC *desc) = 0;

 protected:
  ~ID3D11VideoProcessorInputView() = default;
};

struct ID3D11VideoProcessorOutputView : ID3D11View {
  static constexpr IID iid = {0x5a1c3e02, 0x7c2d, 0x4f10, {0x9e, 0x02, 0x3a, 0x11, 0xd0, 0x00, 0x00, 0x11}};
  virtual void GetDesc(D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC *desc) = 0;

 protected:
  ~ID3D11VideoProcessorOutputView() = default;
};

struct D3D11_VIDEO_PROCESSOR_STREAM {
  BOOL Enable;
  UINT OutputIndex;
  UINT InputFrameOrField;
  UINT PastFrames;
  UINT FutureFrames;
  ID3D11VideoProcessorInputView **ppPastSurfaces;
  ID3D11VideoProcessorInputView *pInputSurface;
  ID3D11VideoProcessorInputView **ppFutureSurfaces;
  ID3D11VideoProcessorInputView **ppPastSurfacesRight;
  ID3D11VideoProcessorInputView *pInputSurfaceRight;
  ID3D11VideoProcessorInputView **ppFutureSurfacesRight;
};

struct ID3D11VideoDevice : IUnknown {
  static constexpr IID iid = {0x5a1c3e02, 0x7c2d, 0x4f10, {0x9e, 0x02, 0x3a, 0x11, 0xd0, 0x00, 0x00, 0x12}};
  virtual HRESULT CreateVideoProcessor(ID3D11VideoProcessorEnumerator *enumerator, UINT rate_index,
                                       ID3D11VideoProcessor **processor) = 0;
  virtual HRESULT CreateVideoProcessorInputView(ID3D11Resource *resource, ID3D11VideoProcessorEnumerator *enumerator,
                                                const D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC *desc,
                                                ID3D11VideoProcessorInputView **view) = 0;
  virtual HRESULT CreateVideoProcessorOutputView(ID3D11Resource *resource,
                                                 ID3D11VideoProcessorEnumerator *enumerator,
                                                 const D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC *desc,
                                                 ID3D11VideoProcessorOutputView **view) = 0;
  virtual HRESULT CreateVideoProcessorEnumerator(const D3D11_VIDEO_PROCESSOR_CONTENT_DESC *desc,
                                                 ID3D11VideoProcessorEnumerator **enumerator) = 0;

 protected:
  ~ID3D11VideoDevice() = default;
};

struct ID3D11VideoContext : ID3D11DeviceChild {
  static constexpr IID iid = {0x5a1c3e02, 0x7c2d, 0x4f10, {0x9e, 0x02, 0x3a, 0x11, 0xd0, 0x00, 0x00, 0x13}};
  // The output target rectangle, when enabled, limits what Blt writes.
  virtual void VideoProcessorSetOutputTargetRect(ID3D11VideoProcessor *processor, BOOL enable, const RECT *rect) = 0;
  virtual void VideoProcessorSetOutputColorSpace(ID3D11VideoProcessor *processor,
                                                 const D3D11_VIDEO_PROCESSOR_COLOR_SPACE *space) = 0;
  virtual void VideoProcessorSetStreamFrameFormat(ID3D11VideoProcessor *processor, UINT stream,
                                                  D3D11_VIDEO_FRAME_FORMAT format) = 0;
  virtual void VideoProcessorSetStreamColorSpace(ID3D11VideoProcessor *processor, UINT stream,
                                                 const D3D11_VIDEO_PROCESSOR_COLOR_SPACE *space) = 0;
  virtual void VideoProcessorSetStreamOutputRate(ID3D11VideoProcessor *processor, UINT stream,
                                                 D3D11_VIDEO_PROCESSOR_OUTPUT_RATE rate, BOOL repeat_frame,
                                                 const DXGI_RATIONAL *custom_rate) = 0;
  // Rectangles exclude right and bottom.
  virtual void VideoProcessorSetStreamSourceRect(ID3D11VideoProcessor *processor, UINT stream, BOOL enable,
                                                 const RECT *rect) = 0;
  virtual void VideoProcessorSetStreamDestRect(ID3D11VideoProcessor *processor, UINT stream, BOOL enable,
                                               const RECT *rect) = 0;
  virtual void VideoProcessorSetStreamAlpha(ID3D11VideoProcessor *processor, UINT stream, BOOL enable,
                                            float alpha) = 0;
  // Stream 0 (its source rectangle, else the whole input) scaled bilinear
  // onto its destination rectangle, else the whole output; stream 1 blended
  // over it into its destination rectangle, at its own size, with per-pixel
  // alpha times the planar alpha; composed in B8G8R8A8, then converted to the
  // output's format (sim/pixels.h).
  virtual HRESULT VideoProcessorBlt(ID3D11VideoProcessor *processor, ID3D11VideoProcessorOutputView *view,
                                    UINT output_frame, UINT stream_count,
                                    const D3D11_VIDEO_PROCESSOR_STREAM *streams) = 0;

 protected:
  ~ID3D11VideoContext() = default;
};

// adapter null: the first adapter, with D3D_DRIVER_TYPE_HARDWARE; an adapter
// needs D3D_DRIVER_TYPE_UNKNOWN. Flags: SINGLETHREADED, BGRA_SUPPORT,
// VIDEO_SUPPORT. Levels: the first one the adapter reaches (null: 11_0 and
// below); DXGI_ERROR_UNSUPPORTED when none. SDK version 7. Every out pointer
// may be null.
HRESULT D3D11CreateDevice(IDXGIAdapter *adapter, D3D_DRIVER_TYPE driver_type, HMODULE software, UINT flags,
                          const D3D_FEATURE_LEVEL *levels, UINT level_count, UINT sdk_version,
                          ID3D11Device **device, D3D_FEATURE_LEVEL *level, ID3D11DeviceContext **context);
