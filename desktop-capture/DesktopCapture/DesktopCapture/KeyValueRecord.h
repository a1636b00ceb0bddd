#pragma once
// Key/value records: small diagnostic entries {four-character key, VARTYPE,
// value} that the engine's stages attach to a frame. A record serialises
// its entries back to back (little-endian, no padding, no count or header);
// a frame's key/value blob (MFSampleExtension_KeyValueData) is its records'
// bytes back to back. A reader learns each entry's length from its type:
//   VT_I1, VT_UI1: 1; VT_I2, VT_UI2: 2; VT_I4, VT_R4, VT_UI4: 4;
//   VT_R8, VT_I8, VT_UI8: 8; VT_LPSTR: the bytes and a NUL; VT_LPWSTR: the
//   UTF-16 units and a NUL unit; VT_VECTOR of VT_UI1, UI2, UI4, UI8: a u32
//   count and the elements; any other type: nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "win/atl/atlbase.h"
#include "win/com/oleauto.h"
#include "win/mf/mfobjects.h"

namespace DesktopCapture {

// A size that does not fit (HRESULT_FROM_WIN32(ERROR_ARITHMETIC_OVERFLOW)).
inline constexpr HRESULT kArithmeticOverflow = static_cast<HRESULT>(0x80070216);

// Keys are u32 values written little-endian; the engine names them by four
// letters in one of two ways, so there is one function per way.
//
// KeyValueKey: the letters in serialised (memory) order: "ATLF" is
// 0x464C5441, and "ITAS" is stored as the bytes 49 54 41 53.
constexpr UINT32 KeyValueKey(const char (&letters)[5]) {
  return static_cast<UINT32>(static_cast<BYTE>(letters[0])) | static_cast<UINT32>(static_cast<BYTE>(letters[1])) << 8 |
         static_cast<UINT32>(static_cast<BYTE>(letters[2])) << 16 |
         static_cast<UINT32>(static_cast<BYTE>(letters[3])) << 24;
}
// KeyValueValueKey: the letters of the u32 value from its most significant
// byte down: "DATC" is 0x44415443, stored as the bytes 43 54 41 44.
constexpr UINT32 KeyValueValueKey(const char (&letters)[5]) {
  return static_cast<UINT32>(static_cast<BYTE>(letters[0])) << 24 |
         static_cast<UINT32>(static_cast<BYTE>(letters[1])) << 16 |
         static_cast<UINT32>(static_cast<BYTE>(letters[2])) << 8 | static_cast<UINT32>(static_cast<BYTE>(letters[3]));
}

// The serialised size of one entry (6 + its value bytes).
UINT64 GetSerializedEntrySize(const PROPVARIANT &value);
// Writes one entry at destination; returns the byte after it.
BYTE *SerializeEntry(BYTE *destination, UINT32 key, const PROPVARIANT &value);

// Up to N entries, added in order. Values are owned (cleared with the
// record).
template <std::size_t N>
class CKeyValueRecord {
 public:
  CKeyValueRecord() {
    for (auto &value : m_values) PropVariantInit(&value);
  }
  ~CKeyValueRecord() { Clear(); }
  CKeyValueRecord(const CKeyValueRecord &) = delete;
  CKeyValueRecord &operator=(const CKeyValueRecord &) = delete;

  // Copies the value in; E_UNEXPECTED (thrown) when the record is full, the
  // copy's failure otherwise.
  void Add(UINT32 key, const PROPVARIANT &value) {
    if (m_count >= N) AtlThrow(E_UNEXPECTED);
    if (const HRESULT hr = PropVariantCopy(&m_values[m_count], &value); FAILED(hr)) AtlThrow(hr);
    m_keys[m_count++] = key;
  }
  void AddUInt32(UINT32 key, UINT32 number) {
    PROPVARIANT value;
    PropVariantInit(&value);
    value.vt = VT_UI4;
    value.ulVal = number;
    Add(key, value);
  }
  void AddUInt8(UINT32 key, BYTE number) {
    PROPVARIANT value;
    PropVariantInit(&value);
    value.vt = VT_UI1;
    value.bVal = number;
    Add(key, value);
  }
  void AddUInt16(UINT32 key, USHORT number) {
    PROPVARIANT value;
    PropVariantInit(&value);
    value.vt = VT_UI2;
    value.uiVal = number;
    Add(key, value);
  }
  // A VT_VECTOR of `element` (VT_UI1, VT_UI2, VT_UI4 or VT_UI8) over count
  // elements at data, copied in.
  void AddVector(UINT32 key, VARTYPE element, const void *data, ULONG count) {
    PROPVARIANT value;
    PropVariantInit(&value);
    value.vt = static_cast<VARTYPE>(VT_VECTOR | element);
    void *elements = const_cast<void *>(data);
    switch (element) {
      case VT_UI1:
        value.caub = {count, static_cast<BYTE *>(elements)};
        break;
      case VT_UI2:
        value.caui = {count, static_cast<USHORT *>(elements)};
        break;
      case VT_UI4:
        value.caul = {count, static_cast<ULONG *>(elements)};
        break;
      case VT_UI8:
        value.cauh = {count, static_cast<ULONGLONG *>(elements)};
        break;
      default:
        AtlThrow(E_INVALIDARG);
    }
    Add(key, value);
  }
  void AddUInt64(UINT32 key, UINT64 number) {
    PROPVARIANT value;
    PropVariantInit(&value);
    value.vt = VT_UI8;
    value.uhVal = number;
    Add(key, value);
  }
  void Clear() {
    for (std::size_t i = 0; i < m_count; ++i) PropVariantClear(&m_values[i]);
    m_count = 0;
  }

