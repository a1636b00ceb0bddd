#pragma once
// How failures inside the engine become HRESULTs with readable COM error
// descriptions. Inside, failures travel as exceptions: CAtlException for a
// plain HRESULT, CErrorT<Traits> (one type per reporting class) for a
// composed description. Each COM method of a reporting class opens a
// CErrorInfoScope; CTextErrorContext objects say what the method was doing;
// at the method's boundary the exception becomes the HRESULT plus error
// information (the full or the short form, below).
//
// Engine failure codes are 0xA765xxxx: the low word is the source line of the
// failed check (E_UNNAMED), so codes are unique per source file.
#include <memory>
#include <new>
#include <vector>

#include "win/atl/atlbase.h"
#include "win/atl/atlcom.h"
#include "win/atl/atlstr.h"

namespace DesktopCapture {

inline constexpr DWORD kEngineFailureBase = 0xA7650000;
constexpr HRESULT EngineFailure(unsigned line) { return static_cast<HRESULT>(kEngineFailureBase | (line & 0xFFFF)); }

// The record a checked method keeps of the check it is making. Texts are
// static; the expression is stringised twice, so it keeps one more pair of
// double quotes (and escapes inner quotes and backslashes).
struct CSourceReference {
  CSourceReference(const char *file, const char *function) : file(file), function(function) {}
  const char *file;
  unsigned line = 0;
  const char *function;
  const char *expression = nullptr;
};

class CErrorInfoScope;

class CSupportErrorInfoBase {
 public:
  // One entry of a scope's stack of what the method is doing.
  class CErrorContext {
   public:
    virtual CStringW GetText() const = 0;
    CErrorContext *next = nullptr;
    CErrorInfoScope *scope = nullptr;

   protected:
    CErrorContext() = default;
    ~CErrorContext() = default;
    CErrorContext(const CErrorContext &) = delete;
    CErrorContext &operator=(const CErrorContext &) = delete;
    // Links the context on the current scope of the thread, if there is one.
    void Push();
    // Unlinks it, leaving its text in the scope's history.
    void Pop();
  };

  class CTextErrorContext final : public CErrorContext {
   public:
    explicit CTextErrorContext(const WCHAR *text);
    ~CTextErrorContext();
    void SetText(const WCHAR *text);
    CStringW GetText() const override { return m_text; }

   private:
    CStringW m_text;
  };

  // The exception a reporting class throws: the HRESULT and a description
  // to which the open contexts of the thread were appended. Copies share
  // the description.
  template <typename Traits>
  class CErrorT : public CAtlException {
   public:
    CErrorT(HRESULT hr, const WCHAR *text);
    const CStringW &Description() const { return *m_description; }

   private:
    std::shared_ptr<CStringW> m_description;
  };
};

// The error information of one COM method call.
class CErrorInfoScope {
 public:
  CErrorInfoScope();
  ~CErrorInfoScope();
  CErrorInfoScope(const CErrorInfoScope &) = delete;
  CErrorInfoScope &operator=(const CErrorInfoScope &) = delete;

  // The calling thread's most recently registered scope, or null.
  static CErrorInfoScope *FindCurrent();
  // Appends one "Context: " line per open context of the scope, innermost
  // first; nothing for a null scope.
  static void AppendContextText(CStringW &description, CErrorInfoScope *scope);
  // The system text of the result and one "Context History: " line per
  // context the failure unwound.
  static CStringW FormatDescription(CErrorInfoScope *scope, HRESULT hr);
  // The short form's end: on a failure with history, the scope's
  // description becomes the thread's error information. Returns hr.
  static HRESULT ReportResult(HRESULT hr, CErrorInfoScope *scope);

  // For tests: whether the registry of scopes exists, and how many scopes
  // are registered in it.
  static bool RegistryExists();
  static std::size_t RegisteredCount();

  DWORD thread_id;
  CSupportErrorInfoBase::CErrorContext *head = nullptr;
  std::vector<CStringW> history;

