#pragma once
// The Windows Imaging Component's face as the engine uses it: the imaging
// factory class, bitmaps made from memory in 32-bit BGRA, and the PNG
// encoder writing into an IStream. Each interface lists only the methods
// the engine calls (and, for bitmap sources, those an encoder reads a
// source with), in their published order.
#include "win/com/combase.h"
#include "win/com/interfaces.h"
#include "win/types.h"

// Windows' INT; repeating an alias of the same type is allowed, should
// another family declare it too.
using INT = std::int32_t;
using WICPixelFormatGUID = GUID;
using REFWICPixelFormatGUID = const GUID &;

struct WICRect {
  INT X;
  INT Y;
  INT Width;
  INT Height;
};

enum WICBitmapEncoderCacheOption : UINT {
  WICBitmapEncoderCacheInMemory = 0x0,
  WICBitmapEncoderCacheTempFile = 0x1,
  WICBitmapEncoderNoCache = 0x2,
};

inline constexpr CLSID CLSID_WICImagingFactory2 = {
    0x317D06E8, 0x5F24, 0x433D, {0xBD, 0xF7, 0x79, 0xCE, 0x68, 0xD8, 0xAB, 0xC2}};
inline constexpr GUID GUID_ContainerFormatPng = {
    0x1B7CFAF4, 0x713F, 0x473C, {0xBB, 0xCD, 0x61, 0x37, 0x42, 0x5F, 0xAE, 0xAF}};
inline constexpr GUID GUID_WICPixelFormat32bppBGRA = {
    0x6FDDC324, 0x4E03, 0x4BFE, {0xB1, 0x85, 0x3D, 0x77, 0x76, 0x8D, 0xC9, 0x0F}};

inline constexpr HRESULT WINCODEC_ERR_WRONGSTATE = static_cast<HRESULT>(0x88982F04);
inline constexpr HRESULT WINCODEC_ERR_NOTINITIALIZED = static_cast<HRESULT>(0x88982F0C);
inline constexpr HRESULT WINCODEC_ERR_COMPONENTNOTFOUND = static_cast<HRESULT>(0x88982F50);
inline constexpr HRESULT WINCODEC_ERR_FRAMEMISSING = static_cast<HRESULT>(0x88982F62);
inline constexpr HRESULT WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT = static_cast<HRESULT>(0x88982F80);
inline constexpr HRESULT WINCODEC_ERR_UNSUPPORTEDOPERATION = static_cast<HRESULT>(0x88982F81);
inline constexpr HRESULT WINCODEC_ERR_INSUFFICIENTBUFFER = static_cast<HRESULT>(0x88982F8C);

// Encoder options; the engine passes none (null).
struct IPropertyBag2;

struct IWICBitmapSource : IUnknown {
  static constexpr IID iid = {0x00000120, 0xA8F2, 0x4877, {0xBA, 0x0A, 0xFD, 0x2B, 0x66, 0x45, 0xFB, 0x94}};
  virtual HRESULT GetSize(UINT *width, UINT *height) = 0;
  virtual HRESULT GetPixelFormat(WICPixelFormatGUID *format) = 0;
  // Rows of the rectangle (null: the whole image), `stride` bytes apart;
  // WINCODEC_ERR_INSUFFICIENTBUFFER when they do not fit `size`.
  virtual HRESULT CopyPixels(const WICRect *rect, UINT stride, UINT size, BYTE *buffer) = 0;

 protected:
  ~IWICBitmapSource() = default;
};

struct IWICBitmap : IWICBitmapSource {
  static constexpr IID iid = {0x00000121, 0xA8F2, 0x4877, {0xBA, 0x0A, 0xFD, 0x2B, 0x66, 0x45, 0xFB, 0x94}};

 protected:
  ~IWICBitmap() = default;
};

struct IWICBitmapFrameEncode : IUnknown {
  static constexpr IID iid = {0x00000105, 0xA8F2, 0x4877, {0xBA, 0x0A, 0xFD, 0x2B, 0x66, 0x45, 0xFB, 0x94}};
  virtual HRESULT Initialize(IPropertyBag2 *options) = 0;
  // The frame's image: the whole source (rect null or the source's whole
  // rectangle).
  virtual HRESULT WriteSource(IWICBitmapSource *source, WICRect *rect) = 0;
  // Writes the image into the encoder's stream.
  virtual HRESULT Commit() = 0;

 protected:
  ~IWICBitmapFrameEncode() = default;
};

struct IWICBitmapEncoder : IUnknown {
  static constexpr IID iid = {0x00000103, 0xA8F2, 0x4877, {0xBA, 0x0A, 0xFD, 0x2B, 0x66, 0x45, 0xFB, 0x94}};
  virtual HRESULT Initialize(IStream *stream, WICBitmapEncoderCacheOption cache) = 0;
  virtual HRESULT CreateNewFrame(IWICBitmapFrameEncode **frame, IPropertyBag2 **options) = 0;
  virtual HRESULT Commit() = 0;

 protected:
  ~IWICBitmapEncoder() = default;
};

struct IWICImagingFactory : IUnknown {
  static constexpr IID iid = {0xEC5EC8A9, 0xC395, 0x4314, {0x9C, 0x77, 0x54, 0xD7, 0xA9, 0x35, 0xFF, 0x70}};
  // GUID_ContainerFormatPng only (else WINCODEC_ERR_COMPONENTNOTFOUND).
  virtual HRESULT CreateEncoder(REFGUID container, const GUID *vendor, IWICBitmapEncoder **encoder) = 0;
  // A bitmap holding a copy of `height` rows of `stride` bytes.
  virtual HRESULT CreateBitmapFromMemory(UINT width, UINT height, REFWICPixelFormatGUID format, UINT stride,
                                         UINT size, BYTE *buffer, IWICBitmap **bitmap) = 0;

 protected:
  ~IWICImagingFactory() = default;
};
inline constexpr IID IID_IWICImagingFactory = IWICImagingFactory::iid;
