// Media buffers over texture subresources. A locked buffer is a contiguous
// copy of the subresource, written back at the last unlock: software
// transforms and the encoders' system-memory path read and write texture
// samples through it.
#include <cstring>
#include <map>
#include <vector>

#include "base/fault.h"
#include "d3d11/graphics.h"
#include "d3d11/objects.h"
#include "mf/object.h"

namespace zp::platform::mf {

namespace {

// Orders GUIDs by their raw bytes. The order has no meaning of its own; the map only needs it to
// be consistent, and a GUID has no padding to disturb it.
struct GuidLess {
  bool operator()(const GUID &a, const GUID &b) const { return std::memcmp(&a, &b, sizeof a) < 0; }
};

// Bytes per row of the contiguous form, and its rows (NV12: luma, then half
// as many chroma rows).
struct Layout {
  std::uint32_t row_bytes;
  std::uint32_t rows;
  DWORD size() const { return row_bytes * rows; }
};

// For 1920 x 1080, B8G8R8A8 gives rows of 7680 bytes and 1080 rows, 8,294,400 bytes in all. NV12
// gives 1920 bytes and 1080 + 540 = 1620 rows, 3,110,400 bytes. Other formats have no layout, and
// the create function refuses them.
std::optional<Layout> layout_of(DXGI_FORMAT format, std::uint32_t width, std::uint32_t height) {
  if (format == DXGI_FORMAT_B8G8R8A8_UNORM) return Layout{width * 4, height};
  if (format == DXGI_FORMAT_NV12) return Layout{width, height + height / 2};
  return std::nullopt;
}

// One copy in memory serves both the plain and the 2D interface, and they share a lock count, so
// Lock and Lock2D may nest in each other. The texture, subresource and layout are fixed at
// construction.
class DxgiBuffer final : public ComObject<DxgiBuffer, IMFMediaBuffer, IMF2DBuffer, IMFDXGIBuffer> {
 public:
  DxgiBuffer(Ref<ID3D11Texture2D> texture, UINT subresource, Layout layout)
      : m_texture(std::move(texture)), m_subresource(subresource), m_layout(layout) {}

  void *find_interface(REFIID iid) {
    // Each interface is a separate base with its own address, so the pointer is cast to the one
    // asked for before it becomes void.
    if (is_one_of<IMFMediaBuffer>(iid)) return static_cast<IMFMediaBuffer *>(this);
    if (iid == uuid_of<IMF2DBuffer>()) return static_cast<IMF2DBuffer *>(this);
    if (iid == uuid_of<IMFDXGIBuffer>()) return static_cast<IMFDXGIBuffer *>(this);
    return nullptr;
  }

  // IMFMediaBuffer
  HRESULT Lock(BYTE **buffer, DWORD *max_length, DWORD *current_length) override {
    if (buffer == nullptr) return E_POINTER;
    std::lock_guard lock(m_mutex);
    if (const HRESULT hr = lock_copy(); FAILED(hr)) return hr;
    *buffer = m_copy.data();
    if (max_length != nullptr) *max_length = m_layout.size();
    // This is the length last set through SetCurrentLength, 0 at first; filling the buffer does
    // not change it.
    if (current_length != nullptr) *current_length = m_current;
    return S_OK;
  }
  HRESULT Unlock() override {
    std::lock_guard lock(m_mutex);
    return unlock_copy();
  }
  HRESULT GetCurrentLength(DWORD *length) override {
    if (length == nullptr) return E_POINTER;
    std::lock_guard lock(m_mutex);
    *length = m_current;
    return S_OK;
  }
  HRESULT SetCurrentLength(DWORD length) override {
    std::lock_guard lock(m_mutex);
    // The length may not exceed the contiguous size. The check comes before the store, so a
    // refused value leaves the old one in place.
    if (length > m_layout.size()) return E_INVALIDARG;
    m_current = length;
    return S_OK;
  }
  HRESULT GetMaxLength(DWORD *length) override {
    // The layout is constant, so the mutex is not needed.
    if (length == nullptr) return E_POINTER;
    *length = m_layout.size();
    return S_OK;
  }

