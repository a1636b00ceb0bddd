/*
 * Declares the objects behind the D3D11 and DXGI interfaces: a device, its one context, its
 * textures and its queries. A Texture is one device's view over a Storage held by shared_ptr, so a
 * second device that opens the same texture gets its own object but the same bytes and the same
 * keyed-mutex state. Context calls pass through Use, which depends on the device's lock and its
 * protected flag. The context lives inside the device and shares its count, while the other
 * objects delete themselves when their own count reaches zero. That count starts at one, and this
 * first reference belongs to the creator.
 */
#pragma once
// The COM objects of the simulated adapter. Each class's own virtual
// destructor deletes it (the interfaces have none); families reach a concrete
// object from an interface pointer with dynamic_cast.
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "d3d11/graphics.h"
#include "base/mapped_memory.h"
#include "win/d3d/d3d11.h"

namespace zp::platform {

// The map needs only a consistent strict order, so comparing the 16 raw bytes is enough. On a
// little-endian machine this is not numeric order: a first field of 0x100 is stored as 00 01 00 00
// and sorts before 0x1, stored as 01 00 00 00.
struct GuidLess {
  bool operator()(const GUID &a, const GUID &b) const { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }
};

// Private data: bytes or an interface whose reference it holds.
class PrivateData {
 public:
  // Destroying a variant frees a byte vector but calls no Release, so the interfaces still in the
  // map have to be released here.
  ~PrivateData();
  HRESULT set(REFGUID name, UINT size, const void *data);
  // The pointer is const as in the D3D11 signature, but AddRef is not a const method, so holding
  // the object means casting the const away. A null object empties the name: the tests see the
  // texture stored there go.
  HRESULT set_interface(REFGUID name, const IUnknown *object);
  // The size goes in as the room in the buffer. Four bytes for a stored 64-bit pointer give
  // DXGI_ERROR_MORE_DATA, and an interface that is handed out carries a reference the caller must
  // release.
  HRESULT get(REFGUID name, UINT *size, void *data);

