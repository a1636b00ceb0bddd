#pragma once
// Property storage, data, buffers and surfaces of the AMD media framework
// (our own declarations; see core.h).
#include "win/amf/core.h"

namespace amf {

// Named typed values of an object. Names are compared exactly.
class AMFPropertyStorage : public AMFInterface {
 public:
  // The value is copied; an unknown name or a value of the wrong type is
  // refused (AMF_NOT_FOUND, AMF_INVALID_DATA_TYPE).
  virtual AMF_RESULT SetProperty(const wchar_t *name, AMFVariantStruct value) = 0;
  // A copy the caller clears (AMFVariantClear); AMF_NOT_FOUND when unset.
  virtual AMF_RESULT GetProperty(const wchar_t *name, AMFVariantStruct *value) const = 0;
  virtual bool HasProperty(const wchar_t *name) const = 0;
  virtual amf_size GetPropertyCount() const = 0;
  // The name (truncated to name_size - 1 characters) and a copy of the value.
  virtual AMF_RESULT GetPropertyAt(amf_size index, wchar_t *name, amf_size name_size,
                                   AMFVariantStruct *value) const = 0;

 protected:
  ~AMFPropertyStorage() = default;
};
inline constexpr AMFGuid IID_AMFPropertyStorage = {0xc7cec05b, 0xcfb9, 0x48af, 0xac, 0xe3, 0xf6, 0x8d, 0xf8, 0x39, 0x5f, 0xe3};

enum AMF_DATA_TYPE : amf_int32 {
  AMF_DATA_BUFFER = 0,
  AMF_DATA_SURFACE = 1,
  AMF_DATA_AUDIO_BUFFER = 2,
  AMF_DATA_USER = 1000,
};

enum AMF_MEMORY_TYPE : amf_int32 {
  AMF_MEMORY_UNKNOWN = 0,
  AMF_MEMORY_HOST = 1,
  AMF_MEMORY_DX11 = 4,
};

class AMFData : public AMFPropertyStorage {
 public:
  virtual AMF_DATA_TYPE GetDataType() = 0;
  virtual AMF_MEMORY_TYPE GetMemoryType() = 0;
  virtual void SetPts(amf_pts pts) = 0;
  virtual amf_pts GetPts() = 0;
  virtual void SetDuration(amf_pts duration) = 0;
  virtual amf_pts GetDuration() = 0;

 protected:
  ~AMFData() = default;
};
inline constexpr AMFGuid IID_AMFData = {0xa1159bf6, 0x9104, 0x4107, 0x8e, 0xaa, 0xc5, 0x3d, 0x5d, 0xba, 0xc5, 0x11};

// Bytes in host memory (an encoder's output, its "ExtraData").
class AMFBuffer : public AMFData {
 public:
  virtual amf_size GetSize() = 0;
  virtual void *GetNative() = 0;

 protected:
  ~AMFBuffer() = default;
};
// The identifier the engine asks a data object for to read it as bytes.
inline constexpr AMFGuid IID_AMFBuffer = {0xb04b7248, 0xb6f0, 0x4321, 0xb6, 0x91, 0xba, 0xa4, 0x74, 0x0f, 0x9f, 0xcb};

enum AMF_SURFACE_FORMAT : amf_int32 {
  AMF_SURFACE_UNKNOWN = 0,
  AMF_SURFACE_NV12 = 1,
  AMF_SURFACE_YV12 = 2,
  AMF_SURFACE_BGRA = 3,
  AMF_SURFACE_ARGB = 4,
  AMF_SURFACE_RGBA = 5,
  AMF_SURFACE_GRAY8 = 6,
  AMF_SURFACE_YUV420P = 7,
  AMF_SURFACE_U8V8 = 8,
  AMF_SURFACE_YUY2 = 9,
  AMF_SURFACE_P010 = 10,
  AMF_SURFACE_RGBA_F16 = 11,
  AMF_SURFACE_UYVY = 12,
};

// A picture; the engine's surfaces wrap Direct3D 11 textures.
class AMFSurface : public AMFData {
 public:
  virtual AMF_SURFACE_FORMAT GetFormat() = 0;
  virtual amf_int32 GetWidth() = 0;
  virtual amf_int32 GetHeight() = 0;

 protected:
  ~AMFSurface() = default;
};
inline constexpr AMFGuid IID_AMFSurface = {0x3075dbe3, 0x8718, 0x4cfa, 0x86, 0xfb, 0x21, 0x14, 0xc0, 0xa5, 0xa4, 0x51};

// Told when a surface is about to go away.
class AMFSurfaceObserver {
 public:
  virtual void OnSurfaceDataRelease(AMFSurface *surface) = 0;

 protected:
  ~AMFSurfaceObserver() = default;
};

}  // namespace amf