  // IMF2DBuffer: the same contiguous copy, its pitch the row's bytes.
  HRESULT Lock2D(BYTE **scanline0, LONG *pitch) override {
    if (scanline0 == nullptr || pitch == nullptr) return E_POINTER;
    std::lock_guard lock(m_mutex);
    if (const HRESULT hr = lock_copy(); FAILED(hr)) return hr;
    *scanline0 = m_copy.data();
    *pitch = static_cast<LONG>(m_layout.row_bytes);
    return S_OK;
  }
  HRESULT Unlock2D() override { return Unlock(); }
  HRESULT GetScanline0AndPitch(BYTE **scanline0, LONG *pitch) override {
    if (scanline0 == nullptr || pitch == nullptr) return E_POINTER;
    std::lock_guard lock(m_mutex);
    // The pointer has meaning only while a lock is held, as outside one the copy may be empty or
    // older than the texture.
    if (m_locks == 0) return MF_E_UNEXPECTED;
    *scanline0 = m_copy.data();
    *pitch = static_cast<LONG>(m_layout.row_bytes);
    return S_OK;
  }
  HRESULT IsContiguousFormat(BOOL *contiguous) override {
    if (contiguous == nullptr) return E_POINTER;
    *contiguous = TRUE;
    return S_OK;
  }
  HRESULT GetContiguousLength(DWORD *length) override {
    if (length == nullptr) return E_POINTER;
    *length = m_layout.size();
    return S_OK;
  }
  HRESULT ContiguousCopyTo(BYTE *dest, DWORD size) override {
    if (dest == nullptr) return E_POINTER;
    if (size < m_layout.size()) return MF_E_BUFFERTOOSMALL;
    BYTE *data = nullptr;
    // Going through Lock fetches the texture only if nobody holds the buffer. Inside another lock
    // the pending bytes of the shared copy are what gets copied.
    if (const HRESULT hr = Lock(&data, nullptr, nullptr); FAILED(hr)) return hr;
    std::memcpy(dest, data, m_layout.size());
    return Unlock();
  }
  HRESULT ContiguousCopyFrom(const BYTE *source, DWORD size) override {
    if (source == nullptr) return E_POINTER;
    // The source must fill the whole layout, because exactly that many bytes are read from it.
    if (size < m_layout.size()) return E_INVALIDARG;
    BYTE *data = nullptr;
    if (const HRESULT hr = Lock(&data, nullptr, nullptr); FAILED(hr)) return hr;
    std::memcpy(data, source, m_layout.size());
    // When this was the only lock, the new bytes reach the texture here. Under an outer lock they
    // stay in the copy until that one ends.
    return Unlock();
  }

  // IMFDXGIBuffer
  HRESULT GetResource(REFIID riid, LPVOID *object) override {
    if (object == nullptr) return E_POINTER;
    // Hands out the texture itself, not the copy, so bytes written under a lock still held are not
    // visible through it.
    return m_texture->QueryInterface(riid, object);
  }
  HRESULT GetSubresourceIndex(UINT *index) override {
    if (index == nullptr) return E_POINTER;
    *index = m_subresource;
    return S_OK;
  }
  HRESULT GetUnknown(REFIID key, REFIID riid, LPVOID *object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    std::lock_guard lock(m_mutex);
    auto it = m_unknowns.find(key);
    if (it == m_unknowns.end()) return MF_E_NOT_FOUND;
    return it->second->QueryInterface(riid, object);
  }
  HRESULT SetUnknown(REFIID key, IUnknown *object) override {
    std::lock_guard lock(m_mutex);
    if (object == nullptr) {
      // Setting null removes the entry, and a later GetUnknown for that key returns
      // MF_E_NOT_FOUND.
      m_unknowns.erase(key);
    } else {
      m_unknowns[key] = Ref<IUnknown>(object);
    }
    return S_OK;
  }