 private:
  using Entry = std::variant<std::vector<BYTE>, IUnknown *>;
  // Has to run before an entry is overwritten or erased, or the reference of an interface entry
  // would leak.
  void drop(Entry &entry);
  std::mutex mutex_;
  std::map<GUID, Entry, GuidLess> entries_;
};

// Expects an atomic refs_ in the class. The new count is kept in a local, because after the
// decrement the object may already be gone, deleted here or by another thread, and refs_ must not
// be read again. Two threads releasing a count of 2 get 1 and 0, so just one of them deletes.
#define ZP_COM_REFCOUNT                                   \
  ULONG AddRef() override { return ++refs_; }             \
  ULONG Release() override {                              \
    const ULONG n = --refs_;                              \
    if (n == 0) delete this;                              \
    return n;                                             \
  }

// Answers riid with `object` when it is one of the interfaces, adding a reference.
template <typename Self, typename... Interfaces>
HRESULT query_interfaces(Self *self, REFIID riid, void **out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // The fold tries the interfaces in the order given and stops assigning at the first match. The
  // static_cast matters with several bases: each interface may sit at its own offset in the
  // object, and the caller will use the void pointer as exactly that interface. An iid has to be
  // listed even when it belongs to a base, such as ID3D11DeviceChild for Query.
  bool found = false;
  ((!found && (riid == Interfaces::iid) ? (*out = static_cast<Interfaces *>(self), found = true) : false), ...);
  // The output is already null here, so a failed query leaves the caller no stale pointer and no
  // reference to release.
  if (!found) return E_NOINTERFACE;
  self->AddRef();
  return S_OK;
}

class Device;

// One texture's memory, shared by the views of every device that opened it.
struct Subresource {
  std::uint32_t width;
  std::uint32_t height;
  // At least the bytes of one row, and a multiple of 256: an NV12 row of 100 pixels is 100 bytes
  // with a pitch of 256, a BGRA row of 65 pixels is 260 bytes with a pitch of 512. Step between
  // rows by this, not by the width.
  std::uint32_t row_pitch;
  // For NV12 the chroma begins at height * row_pitch: with 4 rows at pitch 256 that is byte 1024,
  // and the two chroma rows end at 1536.
  MappedBytes bytes;  // NV12: height rows of luma, height / 2 of chroma
  // Kept with the bytes and not in the view, so views on different devices see the same flag. A
  // second Map before Unmap is refused.
  bool mapped = false;
};

// Listed process-wide, for a dying device to find the keyed mutexes it held,
// only once every member is set: that device may go on a thread sharing no
// lock with the one making the storage.
struct Storage {
  // The const members cannot change after construction, so the views of several devices may read
  // them without a lock; the mutex fields below do change.
  const D3D11_TEXTURE2D_DESC desc;
  const LUID adapter;
  std::vector<Subresource> subresources;
  // Keyed mutex (misc KEYEDMUTEX): released with key 0 at creation.
  const bool keyed;
  // Ownership belongs to a device, not to a thread: one thread may acquire and another thread copy
  // through the same device. As 0 means released, no device may have the id 0.
  std::uint64_t holder = 0;  // device id, 0 when released
  // An acquire has to name this key. After a release with key 1, an acquire with key 0 times out
  // and one with key 1 succeeds.
  UINT64 released_key = 0;
  // Tells a mutex whose holder device was destroyed from one released properly. From then on the
  // tests get DXGI_WAIT_ABANDONED from an acquire, whatever the key.
  bool abandoned = false;
  std::uintptr_t legacy_handle = 0;
  Storage(const D3D11_TEXTURE2D_DESC &desc, LUID adapter, std::vector<Subresource> subresources);
  // Runs when the last shared_ptr goes. The tests show that an open NT handle keeps a storage too,
  // even with no view left.
  ~Storage();
};

// Lock held: a copy, Map or Blt by `device` of a keyed-mutex storage it does
// not hold is recorded (done all the same), or apart when abandoned.
void check_access(GraphicsState &g, const Storage &storage, std::uint64_t device, const char *what);

// The bases bring several IUnknown subobjects, so a cast to IUnknown must first name one of them.
// One AddRef and one Release override those of all bases, which keeps a single count whichever
// interface a caller holds.
class Texture final : public ID3D11Texture2D, public IDXGIResource1, public IDXGIKeyedMutex, public IDXGISurface {
 public:
  Texture(Device *device, std::shared_ptr<Storage> storage);
  virtual ~Texture();
  HRESULT QueryInterface(REFIID riid, void **out) override;
  ZP_COM_REFCOUNT
  // ID3D11DeviceChild
  void GetDevice(ID3D11Device **device) override;
  HRESULT GetPrivateData(REFGUID name, UINT *size, void *data) override { return private_.get(name, size, data); }
  HRESULT SetPrivateData(REFGUID name, UINT size, const void *data) override { return private_.set(name, size, data); }
  // ID3D11DeviceChild declares this with a const object and IDXGIObject without const, so both
  // overloads are needed or the class stays abstract. A bare nullptr would fit both, so callers
  // have to cast it.
  HRESULT SetPrivateDataInterface(REFGUID name, const IUnknown *object) override {
    return private_.set_interface(name, object);
  }
  // ID3D11Resource
  void GetType(D3D11_RESOURCE_DIMENSION *dimension) override { *dimension = D3D11_RESOURCE_DIMENSION_TEXTURE2D; }
  void SetResourceEvictionPriority(UINT) override {}
  UINT GetResourceEvictionPriority() override { return 0; }
  void GetDesc(D3D11_TEXTURE2D_DESC *desc) override;
  // IDXGIObject
  HRESULT SetPrivateDataInterface(REFGUID name, IUnknown *object) override {
    return private_.set_interface(name, object);
  }
  HRESULT GetParent(REFIID riid, void **parent) override;
  HRESULT GetDevice(REFIID riid, void **device) override;
  // Gives the legacy kind of handle; a texture made for NT handles answers E_INVALIDARG and goes
  // through CreateSharedHandle.
  HRESULT GetSharedHandle(HANDLE *handle) override;
  HRESULT GetUsage(UINT *usage) override;
  HRESULT SetEvictionPriority(UINT) override { return S_OK; }
  HRESULT GetEvictionPriority(UINT *priority) override;
  HRESULT CreateSubresourceSurface(UINT, IDXGISurface **) override { return E_NOTIMPL; }
  HRESULT CreateSharedHandle(const SECURITY_ATTRIBUTES *attributes, DWORD access, LPCWSTR name,
                             HANDLE *handle) override;
  // A wrong key and a mutex held by another device both wait until the timeout and then give
  // DXGI_WAIT_TIMEOUT. The current holder asking again gets DXGI_ERROR_INVALID_CALL at once, as it
  // would otherwise wait for itself.
  HRESULT AcquireSync(UINT64 key, DWORD milliseconds) override;
  HRESULT ReleaseSync(UINT64 key) override;
  HRESULT GetDesc(DXGI_SURFACE_DESC *desc) override;
  HRESULT Map(DXGI_MAPPED_RECT *rect, UINT flags) override;
  HRESULT Unmap() override;

