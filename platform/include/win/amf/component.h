#pragma once
// Contexts, components and their capabilities in the AMD media framework
// (our own declarations; see core.h).
#include "win/amf/data.h"

namespace amf {

enum AMF_DX_VERSION : amf_int32 {
  AMF_DX9 = 90,
  AMF_DX11_0 = 110,
  AMF_DX11_1 = 111,
};

// What one side (input or output) of a component takes.
class AMFIOCaps : public AMFInterface {
 public:
  virtual amf_int32 GetNumOfFormats() const = 0;
  virtual AMF_RESULT GetFormatAt(amf_int32 index, AMF_SURFACE_FORMAT *format, amf_bool *native) const = 0;

 protected:
  ~AMFIOCaps() = default;
};

class AMFCaps : public AMFPropertyStorage {
 public:
  virtual AMF_RESULT GetInputCaps(AMFIOCaps **caps) = 0;
  virtual AMF_RESULT GetOutputCaps(AMFIOCaps **caps) = 0;

 protected:
  ~AMFCaps() = default;
};

// A device binding: surfaces and components are made on a context.
class AMFContext : public AMFPropertyStorage {
 public:
  virtual AMF_RESULT Terminate() = 0;
  // device: an ID3D11Device.
  virtual AMF_RESULT InitDX11(void *device, AMF_DX_VERSION version) = 0;
  virtual void *GetDX11Device(AMF_DX_VERSION version) = 0;
  // dx_surface: an ID3D11Texture2D of the context's device; the surface
  // holds a reference on it.
  virtual AMF_RESULT CreateSurfaceFromDX11Native(void *dx_surface, AMFSurface **surface,
                                                 AMFSurfaceObserver *observer) = 0;

 protected:
  ~AMFContext() = default;
};
inline constexpr AMFGuid IID_AMFContext = {0xa76a13f0, 0xd80e, 0x4fcc, 0xb5, 0x8f, 0x9e, 0x47, 0xea, 0x2b, 0xfa, 0xbf};

// A processing unit (an encoder): submit inputs, poll outputs.
class AMFComponent : public AMFPropertyStorage {
 public:
  virtual AMF_RESULT Init(AMF_SURFACE_FORMAT format, amf_int32 width, amf_int32 height) = 0;
  virtual AMF_RESULT ReInit(amf_int32 width, amf_int32 height) = 0;
  virtual AMF_RESULT Terminate() = 0;
  // After a drain the outputs run out with AMF_EOF.
  virtual AMF_RESULT Drain() = 0;
  virtual AMF_RESULT Flush() = 0;
  // AMF_INPUT_FULL: not taken, try again after collecting outputs.
  virtual AMF_RESULT SubmitInput(AMFData *data) = 0;
  // AMF_REPEAT: nothing ready yet; AMF_EOF: a drain has finished.
  virtual AMF_RESULT QueryOutput(AMFData **data) = 0;
  virtual AMFContext *GetContext() = 0;
  virtual AMF_RESULT GetCaps(AMFCaps **caps) = 0;

 protected:
  ~AMFComponent() = default;
};
inline constexpr AMFGuid IID_AMFComponent = {0x8b51e5e4, 0x455d, 0x4034, 0xa7, 0x46, 0xde, 0x1b, 0xed, 0xc3, 0xc4, 0x06};

}  // namespace amf