 private:
  // Lock held. The first lock copies the subresource out.
  HRESULT lock_copy() {
    // Only the step from 0 to 1 reads the texture. A nested lock must not read it again, or it
    // would overwrite what the first holder has written to the copy.
    if (m_locks++ > 0) return S_OK;
    // The size is the same each time, so the storage does not move after the first lock.
    m_copy.resize(m_layout.size());
    return transfer(false);
  }
  // Lock held. The last unlock writes the copy back.
  HRESULT unlock_copy() {
    // An unlock without a lock succeeds and does nothing, which keeps the count from going below
    // zero.
    if (m_locks == 0) return S_OK;
    if (--m_locks > 0) return S_OK;
    // The whole copy is written back, even if the holder only read it, so changes made to the
    // texture during the lock are replaced.
    return transfer(true);
  }
  // Between the copy and the texture, row by row, under the graphics lock.
  HRESULT transfer(bool to_texture) {
    auto &g = graphics_state();
    // Taken while m_mutex is already held. Code that needs both must keep this order, or two
    // threads can block each other.
    std::lock_guard lock(g.mutex);
    Texture *texture = texture_of(m_texture.get());
    if (texture == nullptr) return E_UNEXPECTED;
    auto &storage = *texture->storage();
    // Checked here as well as at creation, since the index goes straight into the vector below.
    if (m_subresource >= storage.subresources.size()) return E_INVALIDARG;
    check_access(g, storage, texture->device()->id(), to_texture ? "IMFMediaBuffer::Unlock" : "IMFMediaBuffer::Lock");
    auto &sub = storage.subresources[m_subresource];
    for (std::uint32_t row = 0; row < m_layout.rows; ++row) {
      // The texture's rows are row_pitch bytes apart, while the copy's rows follow each other
      // without a gap, so one memcpy for the whole image would not do. With a pitch of 512 and
      // rows of 400 bytes, row 2 moves between offsets 1024 and 800. Widening row first keeps the
      // product from overflowing 32 bits.
      BYTE *texture_row = sub.bytes.data() + std::size_t{row} * sub.row_pitch;
      BYTE *copy_row = m_copy.data() + std::size_t{row} * m_layout.row_bytes;
      if (to_texture) {
        std::memcpy(texture_row, copy_row, m_layout.row_bytes);
      } else {
        std::memcpy(copy_row, texture_row, m_layout.row_bytes);
      }
    }
    return S_OK;
  }

  Ref<ID3D11Texture2D> m_texture;
  const UINT m_subresource;
  const Layout m_layout;
  std::mutex m_mutex;
  std::vector<BYTE> m_copy;
  // Locks held through Lock and Lock2D together; the copy moves to or from the texture only when
  // this leaves or returns to 0.
  int m_locks = 0;
  DWORD m_current = 0;
  std::map<GUID, Ref<IUnknown>, GuidLess> m_unknowns;
};

}  // namespace

}  // namespace zp::platform::mf

using namespace zp::platform::mf;

// Checks the surface and works out its layout before the buffer exists, so DxgiBuffer can rely on
// a known format and a valid subresource.
HRESULT MFCreateDXGISurfaceBuffer(REFIID riid, IUnknown *surface, UINT subresource, BOOL bottom_up,
                                  IMFMediaBuffer **buffer) {
  if (auto hr = armed_failure("MFCreateDXGISurfaceBuffer")) return *hr;
  if (surface == nullptr || buffer == nullptr) return E_POINTER;
  *buffer = nullptr;
  // Images run top-down here.
  if (bottom_up != FALSE || !(riid == uuid_of<ID3D11Texture2D>())) return E_INVALIDARG;
  Ref<ID3D11Texture2D> texture = query<ID3D11Texture2D>(surface);
  // texture_of gives null for a texture that is not of this platform's own class, and its bytes
  // could not be reached later.
  if (!texture || zp::platform::texture_of(texture.get()) == nullptr) return E_INVALIDARG;
  std::optional<Layout> layout;
  {
    auto &g = zp::platform::graphics_state();
    // The storage is read under the graphics lock, which ends with this block, before the buffer
    // is made.
    std::lock_guard lock(g.mutex);
    const auto &storage = *zp::platform::texture_of(texture.get())->storage();
    if (subresource >= storage.subresources.size()) return E_INVALIDARG;
    const auto &sub = storage.subresources[subresource];
    // Uses the size of the subresource, not of the whole texture, so a smaller mip level gets a
    // layout that fits it.
    layout = layout_of(storage.desc.Format, sub.width, sub.height);
  }
  if (!layout) return MF_E_INVALIDMEDIATYPE;
  return make_into<DxgiBuffer>(buffer, std::move(texture), subresource, *layout);
}