  Device *device() const { return device_; }
  const std::shared_ptr<Storage> &storage() const { return storage_; }
  // A reference unless the last one is already gone (the view is dying).
  bool try_add_ref() {
    // For callers that found the view through a plain pointer, such as the one in Device::views_,
    // and so own no reference. A plain AddRef could lift 0 back to 1 while the destructor is
    // already running.
    ULONG n = refs_.load();
    while (n != 0) {
      // On failure the exchange loads the current count into n, so the loop needs no new load. If
      // n was 2 and another thread released, the next try is 1 to 2; if n came back as 0, the loop
      // ends.
      if (refs_.compare_exchange_weak(n, n + 1)) return true;
    }
    return false;
  }

 private:
  std::atomic<ULONG> refs_{1};
  Device *device_;  // a reference held
  std::shared_ptr<Storage> storage_;
  PrivateData private_;
};

class Query final : public ID3D11Query {
 public:
  Query(Device *device, D3D11_QUERY_DESC desc);
  virtual ~Query();
  HRESULT QueryInterface(REFIID riid, void **out) override {
    return query_interfaces<Query, IUnknown, ID3D11DeviceChild, ID3D11Asynchronous, ID3D11Query>(this, riid, out);
  }
  ZP_COM_REFCOUNT
  void GetDevice(ID3D11Device **device) override;
  HRESULT GetPrivateData(REFGUID name, UINT *size, void *data) override { return private_.get(name, size, data); }
  HRESULT SetPrivateData(REFGUID name, UINT size, const void *data) override { return private_.set(name, size, data); }
  HRESULT SetPrivateDataInterface(REFGUID name, const IUnknown *object) override {
    return private_.set_interface(name, object);
  }
  // The result is one BOOL, so GetData callers pass a buffer of four bytes.
  UINT GetDataSize() override { return sizeof(BOOL); }
  void GetDesc(D3D11_QUERY_DESC *desc) override { *desc = desc_; }

  // Public because End and GetData are methods of Context and not of the query. Asking for data
  // before End is an invalid call.
  bool ended = false;
  int pending = 0;

