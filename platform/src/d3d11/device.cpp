// Devices, textures, the immediate context's copies, Map, queries, sharing
// and keyed mutexes.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/fault.h"
#include "base/state.h"
#include "d3d11/objects.h"
#include "kernel32/kernel.h"
#include "win/kernel32/synch.h"
#include "win/schedule/desktop.h"

namespace zp::platform {

// ---- private data ----

PrivateData::~PrivateData() {
  // Each interface entry owns one reference that nothing else would give back, so the entries are
  // dropped by hand before the map goes; byte entries free themselves.
  for (auto &entry : entries_) drop(entry.second);
}

// Releases the reference of an interface entry and does nothing for a byte entry. The entry itself
// stays in place with its pointer, so the setters erase it right after this call; a second drop of
// the same entry would release twice.
void PrivateData::drop(Entry &entry) {
  if (auto *object = std::get_if<IUnknown *>(&entry); object != nullptr && *object != nullptr) (*object)->Release();
}

HRESULT PrivateData::set(REFGUID name, UINT size, const void *data) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(name);
  if (it != entries_.end()) {
    drop(it->second);
    entries_.erase(it);
  }
  // The old entry is already gone at this point, so a zero size or null data deletes the name.
  // Deleting a name that was not set also succeeds.
  if (size == 0 || data == nullptr) return S_OK;
  const auto *bytes = static_cast<const BYTE *>(data);
  // The bytes are copied, so the caller may reuse its buffer once the call returns.
  entries_.emplace(name, std::vector<BYTE>(bytes, bytes + size));
  return S_OK;
}

HRESULT PrivateData::set_interface(REFGUID name, const IUnknown *object) {
  // The reference is taken before the old entry goes: the same object may be set again.
  auto *held = const_cast<IUnknown *>(object);
  if (held != nullptr) held->AddRef();
  std::lock_guard lock(mutex_);
  auto it = entries_.find(name);
  if (it != entries_.end()) {
    drop(it->second);
    entries_.erase(it);
  }
  // The map takes over the reference added at the top. With a null object there is nothing to
  // store, and the call has only removed the old entry.
  if (held != nullptr) entries_.emplace(name, held);
  return S_OK;
}

// Follows the DXGI two-step pattern: ask for the size with null data, then call again with a
// buffer. For a 16 byte entry, null data gives size 16 and S_OK, a size of 8 gives size 16 and
// DXGI_ERROR_MORE_DATA with nothing written, and a size of 32 copies 16 bytes and sets size to 16.
HRESULT PrivateData::get(REFGUID name, UINT *size, void *data) {
  if (size == nullptr) return E_INVALIDARG;
  std::lock_guard lock(mutex_);
  auto it = entries_.find(name);
  if (it == entries_.end()) {
    *size = 0;
    return DXGI_ERROR_NOT_FOUND;
  }
  if (auto *object = std::get_if<IUnknown *>(&it->second)) {
    if (data == nullptr) {
      *size = sizeof(IUnknown *);
      return S_OK;
    }
    if (*size < sizeof(IUnknown *)) {
      *size = sizeof(IUnknown *);
      return DXGI_ERROR_MORE_DATA;
    }
    (*object)->AddRef();
    // The caller owns the reference just added. It is taken while the lock is held, so a set on
    // another thread cannot release the stored one before the caller has its own.
    std::memcpy(data, object, sizeof(IUnknown *));
    *size = sizeof(IUnknown *);
    return S_OK;
  }
  const auto &bytes = std::get<std::vector<BYTE>>(it->second);
  if (data == nullptr) {
    *size = static_cast<UINT>(bytes.size());
    return S_OK;
  }
  if (*size < bytes.size()) {
    *size = static_cast<UINT>(bytes.size());
    return DXGI_ERROR_MORE_DATA;
  }
  std::memcpy(data, bytes.data(), bytes.size());
  *size = static_cast<UINT>(bytes.size());
  return S_OK;
}

// ---- storage ----

Storage::Storage(const D3D11_TEXTURE2D_DESC &desc, LUID adapter, std::vector<Subresource> subresources)
    : desc(desc),
      adapter(adapter),
      subresources(std::move(subresources)),
      keyed((desc.MiscFlags & D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX) != 0) {
  // The registry holds plain pointers and keeps nothing alive. The device destructor walks it to
  // find the keyed mutexes that the dying device still holds.
  auto &g = graphics_state();
  std::lock_guard lock(g.mutex);
  g.storages.insert(this);
}

// Leaves the registry under the same lock that the device destructor holds while it walks it, so
// that walk does not meet a destroyed storage. Since this takes the graphics lock itself, the last
// reference should be let go outside that lock.
Storage::~Storage() {
  auto &g = graphics_state();
  std::lock_guard lock(g.mutex);
  g.storages.erase(this);
  // A legacy handle ends with its storage; zero means that none was ever handed out.
  if (legacy_handle != 0) g.legacy_handles.erase(legacy_handle);
}

// Rounds the bytes of a row up to a multiple of 256. A BGRA row of 100 pixels has 400 bytes: (400
// + 255) / 256 is 2, so the pitch is 512. An NV12 row of 100 pixels has 100 luma bytes and gets a
// pitch of 256.
std::uint32_t row_pitch_of(DXGI_FORMAT format, std::uint32_t width) {
  const std::uint32_t bytes = format == DXGI_FORMAT_NV12 ? width : width * 4;
  return (bytes + 255) / 256 * 256;
}

