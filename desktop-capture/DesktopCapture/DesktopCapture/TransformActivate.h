#pragma once
// CTransformActivate: the pipeline's handle on the encoder it chose, an
// optional activation object and a class identifier, and the ways to get
// the encoder transform out of them.
#include <cstddef>

#include "win/atl/atlbase.h"
#include "win/mf/mfobjects.h"
#include "win/mf/mftransform.h"

namespace DesktopCapture {

class CTransformActivate {
 public:
  // The stored class identifier unless it is GUID_NULL, else the activate's
  // MFT_TRANSFORM_CLSID_Attribute, else GUID_NULL.
  GUID GetClassIdentifier() const;
  // Whether GetClassIdentifier equals one of the given identifiers.
  bool IsClassIdentifierAnyOf(std::size_t count, const GUID *identifiers) const;
  // The activate's object, falling back to creating the class; without an
  // activate, the class directly. False with the failing HRESULT when no
  // transform came out.
  bool ActivateTransform(CComPtr<IMFTransform> &transform, HRESULT &result);
  // Without an activate, makes the engine's own activate for the engine's
  // encoder classes that have one.
  void EnsureOwnActivate();

  CComPtr<IMFActivate> m_pActivate;
  GUID m_ClassIdentifier = GUID_NULL;
};

}  // namespace DesktopCapture