 private:
  std::atomic<ULONG> refs_{1};
  Device *device_;
  D3D11_QUERY_DESC desc_;
  PrivateData private_;
};

class VideoProcessor;

// The immediate context: its references are the device's.
class Context final : public ID3D11DeviceContext3, public ID3D11VideoContext {
 public:
  explicit Context(Device *device) : device_(device) {}
  HRESULT QueryInterface(REFIID riid, void **out) override;
  // Declared by hand instead of with ZP_COM_REFCOUNT: the context is a member of Device, and
  // deleting it by itself would be undefined behaviour. A caller that holds just the context keeps
  // the whole device alive.
  ULONG AddRef() override;
  ULONG Release() override;
  void GetDevice(ID3D11Device **device) override;
  HRESULT GetPrivateData(REFGUID name, UINT *size, void *data) override { return private_.get(name, size, data); }
  HRESULT SetPrivateData(REFGUID name, UINT size, const void *data) override { return private_.set(name, size, data); }
  HRESULT SetPrivateDataInterface(REFGUID name, const IUnknown *object) override {
    return private_.set_interface(name, object);
  }
  HRESULT Map(ID3D11Resource *resource, UINT subresource, D3D11_MAP type, UINT flags,
              D3D11_MAPPED_SUBRESOURCE *mapped) override;
  void Unmap(ID3D11Resource *resource, UINT subresource) override;
  void Begin(ID3D11Asynchronous *async) override;
  void End(ID3D11Asynchronous *async) override;
  // S_FALSE means not finished yet, which the SUCCEEDED macro also accepts, so callers must
  // compare with S_OK before they read the data.
  HRESULT GetData(ID3D11Asynchronous *async, void *data, UINT size, UINT flags) override;
  void CopySubresourceRegion(ID3D11Resource *destination, UINT destination_subresource, UINT x, UINT y, UINT z,
                             ID3D11Resource *source, UINT source_subresource, const D3D11_BOX *box) override;
  void CopyResource(ID3D11Resource *destination, ID3D11Resource *source) override;
  void UpdateSubresource(ID3D11Resource *destination, UINT subresource, const D3D11_BOX *box, const void *data,
                         UINT row_pitch, UINT depth_pitch) override;
  void Flush() override;
  D3D11_CONTEXT_TYPE GetType() override { return D3D11_CONTEXT_TYPE_ALL; }
  void Flush1(D3D11_CONTEXT_TYPE type, HANDLE event) override;
  // ID3D11VideoContext
  void VideoProcessorSetOutputTargetRect(ID3D11VideoProcessor *processor, BOOL enable, const RECT *rect) override;
  void VideoProcessorSetOutputColorSpace(ID3D11VideoProcessor *processor,
                                         const D3D11_VIDEO_PROCESSOR_COLOR_SPACE *space) override;
  void VideoProcessorSetStreamFrameFormat(ID3D11VideoProcessor *processor, UINT stream,
                                          D3D11_VIDEO_FRAME_FORMAT format) override;
  void VideoProcessorSetStreamColorSpace(ID3D11VideoProcessor *processor, UINT stream,
                                         const D3D11_VIDEO_PROCESSOR_COLOR_SPACE *space) override;
  void VideoProcessorSetStreamOutputRate(ID3D11VideoProcessor *processor, UINT stream,
                                         D3D11_VIDEO_PROCESSOR_OUTPUT_RATE rate, BOOL repeat_frame,
                                         const DXGI_RATIONAL *custom_rate) override;
  void VideoProcessorSetStreamSourceRect(ID3D11VideoProcessor *processor, UINT stream, BOOL enable,
                                         const RECT *rect) override;
  void VideoProcessorSetStreamDestRect(ID3D11VideoProcessor *processor, UINT stream, BOOL enable,
                                       const RECT *rect) override;
  void VideoProcessorSetStreamAlpha(ID3D11VideoProcessor *processor, UINT stream, BOOL enable, float alpha) override;
  HRESULT VideoProcessorBlt(ID3D11VideoProcessor *processor, ID3D11VideoProcessorOutputView *view, UINT output_frame,
                            UINT stream_count, const D3D11_VIDEO_PROCESSOR_STREAM *streams) override;

  // Entered by every context call: takes the device's lock when protected,
  // else records a second thread inside at once.
  class Use {
   public:
    explicit Use(Context &context, const char *what);
    ~Use();
    // A copy would run the destructor twice for one entry and so leave twice.
    Use(const Use &) = delete;
    Use &operator=(const Use &) = delete;

   private:
    Context &context_;
    // Protection can be switched while a call is inside, so the destructor must go by what the
    // constructor did and not read the device's flag again.
    bool locked_;
  };