  UINT64 GetCount() const { return m_count; }
  UINT64 GetSerializedSize() const {
    UINT64 size = 0;
    for (std::size_t i = 0; i < m_count; ++i) size += GetSerializedEntrySize(m_values[i]);
    return size;
  }
  // destination has room for GetSerializedSize() bytes.
  void Serialize(BYTE *destination) const {
    for (std::size_t i = 0; i < m_count; ++i) destination = SerializeEntry(destination, m_keys[i], m_values[i]);
  }
  // Appends the entries after the buffer's used bytes: the size is computed
  // first and the buffer grown once. Raises kArithmeticOverflow when the
  // length does not fit, E_OUTOFMEMORY when the buffer cannot grow.
  template <typename Buffer>
  void AppendTo(Buffer &buffer) const {
    const std::size_t used = buffer.GetUsed();
    const std::size_t end = Buffer::AddChecked(used, GetSerializedSize());
    buffer.Reserve(end);
    Serialize(buffer.Data() + used);
    buffer.SetUsed(end);
  }

 private:
  UINT32 m_keys[N] = {};
  PROPVARIANT m_values[N];
  std::size_t m_count = 0;
};

// A byte buffer with Inline bytes of inline storage that moves to the heap
// when more is reserved (and back inline when a reservation fits again).
// Reserve keeps the used bytes; growth failure throws E_OUTOFMEMORY.
template <std::size_t Inline>
class CKeyValueBuffer {
 public:
  CKeyValueBuffer() = default;
  CKeyValueBuffer(const CKeyValueBuffer &) = delete;
  CKeyValueBuffer &operator=(const CKeyValueBuffer &) = delete;
  CKeyValueBuffer(CKeyValueBuffer &&other) noexcept { MoveFrom(other); }
  CKeyValueBuffer &operator=(CKeyValueBuffer &&other) noexcept {
    if (this != &other) {
      std::free(m_heap);
      MoveFrom(other);
    }
    return *this;
  }
  ~CKeyValueBuffer() { std::free(m_heap); }

  BYTE *Data() { return m_heap != nullptr ? m_heap : m_inline; }
  const BYTE *Data() const { return m_heap != nullptr ? m_heap : m_inline; }
  std::size_t GetUsed() const { return m_used; }
  std::size_t GetCapacity() const { return m_heap != nullptr ? m_capacity : Inline; }
  void SetUsed(std::size_t used) { m_used = used; }

  // Makes the capacity exactly `capacity` bytes (at least the inline size),
  // keeping min(used, capacity) bytes.
  void SetCapacity(std::size_t capacity) {
    if (capacity <= Inline) {
      if (m_heap != nullptr) {
        if (m_used > capacity) m_used = capacity;
        std::memcpy(m_inline, m_heap, m_used);
        std::free(m_heap);
        m_heap = nullptr;
        m_capacity = 0;
      }
      return;
    }
    if (m_heap != nullptr && capacity == m_capacity) return;
    if (capacity > static_cast<std::size_t>(PTRDIFF_MAX)) AtlThrow(E_OUTOFMEMORY);
    auto *block = static_cast<BYTE *>(m_heap != nullptr ? std::realloc(m_heap, capacity) : std::malloc(capacity));
    if (block == nullptr) AtlThrow(E_OUTOFMEMORY);
    if (m_heap == nullptr) std::memcpy(block, m_inline, m_used);
    m_heap = block;
    m_capacity = capacity;
    if (m_used > capacity) m_used = capacity;
  }
  // Raises the capacity to at least `size`.
  void Reserve(std::size_t size) {
    if (size > GetCapacity()) SetCapacity(size);
  }
  // used + count; kArithmeticOverflow when it does not fit.
  static std::size_t AddChecked(std::size_t used, UINT64 count) {
    if (count > SIZE_MAX - used) AtlThrow(kArithmeticOverflow);
    return used + static_cast<std::size_t>(count);
  }
  void Append(const BYTE *bytes, std::size_t count) {
    const std::size_t end = AddChecked(m_used, count);
    Reserve(end);
    if (count != 0) std::memcpy(Data() + m_used, bytes, count);
    m_used = end;
  }

 private:
  void MoveFrom(CKeyValueBuffer &other) {
    m_heap = other.m_heap;
    m_capacity = other.m_capacity;
    m_used = other.m_used;
    if (m_heap == nullptr) std::memcpy(m_inline, other.m_inline, m_used);
    other.m_heap = nullptr;
    other.m_capacity = 0;
    other.m_used = 0;
  }

  BYTE m_inline[Inline] = {};
  BYTE *m_heap = nullptr;
  std::size_t m_capacity = 0;
  std::size_t m_used = 0;
};

// A record buffer of the capture thread (one per record written between
// two delivered frames), a frame's buffer, the transforms' buffer.
using CKeyValueBuffer256 = CKeyValueBuffer<256>;
using CKeyValueBuffer1024 = CKeyValueBuffer<1024>;
using CKeyValueBuffer4096 = CKeyValueBuffer<4096>;

// Appends the sample's MFSampleExtension_KeyValueData blob to the used bytes
// with room for `extra` more after it; true when a non-empty blob was
// appended. Without a blob, or when reading it fails (false then too), the
// buffer only gets the room for `extra`.
bool AppendSampleBlob(IMFSample *sample, CKeyValueBuffer4096 &buffer, std::size_t extra);

}  // namespace DesktopCapture
