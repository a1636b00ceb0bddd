#pragma once
// CTransformActivate: the pipeline's handle on the video encoder it is about
// to run. Discovery gives an activation object, a class identifier or both;
// the record turns them into an IMFTransform (activation first, the class
// factory as the fallback), and names the class for the pipeline's choices.
// Also the display names of the encoder classes the engine knows, and the
// instantiation that falls back from NVIDIA's own H.264 transform to the
// engine's NVENC transform.
#include <cstddef>
#include <initializer_list>

#include "DesktopCapture/ErrorInfo.h"
#include "win/atl/atlbase.h"
#include "win/atl/atlstr.h"
#include "win/mf/mfobjects.h"
#include "win/mf/mftransform.h"

namespace DesktopCapture {

class CTransformActivate {
 public:
  CTransformActivate() = default;
  CTransformActivate(IMFActivate *activate, const GUID &class_identifier)
      : m_pActivate(activate), m_ClassIdentifier(class_identifier) {}

  // The stored class identifier unless it is GUID_NULL, else the activation
  // object's MFT_TRANSFORM_CLSID_Attribute, else GUID_NULL.
  GUID GetClassIdentifier() const;
  bool IsClassIdentifierAnyOf(std::size_t count, const GUID *identifiers) const;
  bool IsClassIdentifierAnyOf(std::initializer_list<GUID> identifiers) const {
    return IsClassIdentifierAnyOf(identifiers.size(), identifiers.begin());
  }
  // With an activation object: ActivateObject, and when that fails and a
  // class identifier is stored, CoCreateInstance of it. Without one:
  // CoCreateInstance directly. False when no transform resulted; `result` is
  // then ActivateObject's failure (CoCreateInstance's without an activation
  // object). True leaves `result` S_OK.
  bool ActivateTransform(CComPtr<IMFTransform> &transform, HRESULT &result) const;
  // Gives the engine's own transforms an activation object when none is
  // held. Only the NVENC H.264 transform has one in this engine; the others
  // are left to the class factory.
  void EnsureOwnActivate();

  CComPtr<IMFActivate> m_pActivate;
  GUID m_ClassIdentifier = GUID_NULL;
};

// The display name of an encoder class ("CLSID_NvidiaH264Encoder"), or the
// GUID in registry form for a class the table lacks.
CStringW GetEncoderClassName(const GUID &class_identifier);

// A failed check of the multiplexer's pipeline construction: the description
// a failing call left on the thread, else the multiplexer's composed one
// ("Multiplexer", the line, the function and the quoted expression, with the
// message when given).
[[noreturn]] void FailMultiplexerCheck(HRESULT hr, unsigned line, const char *function, const char *expression,
                                       const WCHAR *message = nullptr);

// Obtains the encoder the record names (ActivateTransform). When NVIDIA's
// H.264 transform cannot be made, the record switches to the engine's NVENC
// transform and tries that. Failures are raised as the multiplexer's errors
// from `function`'s checks: REGDB_E_CLASSNOTREG or E_UNEXPECTED of the
// fallback with the text that points at the display set-up, any other
// failure through the "nActivateResult" check. On return the record's
// class identifier names the encoder that runs.
CComPtr<IMFTransform> InstantiateEncoder(CTransformActivate &activate, const char *function);

}  // namespace DesktopCapture