 private:
  Device *device_;
  PrivateData private_;
  // user_ and depth_ are plain members, so reading or changing them needs this mutex; it is
  // separate from the device's lock, which unprotected calls do not take.
  std::mutex use_mutex_;
  std::thread::id user_;
  int depth_ = 0;
};

class Device final : public ID3D11Device1, public IDXGIDevice, public ID3D10Multithread, public ID3D11VideoDevice {
 public:
  Device(const sim::Adapter &adapter, std::size_t adapter_index, UINT flags, D3D_FEATURE_LEVEL level);
  virtual ~Device();
  HRESULT QueryInterface(REFIID riid, void **out) override;
  ZP_COM_REFCOUNT
  // ID3D11Device
  HRESULT CreateTexture2D(const D3D11_TEXTURE2D_DESC *desc, const D3D11_SUBRESOURCE_DATA *initial,
                          ID3D11Texture2D **texture) override;
  HRESULT CreateQuery(const D3D11_QUERY_DESC *desc, ID3D11Query **query) override;
  HRESULT OpenSharedResource(HANDLE handle, REFIID riid, void **resource) override;
  HRESULT CheckFormatSupport(DXGI_FORMAT format, UINT *support) override;
  HRESULT GetPrivateData(REFGUID name, UINT *size, void *data) override { return private_.get(name, size, data); }
  HRESULT SetPrivateData(REFGUID name, UINT size, const void *data) override { return private_.set(name, size, data); }
  HRESULT SetPrivateDataInterface(REFGUID name, const IUnknown *object) override {
    return private_.set_interface(name, object);
  }
  D3D_FEATURE_LEVEL GetFeatureLevel() override { return level_; }
  UINT GetCreationFlags() override { return flags_; }
  HRESULT GetDeviceRemovedReason() override { return S_OK; }
  void GetImmediateContext(ID3D11DeviceContext **context) override;
  HRESULT OpenSharedResource1(HANDLE handle, REFIID riid, void **resource) override;
  // IDXGIObject, IDXGIDevice
  HRESULT SetPrivateDataInterface(REFGUID name, IUnknown *object) override {
    return private_.set_interface(name, object);
  }
  HRESULT GetParent(REFIID riid, void **parent) override;
  HRESULT GetAdapter(IDXGIAdapter **adapter) override;
  // ID3D10Multithread
  void Enter() override { lock_.lock(); }
  // Must be called by the thread that called Enter, once for each Enter. The mutex is recursive,
  // so that thread can make context calls in between without blocking on itself.
  void Leave() override { lock_.unlock(); }
  // Returns the previous setting, not the new one: the first call with TRUE on a new device
  // returns FALSE. The exchange reads and writes in one step, so two threads cannot both see the
  // old value.
  BOOL SetMultithreadProtected(BOOL on) override { return protected_.exchange(on != FALSE) ? TRUE : FALSE; }
  BOOL GetMultithreadProtected() override { return protected_ ? TRUE : FALSE; }
  // ID3D11VideoDevice
  HRESULT CreateVideoProcessor(ID3D11VideoProcessorEnumerator *enumerator, UINT rate_index,
                               ID3D11VideoProcessor **processor) override;
  HRESULT CreateVideoProcessorInputView(ID3D11Resource *resource, ID3D11VideoProcessorEnumerator *enumerator,
                                        const D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC *desc,
                                        ID3D11VideoProcessorInputView **view) override;
  HRESULT CreateVideoProcessorOutputView(ID3D11Resource *resource, ID3D11VideoProcessorEnumerator *enumerator,
                                         const D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC *desc,
                                         ID3D11VideoProcessorOutputView **view) override;
  HRESULT CreateVideoProcessorEnumerator(const D3D11_VIDEO_PROCESSOR_CONTENT_DESC *desc,
                                         ID3D11VideoProcessorEnumerator **enumerator) override;

  std::uint64_t id() const { return id_; }
  const sim::Adapter &adapter() const { return adapter_; }
  std::size_t adapter_index() const { return adapter_index_; }
  bool is_protected() const { return protected_; }
  std::recursive_mutex &lock() { return lock_; }
  // This device's view of a storage: the existing one (a reference added) or
  // a new one.
  Texture *view_of(const std::shared_ptr<Storage> &storage);
  // The view is passed besides the key because a dying view may already have been replaced under
  // the same storage; the entry may be removed only while it still names this view.
  void forget_view(Storage *storage, Texture *view);

 private:
  HRESULT open_shared(const std::shared_ptr<Storage> &storage, REFIID riid, void **resource);

  std::atomic<ULONG> refs_{1};
  std::uint64_t id_;
  // A copy, so a later change of the simulated adapters does not alter a device that already
  // exists.
  sim::Adapter adapter_;
  // The position in the adapter list at creation; it may not match a list read later.
  std::size_t adapter_index_;
  UINT flags_;
  D3D_FEATURE_LEVEL level_;
  std::atomic<bool> protected_{false};
  std::recursive_mutex lock_;
  // Context's constructor may only store this pointer, since the members declared below are not
  // yet constructed when it runs.
  Context context_{this};
  PrivateData private_;
  std::mutex views_mutex_;
  // Plain pointers without a reference, or a view could never reach zero. Guard the map with
  // views_mutex_, and take a view from it only with try_add_ref.
  std::map<Storage *, Texture *> views_;
};

// Lock not held. The texture behind a resource pointer of our making, or nullptr.
inline Texture *texture_of(ID3D11Resource *resource) { return dynamic_cast<Texture *>(resource); }

// A new storage for a description already checked; initial data optional.
std::shared_ptr<Storage> make_storage(const D3D11_TEXTURE2D_DESC &desc, LUID adapter,
                                      const D3D11_SUBRESOURCE_DATA *initial);
// Bytes per row rounded up to 256, as the adapter lays rows out.
std::uint32_t row_pitch_of(DXGI_FORMAT format, std::uint32_t width);

}  // namespace zp::platform