std::shared_ptr<Storage> make_storage(const D3D11_TEXTURE2D_DESC &desc, LUID adapter,
                                      const D3D11_SUBRESOURCE_DATA *initial) {
  std::vector<Subresource> subresources;
  // Slices are the outer loop and mips the inner one, which gives the Direct3D order: index =
  // slice * MipLevels + mip. The subresource numbers passed to Map and to the copies index this
  // vector directly, so the order must stay.
  for (UINT slice = 0; slice < desc.ArraySize; ++slice) {
    for (UINT mip = 0; mip < desc.MipLevels; ++mip) {
      Subresource sub;
      // A side that reaches zero stays at one. For an 8 x 2 texture, mip 2 is 2 x 1 and not 2 x 0.
      sub.width = std::max(1u, desc.Width >> mip);
      sub.height = std::max(1u, desc.Height >> mip);
      sub.row_pitch = row_pitch_of(desc.Format, sub.width);
      // NV12 keeps its chroma rows right after the luma rows in the same buffer, half as many of
      // them: a height of 4 takes 6 rows.
      const std::uint32_t rows = desc.Format == DXGI_FORMAT_NV12 ? sub.height + sub.height / 2 : sub.height;
      sub.bytes.assign(static_cast<std::size_t>(sub.row_pitch) * rows, 0);
      if (initial != nullptr) {
        const auto &data = initial[slice * desc.MipLevels + mip];
        const std::uint32_t row_bytes = desc.Format == DXGI_FORMAT_NV12 ? sub.width : sub.width * 4;
        const auto *from = static_cast<const std::uint8_t *>(data.pSysMem);
        for (std::uint32_t r = 0; r < rows; ++r) {
          // Copies row by row because the caller's SysMemPitch may differ from the pitch used
          // here. The padding at the end of each row stays zero.
          std::memcpy(sub.bytes.data() + static_cast<std::size_t>(r) * sub.row_pitch,
                      from + static_cast<std::size_t>(r) * data.SysMemPitch, row_bytes);
        }
      }
      subresources.push_back(std::move(sub));
    }
  }
  return std::make_shared<Storage>(desc, adapter, std::move(subresources));
}

// Notes an access to a keyed texture by a device that does not hold its mutex. It only records and
// does not refuse, so the caller goes on with the access. The callers hold the graphics lock,
// which guards holder, abandoned and both lists. An abandoned mutex is listed apart and is not
// counted as a violation.
void check_access(GraphicsState &g, const Storage &storage, std::uint64_t device, const char *what) {
  if (!storage.keyed) return;
  if (storage.abandoned) {
    g.abandoned_accesses.push_back(std::string(what) + " of a texture whose keyed mutex was abandoned");
  } else if (storage.holder != device) {
    record_violation(g, std::string(what) + " of a keyed-mutex texture by a device not holding it");
  }
}

// ---- textures ----

Texture::Texture(Device *device, std::shared_ptr<Storage> storage) : device_(device), storage_(std::move(storage)) {
  // A texture keeps its device alive, while the device's view table holds plain pointers to its
  // textures. A counted reference in both directions would keep the two alive for good.
  device_->AddRef();
}

Texture::~Texture() {
  // The order matters: the view must leave the table while its own reference still keeps the
  // device alive, as Release may destroy the device. storage_ is let go only after this body, so
  // its address, which is the table key, cannot be reused by a new storage in the meantime.
  device_->forget_view(storage_.get(), this);
  device_->Release();
}

