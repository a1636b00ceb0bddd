#pragma once
// Pointer shape delivery (pointer mode 2): a captured shape becomes a 32-bit
// BGRA bitmap, then PNG bytes, which the pointer thread keeps in a cache of
// the 128 shapes used last, so that a shape seen again is not encoded again.
// The queue and the thread themselves are CMultiplexer's
// (MultiplexerPointer.cpp).
#include <array>
#include <memory>
#include <vector>

#include "DesktopCapture/Session.h"
#include "win/atl/atlbase.h"
#include "win/com/oleauto.h"
#include "win/wincodec.h"

namespace DesktopCapture {

// The shape's bitmap, when one can be made: none without shape bytes, for
// an unknown type, for a zero size, or when the bytes are fewer than pitch
// x height or a row is narrower than its pixels (nothing past the bytes is
// ever read). Reports the description's size and hot spot as they stand:
// a monochrome shape of height 64 (two 32-row masks) makes a 32-row bitmap
// and still reports 64. Raises the bitmap creation's failure, 0x80070216
// when the converted size overflows, E_OUTOFMEMORY.
bool CreatePointerBitmap(const CSession::CPointerData &item, IWICImagingFactory *factory, CComPtr<IWICBitmap> &bitmap,
                         UINT32 &width, UINT32 &height, POINT &hotspot);

// The PNG bytes of a bitmap, through a new PNG encoder into a memory stream;
// raises any step's failure.
std::vector<BYTE> EncodePointerPng(IWICImagingFactory *factory, IWICBitmap *bitmap);

// Encoded shapes, owned by the pointer thread (no lock). An entry is found
// by the whole description, the byte count and the bytes; the entry used
// least recently (the first of equal stamps) makes room for a new one.
class CPointerShapeCache {
 public:
  static constexpr std::size_t kCapacity = 128;

  struct CEntry {
    DXGI_OUTDUPL_POINTER_SHAPE_INFO description{};
    std::shared_ptr<CSession::CPointerData::CShape> shape;
    SAFEARRAY *png = nullptr;  // VT_UI1, locked while cached
    UINT32 width = 0;
    UINT32 height = 0;
    POINT hotspot{};
    UINT32 stamp = 0;
  };

  CPointerShapeCache() = default;
  CPointerShapeCache(const CPointerShapeCache &) = delete;
  CPointerShapeCache &operator=(const CPointerShapeCache &) = delete;
  ~CPointerShapeCache();

  // The entry holding this shape, stamped as used now; null when none.
  const CEntry *Find(const std::shared_ptr<CSession::CPointerData::CShape> &shape);
  // A new entry for the shape's PNG bytes (non-empty), stamped as used now.
  const CEntry *Insert(const std::shared_ptr<CSession::CPointerData::CShape> &shape, const std::vector<BYTE> &png,
                       UINT32 width, UINT32 height, POINT hotspot);
  std::size_t Size() const { return m_entries.size(); }

 private:
  static void DestroyArray(SAFEARRAY *&array);

  std::vector<CEntry> m_entries;
  UINT32 m_counter = 0;
};

}  // namespace DesktopCapture
