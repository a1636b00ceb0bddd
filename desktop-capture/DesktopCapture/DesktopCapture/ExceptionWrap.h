#pragma once
// A small automation object that carries an HRESULT and its description
// from one engine object to another (the multiplexer hands media-session
// failures on with it). Raise makes the description the calling thread's
// error information again.
#include "DesktopCapture/EngineGuids.h"
#include "DesktopCapture/ErrorInfo.h"
#include "win/atl/atlcom.h"

namespace DesktopCapture {

struct IExceptionWrap : IDispatch {
  static constexpr IID iid = IID_IExceptionWrap;
  virtual HRESULT get_Result(HRESULT *result) = 0;
  virtual HRESULT get_Description(BSTR *description) = 0;
  virtual HRESULT Raise() = 0;

 protected:
  ~IExceptionWrap() = default;
};

class CExceptionWrap : public CComObjectRootEx<CComMultiThreadModelNoCS>,
                       public IDispatchImpl<IExceptionWrap, &IID_IExceptionWrap>,
                       public IProvideClassInfo2Impl<&CLSID_ExceptionWrap, nullptr>,
                       public CSimpleSupportErrorInfoT<CExceptionWrap, IExceptionWrap> {
 public:
  // A new object (reference count 0, HRESULT 0, empty description); the
  // creator sets both fields and takes the first reference.
  static HRESULT CreateInstance(CComObject<CExceptionWrap> **out);

  HRESULT _InternalQueryInterface(REFIID iid, void **object) {
    return AtlQueryInterfaces<CExceptionWrap, IExceptionWrap, IDispatch, IProvideClassInfo, IProvideClassInfo2,
                              ISupportErrorInfo>(this, iid, object);
  }

  HRESULT get_Result(HRESULT *result) override;
  HRESULT get_Description(BSTR *description) override;
  HRESULT Raise() override;

  HRESULT hr = S_OK;
  CStringW description;

 protected:
  ~CExceptionWrap() = default;
};

}  // namespace DesktopCapture