HRESULT Texture::QueryInterface(REFIID riid, void **out) {
  if (out == nullptr) return E_POINTER;
  // The class implements the keyed mutex for all textures, but only those created with the keyed
  // mutex flag may show it.
  if (riid == IDXGIKeyedMutex::iid && !storage_->keyed) {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // COM compares identity by the IUnknown pointer, so one fixed base must answer here each time.
  if (riid == IUnknown::iid) {
    *out = static_cast<ID3D11Texture2D *>(this);
    AddRef();
    return S_OK;
  }
  // Several of the DXGI bases derive from these two interfaces, so a direct cast would be
  // ambiguous; the path through IDXGIResource1 is chosen.
  if (riid == IDXGIObject::iid || riid == IDXGIDeviceSubObject::iid) {
    *out = static_cast<IDXGIResource1 *>(this);
    AddRef();
    return S_OK;
  }
  return query_interfaces<Texture, ID3D11DeviceChild, ID3D11Resource, ID3D11Texture2D, IDXGIResource1,
                          IDXGIResource, IDXGIKeyedMutex, IDXGISurface>(this, riid, out);
}

void Texture::GetDevice(ID3D11Device **device) {
  if (device == nullptr) return;
  device_->AddRef();
  *device = device_;
}

HRESULT Texture::GetDevice(REFIID riid, void **device) { return device_->QueryInterface(riid, device); }

HRESULT Texture::GetParent(REFIID riid, void **parent) { return device_->QueryInterface(riid, parent); }

void Texture::GetDesc(D3D11_TEXTURE2D_DESC *desc) {
  if (desc != nullptr) *desc = storage_->desc;
}

HRESULT Texture::GetDesc(DXGI_SURFACE_DESC *desc) {
  if (desc == nullptr) return E_INVALIDARG;
  *desc = {storage_->desc.Width, storage_->desc.Height, storage_->desc.Format, storage_->desc.SampleDesc};
  return S_OK;
}

HRESULT Texture::GetUsage(UINT *usage) {
  if (usage == nullptr) return E_INVALIDARG;
  *usage = 0;
  return S_OK;
}

HRESULT Texture::GetEvictionPriority(UINT *priority) {
  if (priority == nullptr) return E_INVALIDARG;
  *priority = 0;
  return S_OK;
}

HRESULT Texture::GetSharedHandle(HANDLE *handle) {
  // An injected failure is reported from the thread's last error before the arguments are checked
  // or the output is written. The other methods with this check do the same.
  if (injected_failure("IDXGIResource::GetSharedHandle")) return HRESULT_FROM_WIN32(GetLastError());
  if (handle == nullptr) return E_INVALIDARG;
  *handle = nullptr;
  const UINT misc = storage_->desc.MiscFlags;
  // Legacy handles exist only for textures shared without the NT handle flag. Those with the flag
  // go through CreateSharedHandle instead.
  if ((misc & (D3D11_RESOURCE_MISC_SHARED | D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX)) == 0 ||
      (misc & D3D11_RESOURCE_MISC_SHARED_NTHANDLE) != 0) {
    return E_INVALIDARG;
  }
  auto &g = graphics_state();
  std::lock_guard lock(g.mutex);
  // The handle is made on the first request and then kept, so later calls return the same value,
  // also through another device's view of the same storage.
  if (storage_->legacy_handle == 0) {
    storage_->legacy_handle = g.next_legacy_handle;
    g.next_legacy_handle += 0x40;
    // The table does not own the storage: OpenSharedResource has to lock the entry before use. A
    // legacy handle therefore does not keep a texture alive.
    g.legacy_handles[storage_->legacy_handle] = storage_;
  }
  *handle = reinterpret_cast<HANDLE>(storage_->legacy_handle);
  return S_OK;
}

HRESULT Texture::CreateSharedHandle(const SECURITY_ATTRIBUTES *, DWORD access, LPCWSTR name, HANDLE *handle) {
  if (injected_failure("IDXGIResource1::CreateSharedHandle")) return HRESULT_FROM_WIN32(GetLastError());
  if (handle == nullptr) return E_INVALIDARG;
  *handle = nullptr;
  // GENERIC_ALL is what Direct3D 12 callers ask for; Windows takes it here too.
  if ((storage_->desc.MiscFlags & D3D11_RESOURCE_MISC_SHARED_NTHANDLE) == 0 || name != nullptr ||
      (access != GENERIC_ALL && (access & ~(DXGI_SHARED_RESOURCE_READ | DXGI_SHARED_RESOURCE_WRITE)) != 0)) {
    // Names are refused altogether. GENERIC_ALL passes only when it stands alone: combined with
    // the read bit it no longer equals GENERIC_ALL, and its own bit lies outside the read and
    // write mask.
    return E_INVALIDARG;
  }
  auto object = std::make_shared<KernelObject>();
  object->kind = sim::HandleKind::SharedResource;
  // Unlike a legacy handle, this object shares ownership, so the storage outlives its textures for
  // as long as the object exists. Each call registers a new object.
  object->payload = storage_;
  *handle = register_object(std::move(object));
  return S_OK;
}

// Waits until the mutex is free and was last released with the given key, then makes this device
// the holder. Ownership belongs to the device and not to the thread or the view.
HRESULT Texture::AcquireSync(UINT64 key, DWORD milliseconds) {
  if (injected_failure("IDXGIKeyedMutex::AcquireSync")) return HRESULT_FROM_WIN32(GetLastError());
  const auto watchdog = watchdog_limit();
  auto &g = graphics_state();
  std::unique_lock lock(g.mutex);
  Storage &s = *storage_;
  if (s.abandoned) return DXGI_WAIT_ABANDONED;
  // The mutex is not recursive. A device that waited for itself could not get on, so this is
  // refused at once.
  if (s.holder == device_->id()) return DXGI_ERROR_INVALID_CALL;
  // Abandonment also ends the wait, since no holder is left who could release the key. Otherwise
  // both parts must fit: after ReleaseSync(1) a waiter for key 1 goes on and a waiter for key 0
  // keeps waiting.
  auto ready = [&] { return s.abandoned || (s.holder == 0 && s.released_key == key); };
  if (!graphics_wait(lock, milliseconds, ready, "IDXGIKeyedMutex::AcquireSync", watchdog)) return DXGI_WAIT_TIMEOUT;
  // The wait also succeeds on abandonment, so the state is looked at again. In that case the
  // device does not become the holder.
  if (s.abandoned) return DXGI_WAIT_ABANDONED;
  s.holder = device_->id();
  return S_OK;
}

// Frees the mutex and sets the key the next holder must ask for, which need not be the one it was
// acquired with. Two devices take turns this way: the first acquires 0 and releases 1, the second
// acquires 1 and releases 0.
HRESULT Texture::ReleaseSync(UINT64 key) {
  if (injected_failure("IDXGIKeyedMutex::ReleaseSync")) return HRESULT_FROM_WIN32(GetLastError());
  auto &g = graphics_state();
  std::lock_guard lock(g.mutex);
  Storage &s = *storage_;
  if (s.abandoned || s.holder != device_->id()) return DXGI_ERROR_INVALID_CALL;
  s.holder = 0;
  s.released_key = key;
  // Waiters for different keys and textures share this condition, so all of them are woken and
  // each checks its own predicate. Waking a single one might pick a waiter that cannot go on.
  g.changed.notify_all();
  return S_OK;
}

HRESULT Texture::Map(DXGI_MAPPED_RECT *rect, UINT flags) {
  if (rect == nullptr) return E_INVALIDARG;
  const auto &d = storage_->desc;
  const bool readable = (d.CPUAccessFlags & D3D11_CPU_ACCESS_READ) != 0;
  const bool writable = (d.CPUAccessFlags & D3D11_CPU_ACCESS_WRITE) != 0;
  if (d.Usage != D3D11_USAGE_STAGING || ((flags & DXGI_MAP_READ) && !readable) ||
      ((flags & DXGI_MAP_WRITE) && !writable)) {
    return E_INVALIDARG;
  }
  auto &g = graphics_state();
  std::lock_guard lock(g.mutex);
  // A DXGI surface stands for the first subresource only. Its mapped flag is the one Context::Map
  // uses, so a mapping made through either interface blocks the other.
  auto &sub = storage_->subresources.front();
  if (sub.mapped) {
    record_violation(g, "IDXGISurface::Map of a mapped texture");
    return DXGI_ERROR_INVALID_CALL;
  }
  check_access(g, *storage_, device_->id(), "IDXGISurface::Map");
  sub.mapped = true;
  rect->Pitch = static_cast<int>(sub.row_pitch);
  // Hands out the texture's own bytes and not a copy, so writes take effect at once and Unmap has
  // only the flag to clear.
  rect->pBits = sub.bytes.data();
  return S_OK;
}

HRESULT Texture::Unmap() {
  auto &g = graphics_state();
  std::lock_guard lock(g.mutex);
  auto &sub = storage_->subresources.front();
  if (!sub.mapped) return DXGI_ERROR_INVALID_CALL;
  sub.mapped = false;
  return S_OK;
}

// ---- queries ----

Query::Query(Device *device, D3D11_QUERY_DESC desc) : device_(device), desc_(desc) { device_->AddRef(); }
Query::~Query() { device_->Release(); }
void Query::GetDevice(ID3D11Device **device) {
  if (device == nullptr) return;
  device_->AddRef();
  *device = device_;
}

// ---- the device ----

Device::Device(const sim::Adapter &adapter, std::size_t adapter_index, UINT flags, D3D_FEATURE_LEVEL level)
    : adapter_(adapter), adapter_index_(adapter_index), flags_(flags), level_(level) {
  auto &g = graphics_state();
  std::lock_guard lock(g.mutex);
  // The id names this device as the holder of keyed mutexes. It is drawn under the lock so that
  // devices created at the same time get different ones.
  id_ = g.next_device_id++;
  ++g.live_devices;
}

Device::~Device() {
  // A keyed mutex its holder leaves behind stays abandoned: nobody owns it.
  auto &g = graphics_state();
  std::lock_guard lock(g.mutex);
  // The lock keeps the storages in place during the walk, as their destructor needs it to leave
  // the set.
  for (Storage *s : g.storages) {
    if (s->keyed && s->holder == id_) {
      s->holder = 0;
      s->abandoned = true;
    }
  }
  --g.live_devices;
  // Wakes the threads waiting in AcquireSync, whose predicate lets an abandoned mutex through.
  g.changed.notify_all();
}

HRESULT Device::QueryInterface(REFIID riid, void **out) {
  if (out == nullptr) return E_POINTER;
  if (riid == IUnknown::iid) {
    *out = static_cast<ID3D11Device *>(this);
    AddRef();
    return S_OK;
  }
  // The video interface is offered only if the adapter has a video processor.
  // Context::QueryInterface applies the same rule to the video context.
  if (riid == ID3D11VideoDevice::iid && !adapter_.video_processor) {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  return query_interfaces<Device, ID3D11Device, ID3D11Device1, IDXGIObject, IDXGIDevice, ID3D10Multithread,
                          ID3D11VideoDevice>(this, riid, out);
}

void Device::GetImmediateContext(ID3D11DeviceContext **context) {
  if (context == nullptr) return;
  // The context is a member of the device and has no count of its own, so a reference to it is a
  // reference to the device.
  AddRef();
  *context = &context_;
}

// Gives the one Texture of this device for a storage, making it if needed, with a reference for
// the caller. Opening the same shared texture twice thus returns the same object as long as it
// lives.
Texture *Device::view_of(const std::shared_ptr<Storage> &storage) {
  std::lock_guard lock(views_mutex_);
  auto it = views_.find(storage.get());
  // A view whose last reference just went is replaced: its destructor is on its way.
  if (it != views_.end() && it->second->try_add_ref()) return it->second;
  auto *view = new Texture(this, storage);
  // This may overwrite the entry of a view that is being destroyed; forget_view allows for that.
  views_[storage.get()] = view;
  return view;
}

// Removes the entry only if it still belongs to this view. When view A loses its last reference
// and view_of puts B in its place before A's destructor runs, A must leave B's entry alone.
void Device::forget_view(Storage *storage, Texture *view) {
  std::lock_guard lock(views_mutex_);
  auto it = views_.find(storage);
  if (it != views_.end() && it->second == view) views_.erase(it);
}

namespace {

HRESULT check_texture_desc(const D3D11_TEXTURE2D_DESC &d, const D3D11_SUBRESOURCE_DATA *initial) {
  if (d.Format != DXGI_FORMAT_B8G8R8A8_UNORM && d.Format != DXGI_FORMAT_NV12) return E_INVALIDARG;
  if (d.Width == 0 || d.Height == 0 || d.Width > 16384 || d.Height > 16384) return E_INVALIDARG;
  if (d.ArraySize == 0 || d.ArraySize > 2048 || d.SampleDesc.Count != 1 || d.SampleDesc.Quality != 0) {
    return E_INVALIDARG;
  }
  // Chroma has half the width and height of luma, so both sides must be even. NV12 is limited to a
  // single mip.
  if (d.Format == DXGI_FORMAT_NV12 && (d.Width % 2 != 0 || d.Height % 2 != 0 || d.MipLevels > 1)) return E_INVALIDARG;
  const UINT cpu = d.CPUAccessFlags;
  if ((cpu & ~(D3D11_CPU_ACCESS_READ | D3D11_CPU_ACCESS_WRITE)) != 0) return E_INVALIDARG;
  // The usage decides which CPU access is valid. Immutable textures cannot be filled later and so
  // need initial data, dynamic ones take write access and nothing else, and staging ones need some
  // CPU access and cannot be bound.
  switch (d.Usage) {
    case D3D11_USAGE_DEFAULT:
      if (cpu != 0) return E_INVALIDARG;
      break;
    case D3D11_USAGE_IMMUTABLE:
      if (cpu != 0 || initial == nullptr) return E_INVALIDARG;
      break;
    case D3D11_USAGE_DYNAMIC:
      if (cpu != D3D11_CPU_ACCESS_WRITE || d.MipLevels > 1 || d.ArraySize != 1) return E_INVALIDARG;
      break;
    case D3D11_USAGE_STAGING:
      if (cpu == 0 || d.BindFlags != 0) return E_INVALIDARG;
      break;
    default:
      return E_INVALIDARG;
  }
  const UINT misc = d.MiscFlags;
  const UINT shared = misc & (D3D11_RESOURCE_MISC_SHARED | D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX);
  // The two sharing modes exclude each other. The NT handle flag is no mode of its own: it only
  // changes how one of them is shared.
  if (shared == (D3D11_RESOURCE_MISC_SHARED | D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX)) return E_INVALIDARG;
  if ((misc & D3D11_RESOURCE_MISC_SHARED_NTHANDLE) != 0 && shared == 0) return E_INVALIDARG;
  if (shared != 0 && d.Usage != D3D11_USAGE_DEFAULT) return E_INVALIDARG;
  if (initial != nullptr) {
    const UINT count = d.ArraySize * d.MipLevels;
    for (UINT i = 0; i < count; ++i) {
      // The remainder gives the mip of entry i. With 3 mips, entry 4 is mip 1 of slice 1.
      const std::uint32_t width = std::max(1u, d.Width >> (i % d.MipLevels));
      const std::uint32_t row_bytes = d.Format == DXGI_FORMAT_NV12 ? width : width * 4;
      if (initial[i].pSysMem == nullptr || initial[i].SysMemPitch < row_bytes) return E_INVALIDARG;
    }
  }
  return S_OK;
}

// Counts the halvings of the longer side down to 1. For 1920 x 1080 the sizes run 1920, 960, 480,
// 240, 120, 60, 30, 15, 7, 3, 1, which makes 11 levels.
UINT full_mip_count(UINT width, UINT height) {
  UINT levels = 1;
  for (UINT size = std::max(width, height); size > 1; size /= 2) ++levels;
  return levels;
}

}  // namespace

HRESULT Device::CreateTexture2D(const D3D11_TEXTURE2D_DESC *desc, const D3D11_SUBRESOURCE_DATA *initial,
                                ID3D11Texture2D **texture) {
  if (injected_failure("ID3D11Device::CreateTexture2D")) return HRESULT_FROM_WIN32(GetLastError());
  if (desc == nullptr) return E_INVALIDARG;
  D3D11_TEXTURE2D_DESC d = *desc;
  // Zero asks for the full mip chain. It is resolved in a copy before the check, so the rest of
  // the code, and later GetDesc, sees the real count.
  if (d.MipLevels == 0) d.MipLevels = d.Format == DXGI_FORMAT_NV12 ? 1 : full_mip_count(d.Width, d.Height);
  if (const HRESULT hr = check_texture_desc(d, initial); FAILED(hr)) return hr;
  if (texture == nullptr) return S_FALSE;  // the description is valid
  auto storage = make_storage(d, adapter_.luid, initial);
  *texture = view_of(storage);
  return S_OK;
}

HRESULT Device::CreateQuery(const D3D11_QUERY_DESC *desc, ID3D11Query **query) {
  if (injected_failure("ID3D11Device::CreateQuery")) return HRESULT_FROM_WIN32(GetLastError());
  if (desc == nullptr || desc->Query != D3D11_QUERY_EVENT) return E_INVALIDARG;
  if (query == nullptr) return S_FALSE;
  *query = new Query(this, *desc);
  return S_OK;
}

HRESULT Device::open_shared(const std::shared_ptr<Storage> &storage, REFIID riid, void **resource) {
  // Both open calls pass a null storage when the handle led nowhere, so that case ends here as
  // well. A texture can be opened only on the adapter it was created on.
  if (storage == nullptr || !(storage->adapter == adapter_.luid)) return E_INVALIDARG;
  Texture *view = view_of(storage);
  const HRESULT hr = view->QueryInterface(riid, resource);
  // view_of gave one reference and a successful query added another, so one goes back and the
  // caller keeps one. If the query failed on a newly made view, this destroys it.
  view->Release();
  return hr;
}

HRESULT Device::OpenSharedResource(HANDLE handle, REFIID riid, void **resource) {
  if (injected_failure("ID3D11Device::OpenSharedResource")) return HRESULT_FROM_WIN32(GetLastError());
  if (resource == nullptr) return E_INVALIDARG;
  *resource = nullptr;
  // Declared outside the block so that the reference is let go after the lock: should it be the
  // last one, the Storage destructor takes the graphics lock itself.
  std::shared_ptr<Storage> storage;
  {
    auto &g = graphics_state();
    std::lock_guard lock(g.mutex);
    auto it = g.legacy_handles.find(reinterpret_cast<std::uintptr_t>(handle));
    // Locking the entry gives null if the storage is already on its way out, and open_shared then
    // fails as for an unknown handle.
    if (it != g.legacy_handles.end()) storage = it->second.lock();
  }
  return open_shared(storage, riid, resource);
}

HRESULT Device::OpenSharedResource1(HANDLE handle, REFIID riid, void **resource) {
  if (injected_failure("ID3D11Device1::OpenSharedResource1")) return HRESULT_FROM_WIN32(GetLastError());
  if (resource == nullptr) return E_INVALIDARG;
  *resource = nullptr;
  std::shared_ptr<Storage> storage;
  {
    auto &k = kernel();
    std::lock_guard lock(k.mutex);
    auto it = k.handles.find(reinterpret_cast<std::uintptr_t>(handle));
    // The payload carries no type, so the kind must be checked before the cast. A handle of
    // another kind leaves storage null. The copy taken under the lock keeps the storage alive even
    // if the handle is closed right after.
    if (it != k.handles.end() && it->second->kind == sim::HandleKind::SharedResource) {
      storage = std::static_pointer_cast<Storage>(it->second->payload);
    }
  }
  return open_shared(storage, riid, resource);
}

HRESULT Device::CheckFormatSupport(DXGI_FORMAT format, UINT *support) {
  if (injected_failure("ID3D11Device::CheckFormatSupport")) return HRESULT_FROM_WIN32(GetLastError());
  if (support == nullptr) return E_INVALIDARG;
  *support = 0;
  // Other formats fail with the support bits already set to zero. These are the same two formats
  // that check_texture_desc accepts.
  if (format != DXGI_FORMAT_B8G8R8A8_UNORM && format != DXGI_FORMAT_NV12) return E_FAIL;
  *support = D3D11_FORMAT_SUPPORT_TEXTURE2D | D3D11_FORMAT_SUPPORT_RENDER_TARGET | D3D11_FORMAT_SUPPORT_CPU_LOCKABLE;
  if (format == DXGI_FORMAT_B8G8R8A8_UNORM) *support |= D3D11_FORMAT_SUPPORT_SHADER_SAMPLE;
  if (adapter_.video_processor) {
    *support |= D3D11_FORMAT_SUPPORT_VIDEO_PROCESSOR_INPUT | D3D11_FORMAT_SUPPORT_VIDEO_PROCESSOR_OUTPUT;
  }
  return S_OK;
}

// ---- the immediate context ----

ULONG Context::AddRef() { return device_->AddRef(); }
// Giving back the last reference through the context destroys the device, and the context with it.
ULONG Context::Release() { return device_->Release(); }

HRESULT Context::QueryInterface(REFIID riid, void **out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (riid == ID3D11VideoContext::iid && !device_->adapter().video_processor) return E_NOINTERFACE;
  if (riid == IUnknown::iid) {
    *out = static_cast<ID3D11DeviceContext *>(this);
  } else {
    return query_interfaces<Context, ID3D11DeviceContext, ID3D11DeviceContext1,
                            ID3D11DeviceContext2, ID3D11DeviceContext3, ID3D11VideoContext>(this, riid, out);
  }
  AddRef();
  return S_OK;
}

void Context::GetDevice(ID3D11Device **device) {
  if (device == nullptr) return;
  device_->AddRef();
  *device = device_;
}

// Guards one context call. With multithread protection on it holds the device lock for the whole
// call; otherwise it blocks nobody and only records calls of different threads that overlap. The
// mode is read once into locked_, so the destructor undoes what was done here even if protection
// is switched in between.
Context::Use::Use(Context &context, const char *what) : context_(context), locked_(context.device_->is_protected()) {
  if (locked_) {
    context_.device_->lock().lock();
    return;
  }
  std::lock_guard lock(context_.use_mutex_);
  const auto me = std::this_thread::get_id();
  // Nested use by the same thread is fine. If A is inside and B enters, depth is 1 and the user is
  // A, so a violation is recorded and depth becomes 2. The user stays A until both have left and
  // depth is 0 again.
  if (context_.depth_ > 0 && context_.user_ != me) {
    auto &g = graphics_state();
    // The graphics lock is taken inside the context's use lock. The context methods therefore
    // create their Use before they lock the graphics state; the other order could deadlock.
    std::lock_guard glock(g.mutex);
    record_violation(g, std::string(what) + " on a context without multithread protection while another thread used it");
  }
  if (context_.depth_++ == 0) context_.user_ = me;
}

Context::Use::~Use() {
  if (locked_) {
    context_.device_->lock().unlock();
    return;
  }
  std::lock_guard lock(context_.use_mutex_);
  if (--context_.depth_ == 0) context_.user_ = {};
}

namespace {

// The subresource `index` of a texture of this context's device; records a
// violation and gives nullptr otherwise. Lock held.
Subresource *subresource_of(GraphicsState &g, Texture *texture, UINT index, const char *what) {
  if (texture == nullptr) {
    record_violation(g, std::string(what) + " with a resource that is not a texture");
    return nullptr;
  }
  auto &subs = texture->storage()->subresources;
  if (index >= subs.size()) {
    record_violation(g, std::string(what) + " of a subresource the texture lacks");
    return nullptr;
  }
  return &subs[index];
}

// Copies rows [top, bottom) x columns [left, right) of `from` to (x, y) of
// `to`; NV12 also copies the chroma rows of the same area (even coordinates).
void copy_region(const Subresource &from, Subresource &to, DXGI_FORMAT format, std::uint32_t left,
                 std::uint32_t top, std::uint32_t right, std::uint32_t bottom, std::uint32_t x, std::uint32_t y) {
  const std::uint32_t pixel = format == DXGI_FORMAT_NV12 ? 1 : 4;
  // Cuts the area to the source and to the room left in the target. With a target width of 100, x
  // at 90 and columns 20 to 60, right becomes 20 + 10 = 30 and 10 columns are copied. An x beyond
  // the target leaves right equal to left, and nothing is copied.
  right = std::min({right, from.width, left + (to.width > x ? to.width - x : 0)});
  bottom = std::min({bottom, from.height, top + (to.height > y ? to.height - y : 0)});
  if (right <= left || bottom <= top) return;
  for (std::uint32_t r = top; r < bottom; ++r) {
    std::memcpy(to.bytes.data() + static_cast<std::size_t>(y + r - top) * to.row_pitch + x * pixel,
                from.bytes.data() + static_cast<std::size_t>(r) * from.row_pitch + left * pixel,
                (right - left) * pixel);
  }
  if (format != DXGI_FORMAT_NV12) return;
  // The chroma plane starts after all luma rows. Its two components are interleaved, so a chroma
  // row has as many bytes as a luma row and uses the same pitch.
  const std::size_t from_uv = static_cast<std::size_t>(from.row_pitch) * from.height;
  const std::size_t to_uv = static_cast<std::size_t>(to.row_pitch) * to.height;
  // Columns are rounded down to even so that copying starts at the first byte of a chroma pair.
  // Rows are halved because one chroma row serves two luma rows.
  const std::uint32_t l = left & ~1u, t = top / 2, xr = x & ~1u, yr = y / 2;
  // Rounds outward so that pairs cut by an edge are copied whole. Columns 3 to 6 give l = 2 and w
  // = 4, and 5 luma rows give 3 chroma rows.
  const std::uint32_t w = ((right - l + 1) & ~1u), rows = (bottom - top + 1) / 2;
  for (std::uint32_t r = 0; r < rows && t + r < from.height / 2 && yr + r < to.height / 2; ++r) {
    const std::uint32_t n = std::min({w, from.width - l, to.width - xr});
    std::memcpy(to.bytes.data() + to_uv + static_cast<std::size_t>(yr + r) * to.row_pitch + xr,
                from.bytes.data() + from_uv + static_cast<std::size_t>(t + r) * from.row_pitch + l, n);
  }
}

}  // namespace

HRESULT Context::Map(ID3D11Resource *resource, UINT subresource, D3D11_MAP type, UINT flags,
                     D3D11_MAPPED_SUBRESOURCE *mapped) {
  if (injected_failure("ID3D11DeviceContext::Map")) return HRESULT_FROM_WIN32(GetLastError());
  Use use(*this, "Map");
  if (mapped == nullptr) return E_INVALIDARG;
  // Cleared first, so a call that fails after this point leaves a null pData.
  std::memset(mapped, 0, sizeof *mapped);
  auto &g = graphics_state();
  std::lock_guard lock(g.mutex);
  Texture *texture = texture_of(resource);
  Subresource *sub = subresource_of(g, texture, subresource, "Map");
  if (sub == nullptr) return E_INVALIDARG;
  const auto &d = texture->storage()->desc;
  const bool read = type == D3D11_MAP_READ || type == D3D11_MAP_READ_WRITE;
  const bool write = type != D3D11_MAP_READ;
  bool allowed = false;
  if (d.Usage == D3D11_USAGE_STAGING) {
    // The range test relies on the order of the D3D11_MAP values: read, write and read-write come
    // before the discard and no-overwrite types, which are refused for staging textures.
    allowed = type >= D3D11_MAP_READ && type <= D3D11_MAP_READ_WRITE &&
              (!read || (d.CPUAccessFlags & D3D11_CPU_ACCESS_READ)) &&
              (!write || (d.CPUAccessFlags & D3D11_CPU_ACCESS_WRITE));
  } else if (d.Usage == D3D11_USAGE_DYNAMIC) {
    // Both types hand out the same bytes, and discarding does not clear them.
    allowed = type == D3D11_MAP_WRITE_DISCARD || type == D3D11_MAP_WRITE_NO_OVERWRITE;
  }
  // The do-not-wait flag is accepted but changes nothing, as no step here waits for pending work.
  if (!allowed || (flags & ~D3D11_MAP_FLAG_DO_NOT_WAIT) != 0 || texture->device() != device_) {
    record_violation(g, "Map not allowed for the texture's usage, access or device");
    return E_INVALIDARG;
  }
  if (sub->mapped) {
    record_violation(g, "Map of a subresource already mapped");
    return E_INVALIDARG;
  }
  check_access(g, *texture->storage(), device_->id(), "Map");
  sub->mapped = true;
  mapped->pData = sub->bytes.data();
  mapped->RowPitch = sub->row_pitch;
  // Covers the whole subresource, chroma included. A 4 x 4 NV12 texture has a pitch of 256 and 6
  // rows, which makes 1536.
  mapped->DepthPitch = static_cast<UINT>(sub->bytes.size());
  return S_OK;
}

void Context::Unmap(ID3D11Resource *resource, UINT subresource) {
  Use use(*this, "Unmap");
  auto &g = graphics_state();
  std::lock_guard lock(g.mutex);
  Subresource *sub = subresource_of(g, texture_of(resource), subresource, "Unmap");
  if (sub == nullptr) return;
  if (!sub->mapped) {
    record_violation(g, "Unmap of a subresource not mapped");
    return;
  }
  sub->mapped = false;
}

void Context::Begin(ID3D11Asynchronous *) { Use use(*this, "Begin"); }

void Context::End(ID3D11Asynchronous *async) {
  Use use(*this, "End");
  auto *query = dynamic_cast<Query *>(async);
  if (query == nullptr) return;
  auto &g = graphics_state();
  std::lock_guard lock(g.mutex);
  query->ended = true;
  // Sets how many polls must still find the query unfinished. With 2, GetData gives S_FALSE twice
  // and then S_OK. Ending the query again starts the count anew.
  query->pending = g.query_pending_polls;
}

HRESULT Context::GetData(ID3D11Asynchronous *async, void *data, UINT size, UINT) {
  if (injected_failure("ID3D11DeviceContext::GetData")) return HRESULT_FROM_WIN32(GetLastError());
  Use use(*this, "GetData");
  auto *query = dynamic_cast<Query *>(async);
  // Either a BOOL of exactly the right size is asked for, or null data with size zero, which only
  // polls.
  if (query == nullptr || (data != nullptr && size != sizeof(BOOL)) || (data == nullptr && size != 0)) {
    return E_INVALIDARG;
  }
  auto &g = graphics_state();
  std::lock_guard lock(g.mutex);
  if (!query->ended) return DXGI_ERROR_INVALID_CALL;
  if (query->pending > 0) {
    --query->pending;
    return S_FALSE;
  }
  if (data != nullptr) {
    const BOOL done = TRUE;
    std::memcpy(data, &done, sizeof done);
  }
  return S_OK;
}

void Context::CopySubresourceRegion(ID3D11Resource *destination, UINT destination_subresource, UINT x, UINT y, UINT,
                                    ID3D11Resource *source, UINT source_subresource, const D3D11_BOX *box) {
  Use use(*this, "CopySubresourceRegion");
  auto &g = graphics_state();
  std::lock_guard lock(g.mutex);
  Texture *to = texture_of(destination);
  Texture *from = texture_of(source);
  Subresource *dst = subresource_of(g, to, destination_subresource, "CopySubresourceRegion");
  Subresource *src = subresource_of(g, from, source_subresource, "CopySubresourceRegion");
  // Both lookups run before this test, so a call with two bad arguments records both.
  if (dst == nullptr || src == nullptr) return;
  if (to->storage()->desc.Format != from->storage()->desc.Format || to->device() != device_ ||
      from->device() != device_ || to->storage()->desc.Usage == D3D11_USAGE_IMMUTABLE) {
    record_violation(g, "CopySubresourceRegion between textures of other formats, devices or an immutable target");
    return;
  }
  check_access(g, *from->storage(), device_->id(), "CopySubresourceRegion source");
  check_access(g, *to->storage(), device_->id(), "CopySubresourceRegion destination");
  // Without a box the whole source subresource is copied. The depth range of a given box is not
  // looked at.
  D3D11_BOX b = box != nullptr ? *box : D3D11_BOX{0, 0, 0, src->width, src->height, 1};
  if (b.right <= b.left || b.bottom <= b.top) return;
  copy_region(*src, *dst, from->storage()->desc.Format, b.left, b.top, b.right, b.bottom, x, y);
}

void Context::CopyResource(ID3D11Resource *destination, ID3D11Resource *source) {
  Use use(*this, "CopyResource");
  auto &g = graphics_state();
  std::lock_guard lock(g.mutex);
  Texture *to = texture_of(destination);
  Texture *from = texture_of(source);
  // Comparing the objects is enough to spot a copy onto itself, because view_of keeps one view for
  // each storage of a device.
  if (to == nullptr || from == nullptr || to == from) {
    record_violation(g, "CopyResource without two distinct textures");
    return;
  }
  const auto &a = to->storage()->desc;
  const auto &b = from->storage()->desc;
  if (a.Width != b.Width || a.Height != b.Height || a.Format != b.Format || a.MipLevels != b.MipLevels ||
      a.ArraySize != b.ArraySize || to->device() != device_ || from->device() != device_ ||
      a.Usage == D3D11_USAGE_IMMUTABLE) {
    record_violation(g, "CopyResource between mismatched textures, other devices or to an immutable texture");
    return;
  }
  check_access(g, *from->storage(), device_->id(), "CopyResource source");
  check_access(g, *to->storage(), device_->id(), "CopyResource destination");
  if (to->storage() == from->storage()) return;
  auto &dst = to->storage()->subresources;
  const auto &src = from->storage()->subresources;
  // Equal size, format, mips and slices mean equal subresource counts and pitches, so the buffers
  // can be copied whole, row padding included.
  for (std::size_t i = 0; i < dst.size(); ++i) dst[i].bytes = src[i].bytes;
}

void Context::UpdateSubresource(ID3D11Resource *destination, UINT subresource, const D3D11_BOX *box,
                                const void *data, UINT row_pitch, UINT) {
  Use use(*this, "UpdateSubresource");
  auto &g = graphics_state();
  std::lock_guard lock(g.mutex);
  Texture *to = texture_of(destination);
  Subresource *dst = subresource_of(g, to, subresource, "UpdateSubresource");
  if (dst == nullptr) return;
  const auto &d = to->storage()->desc;
  if (data == nullptr || d.Usage != D3D11_USAGE_DEFAULT || to->device() != device_) {
    record_violation(g, "UpdateSubresource without data, of a texture not of default usage or of another device");
    return;
  }
  check_access(g, *to->storage(), device_->id(), "UpdateSubresource");
  D3D11_BOX b = box != nullptr ? *box : D3D11_BOX{0, 0, 0, dst->width, dst->height, 1};
  // The box is cut to the target before the row count is worked out from it.
  b.right = std::min(b.right, dst->width);
  b.bottom = std::min(b.bottom, dst->height);
  if (b.right <= b.left || b.bottom <= b.top) return;
  // The edges are joined with OR, so a single odd one sets the lowest bit: 2 and 5 give 7. Odd
  // edges would cut through chroma pairs.
  if (d.Format == DXGI_FORMAT_NV12 && ((b.left | b.top | b.right | b.bottom) & 1) != 0) {
    record_violation(g, "UpdateSubresource of an NV12 region with odd edges");
    return;
  }
  // NV12 data carries half as many chroma rows after the luma rows: a box 4 rows high has 6 rows
  // of data.
  const std::uint32_t rows = d.Format == DXGI_FORMAT_NV12 ? (b.bottom - b.top) * 3 / 2 : b.bottom - b.top;
  // Wraps the caller's data as a subresource of the size of the box, so copy_region can handle it
  // like a texture and find the chroma after its luma rows.
  Subresource from{b.right - b.left, b.bottom - b.top, row_pitch, {}};
  from.bytes.assign(static_cast<const std::uint8_t *>(data),
                    static_cast<const std::uint8_t *>(data) + static_cast<std::size_t>(row_pitch) * rows);
  copy_region(from, *dst, d.Format, 0, 0, from.width, from.height, b.left, b.top);
}

// Copies run at once, so there is nothing to flush; the guard still notices use from two threads.
void Context::Flush() { Use use(*this, "Flush"); }

void Context::Flush1(D3D11_CONTEXT_TYPE, HANDLE event) {
  Use use(*this, "Flush1");
  // Nothing is pending on a CPU adapter: the work is done when Flush1 returns.
  if (event != nullptr) SetEvent(event);
}

}  // namespace zp::platform