 private:
  bool m_registered = false;
};

template <typename Traits>
CSupportErrorInfoBase::CErrorT<Traits>::CErrorT(HRESULT hr, const WCHAR *text)
    : CAtlException(hr), m_description(std::make_shared<CStringW>(text)) {
  CErrorInfoScope::AppendContextText(*m_description, CErrorInfoScope::FindCurrent());
}

// The traits that select a reporting class's own CErrorT; apart from the
// class template so that the error types of classes declared elsewhere can
// be named here.
template <typename CClass, typename IInterface>
struct CMfReportErrorTraits {};

// ISupportErrorInfo for exactly one interface.
template <typename CClass, typename IInterface>
class CSimpleSupportErrorInfoT : public ISupportErrorInfoImpl<&IInterface::iid>, public CSupportErrorInfoBase {
 protected:
  ~CSimpleSupportErrorInfoT() = default;
};

template <typename CClass, typename IInterface>
class CMfSupportErrorInfoT : public CSimpleSupportErrorInfoT<CClass, IInterface> {
 public:
  using CMfReportErrorTraits = DesktopCapture::CMfReportErrorTraits<CClass, IInterface>;
  using CError = CSupportErrorInfoBase::CErrorT<CMfReportErrorTraits>;

 protected:
  ~CMfSupportErrorInfoT() = default;
};

// The reporting classes whose errors the throw functions raise; their
// classes belong to the capture sources and the multiplexer.
class CSession;
class CMultiplexer;
class CDesktopCapture;
struct ISession;
struct IMultiplexer;
struct IDesktopCapture;
using CSessionError = CSupportErrorInfoBase::CErrorT<CMfReportErrorTraits<CSession, ISession>>;
using CMultiplexerError = CSupportErrorInfoBase::CErrorT<CMfReportErrorTraits<CMultiplexer, IMultiplexer>>;
using CDesktopCaptureError = CSupportErrorInfoBase::CErrorT<CMfReportErrorTraits<CDesktopCapture, IDesktopCapture>>;

// The description a throw function composes: the message (or the result
// text), the result text in parentheses after a message, then the
// "Reference:" and "Expression:" lines of the source record.
CStringW ComposeErrorDescription(HRESULT hr, const WCHAR *message, const CSourceReference *source);

[[noreturn]] void ThrowSessionError(HRESULT hr, const WCHAR *message, const CSourceReference *source);
[[noreturn]] void ThrowMultiplexerError(HRESULT hr, const WCHAR *message, const CSourceReference *source);
[[noreturn]] void ThrowDesktopCaptureError(HRESULT hr, const WCHAR *message, const CSourceReference *source);

// The result text (else the trimmed system message; else the fallback
// format with the HRESULT, when given).
CStringW FormatResultText(HRESULT hr, const WCHAR *fallback_format);
// The description of an error-information object; false for null or empty.
bool GetErrorInfoDescription(IErrorInfo *info, CStringW &description);
// Takes the thread's error information and reads its description.
bool GetThreadErrorDescription(CStringW &description);
// Makes the text (or the result's text when it is empty) the thread's error
// information; returns hr (DISP_E_EXCEPTION for 0).
HRESULT SetErrorInfoFromResult(HRESULT hr, const WCHAR *text);

// A failed check of a reporting class: a description left on the thread by
// a failed inner call is taken over (with this thread's contexts added);
// otherwise the class's throw function composes one from the source record.
template <typename Error>
[[noreturn]] void FailCheck(HRESULT hr, const CSourceReference &source,
                            void (*throw_error)(HRESULT, const WCHAR *, const CSourceReference *)) {
  if (CStringW description; GetThreadErrorDescription(description)) throw Error(hr, description.GetString());
  throw_error(hr, nullptr, &source);
  __builtin_unreachable();
}

// Check sites. `fail` is a [[noreturn]] function (HRESULT, const
// CSourceReference &) of the class; `source` the method's record. The
// record's line is the check's line, and a condition without a code of its
// own fails with that line's engine code; the _AT forms take the line (and
// so the code) explicitly, for checks whose codes are fixed.
#define ZP_ENGINE_STRINGISE(x) #x
#define ZP_ENGINE_QUOTE(x) ZP_ENGINE_STRINGISE(#x)

#define ZP_CHECK_POINTER(fail, source, pointer)                        \
  do {                                                                 \
    (source).line = __LINE__;                                          \
    (source).expression = ZP_ENGINE_QUOTE(pointer);                    \
    if ((pointer) == nullptr) fail(E_POINTER, (source));               \
  } while (0)

#define ZP_CHECK_POINTER_AT(fail, source, pointer, at_line)            \
  do {                                                                 \
    (source).line = (at_line);                                         \
    (source).expression = ZP_ENGINE_QUOTE(pointer);                    \
    if ((pointer) == nullptr) fail(E_POINTER, (source));               \
  } while (0)

#define ZP_CHECK_HR(fail, source, call)                                \
  do {                                                                 \
    (source).line = __LINE__;                                          \
    (source).expression = ZP_ENGINE_QUOTE(call);                       \
    if (const HRESULT zp_check_hr = (call); FAILED(zp_check_hr))       \
      fail(zp_check_hr, (source));                                     \
  } while (0)

#define ZP_CHECK(fail, source, condition)                              \
  do {                                                                 \
    (source).line = __LINE__;                                          \
    (source).expression = ZP_ENGINE_QUOTE(condition);                  \
    if (!(condition)) fail(::DesktopCapture::EngineFailure(__LINE__), (source)); \
  } while (0)

#define ZP_CHECK_AT(fail, source, condition, at_line)                  \
  do {                                                                 \
    (source).line = (at_line);                                         \
    (source).expression = ZP_ENGINE_QUOTE(condition);                  \
    if (!(condition)) fail(::DesktopCapture::EngineFailure(at_line), (source)); \
  } while (0)

#define ZP_CHECK_CODE(fail, source, condition, code)                   \
  do {                                                                 \
    (source).line = __LINE__;                                          \
    (source).expression = ZP_ENGINE_QUOTE(condition);                  \
    if (!(condition)) fail((code), (source));                          \
  } while (0)

// A failure raised without a condition.
#define ZP_FAIL_UNNAMED(fail, source)                                  \
  do {                                                                 \
    (source).line = __LINE__;                                          \
    (source).expression = ZP_ENGINE_QUOTE(E_UNNAMED);                  \
    fail(::DesktopCapture::EngineFailure(__LINE__), (source));         \
  } while (0)

}  // namespace DesktopCapture

namespace DesktopCapture {

// The boundary of a COM method of a reporting class: `scope` is the method's
// scope (opened before anything else), `body` the method's work returning
// its success code. The full form hands the class's own composed error
// (Error) to the caller as error information; the short form keeps only the
// HRESULT of any failure and reports the contexts the failure unwound.
template <typename Error, typename Body>
HRESULT RunFullForm(CErrorInfoScope &scope, Body &&body) {
  try {
    return body();
  } catch (const Error &error) {
    return SetErrorInfoFromResult(error.m_hr, error.Description().GetString());
  } catch (const CAtlException &error) {
    return CErrorInfoScope::ReportResult(error.m_hr, &scope);
  } catch (const std::bad_alloc &) {
    return CErrorInfoScope::ReportResult(E_OUTOFMEMORY, &scope);
  }
}

template <typename Body>
HRESULT RunShortForm(CErrorInfoScope &scope, Body &&body) {
  try {
    return body();
  } catch (const CAtlException &error) {
    return CErrorInfoScope::ReportResult(error.m_hr, &scope);
  } catch (const std::bad_alloc &) {
    return CErrorInfoScope::ReportResult(E_OUTOFMEMORY, &scope);
  }
}

}  // namespace DesktopCapture
