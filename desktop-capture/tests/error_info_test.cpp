// The error machinery as a caller sees it: a test-only reporting COM class
// with full- and short-form methods, its descriptions read back with
// GetErrorInfo.
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "DesktopCapture/ErrorInfo.h"
#include "DesktopCapture/ExceptionWrap.h"
#include "DesktopCapture/Module.h"
#include "engine_fixture.h"
#include "sim/machine.h"

namespace {

using namespace DesktopCapture;

// Every method takes its reason for failing from its arguments, so one object can play both the
// called and the calling side of a nested call. The two forms differ only in which runner wraps
// the body, RunShortForm or RunFullForm, and that is what the tests compare.
struct ITestReporter : IUnknown {
  static constexpr IID iid = {0x5E1F0C2A, 0x0B7D, 0x4C4E, {0x9A, 0x61, 0x2F, 0x3D, 0x11, 0x40, 0x72, 0x0C}};
  // Short form: a null out argument.
  virtual HRESULT GetProperty(VARIANT *pvValue) = 0;
  // Full form: the same check.
  virtual HRESULT Start(VARIANT *pvValue) = 0;
  // Short form: fails inside two contexts (outer, inner) with `hr`.
  virtual HRESULT FailInContexts(HRESULT hr) = 0;
  // Full form: calls `inner->Start(nullptr)` inside a context and checks it.
  virtual HRESULT CallInner(ITestReporter *inner) = 0;
  // Short form: calls `inner->Start(nullptr)` without contexts.
  virtual HRESULT CallInnerShort(ITestReporter *inner) = 0;
  // Short form, succeeding.
  virtual HRESULT Succeed() = 0;

 protected:
  // Protected and non-virtual, so nobody can delete a reporter through the interface pointer; its
  // lifetime ends through Release alone.
  ~ITestReporter() = default;
};

class CTestReporter : public CComObjectRootEx<CComMultiThreadModelNoCS>,
                      public ITestReporter,
                      public CMfSupportErrorInfoT<CTestReporter, ITestReporter> {
 public:
  // ISupportErrorInfo has to be in this list next to the reporter's own interface, because a
  // caller asks for it with QueryInterface before it relies on the error information.
  HRESULT _InternalQueryInterface(REFIID iid, void **object) {
    return AtlQueryInterfaces<CTestReporter, ITestReporter, ISupportErrorInfo>(this, iid, object);
  }

  // The description is composed before the CError is built, while the contexts of the failing
  // method are still open. That is why they appear as "Context:" lines and not as history.
  [[noreturn]] static void Throw(HRESULT hr, const WCHAR *message, const CSourceReference *source) {
    throw CError(hr, ComposeErrorDescription(hr, message, source).GetString());
  }
  // Gives the check macros the two-argument function they call, and supplies Throw for the case
  // where a new description is needed. When the failed call already left error information, the
  // text expected of CallInner is that information, without a Reference line for the outer check.
  [[noreturn]] static void Fail(HRESULT hr, const CSourceReference &source) { FailCheck<CError>(hr, source, &Throw); }

  HRESULT GetProperty(VARIANT *pvValue) override {
    // Declared before the runner is called, so the scope outlives the lambda and each context
    // opened in it. The runner can still read the scope's history after the exception has unwound
    // those contexts.
    CErrorInfoScope scope;
    CSourceReference source("/src/Engine/Session.h", "CTestReporter::GetProperty");
    return RunShortForm(scope, [&] {
      // The line number is passed explicitly, so the expected text "Session.h(4564)" doesn't move
      // when this test is edited. A null pvValue leaves the lambda by exception with E_POINTER;
      // otherwise S_OK is returned.
      ZP_CHECK_POINTER_AT(Fail, source, pvValue, 4564);
      return S_OK;
    });
  }
  HRESULT Start(VARIANT *pvValue) override {
    CErrorInfoScope scope;
    CSourceReference source("/src/Engine/Session.h", "CTestReporter::Start");
    return RunFullForm<CError>(scope, [&] {
      // Still open when the check below throws, so the composed description ends in "Context:
      // starting". With a short form the same context would be reported as history.
      CSupportErrorInfoBase::CTextErrorContext context(u"starting");
      ZP_CHECK_POINTER_AT(Fail, source, pvValue, 4564);
      return S_OK;
    });
  }
  HRESULT FailInContexts(HRESULT hr) override {
    CErrorInfoScope scope;
    CSourceReference source("/src/Engine/Session.h", "CTestReporter::FailInContexts");
    return RunShortForm(scope, [&] {
      // Locals are destroyed in reverse order, so on a throw "inner context" closes first and
      // enters the history ahead of "outer context".
      CSupportErrorInfoBase::CTextErrorContext outer(u"outer context");
      CSupportErrorInfoBase::CTextErrorContext inner(u"inner context");
      ZP_CHECK_HR(Fail, source, hr);
      return S_OK;
    });
  }
  HRESULT CallInner(ITestReporter *inner) override {
    CErrorInfoScope scope;
    CSourceReference source("/src/Engine/Session.h", "CTestReporter::CallInner");
    return RunFullForm<CError>(scope, [&] {
      CSupportErrorInfoBase::CTextErrorContext context(u"calling inner");
      // The inner Start runs in a scope of its own on the same thread, returns E_POINTER and
      // leaves its description as the thread's error information. This check picks that up, so
      // nothing may touch the error information between the call and the check. The argument is
      // dereferenced directly and must not be null.
      ZP_CHECK_HR(Fail, source, inner->Start(nullptr));
      return S_OK;
    });
  }
  HRESULT CallInnerShort(ITestReporter *inner) override {
    CErrorInfoScope scope;
    CSourceReference source("/src/Engine/Session.h", "CTestReporter::CallInnerShort");
    return RunShortForm(scope, [&] {
      // Same failure as in CallInner, but with no context open and through the short form, which
      // doesn't hand a thrown error's description to the caller.
      ZP_CHECK_HR(Fail, source, inner->Start(nullptr));
      return S_OK;
    });
  }
  HRESULT Succeed() override {
    // The scope and the runner are the whole point here: the method does no work, yet calling it
    // must remove information left by an earlier failed method.
    CErrorInfoScope scope;
    return RunShortForm(scope, [&] { return S_OK; });
  }

 protected:
  ~CTestReporter() = default;
};

// In ATL, CreateInstance hands out an object with a reference count of zero, so the returned
// CComPtr takes the first reference and its release destroys the object. GetModule is called first
// only for its effect; the result is dropped.
CComPtr<ITestReporter> NewReporter() {
  GetModule();
  CComObject<CTestReporter> *object = nullptr;
  EXPECT_EQ(CComObject<CTestReporter>::CreateInstance(&object), S_OK);
  return CComPtr<ITestReporter>(object);
}

// The thread's error information as a caller reads it (and clears it).
std::optional<std::u16string> TakeDescription() {
  // GetErrorInfo moves the object out of the thread, so a second call without a new failure gives
  // nullopt. Tests rely on this to check several failures in a row without clearing in between.
  CComPtr<IErrorInfo> info;
  if (GetErrorInfo(0, &info) != S_OK) return std::nullopt;
  BSTR text = nullptr;
  info->GetDescription(&text);
  // A null BSTR becomes an empty string, which keeps "information without text" distinct from the
  // nullopt for "no information". The caller owns the BSTR, and SysFreeString accepts null.
  std::u16string description = text != nullptr ? text : u"";
  SysFreeString(text);
  return description;
}

// Starts with one empty line so that back() is valid from the first character. "a\nb" gives two
// lines, an empty text gives one empty line, and a trailing newline adds an empty last line that a
// comparison would notice.
std::vector<std::u16string> Lines(const std::u16string &text) {
  std::vector<std::u16string> lines(1);
  for (char16_t c : text) {
    if (c == u'\n') {
      lines.emplace_back();
    } else {
      lines.back() += c;
    }
  }
  return lines;
}

class ErrorInfoTest : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    // System messages end in a period and a line break. The expected descriptions read "Pointer
    // text (0x80004003)", so both endings must be stripped before the code is appended.
    sim::set_message_text("kernel32.dll", 0x80004003, "Pointer text.\r\n");
    sim::set_message_text("kernel32.dll", 0x80004005, "Failure text.\r\n");
  }
  void TearDown() override {
    // Drops whatever a test left unread, so it can't reach the next test on this thread. The
    // scopes in a test's body are gone by now, so a registry that still exists means a scope
    // failed to unregister.
    SetErrorInfo(0, nullptr);
    EXPECT_FALSE(CErrorInfoScope::RegistryExists());
    Engine::TearDown();
  }
};

// Ignores the source and throws only the code, which lets the macros be tested apart from how
// descriptions are composed.
[[noreturn]] void PlainFail(HRESULT hr, const CSourceReference &) { AtlThrow(hr); }

// S_OK stands for "nothing was thrown". Because CAtlException is the common base, errors of the
// derived classes are reduced to their code here as well.
HRESULT CodeOf(auto check) {
  try {
    check();
  } catch (const CAtlException &error) {
    return error.m_hr;
  }
  return S_OK;
}

TEST_F(ErrorInfoTest, CheckCodesCarryTheLine) {
  CSourceReference source("file.cpp", "C::M");
  // The code is 0xA7650000 with the line in its low 16 bits: 4635 is 0x121B, giving 0xA765121B,
  // and 2826 is 0x0B0A, giving 0xA7650B0A.
  EXPECT_EQ(static_cast<DWORD>(CodeOf([&] { ZP_CHECK_AT(PlainFail, source, 1 == 2, 4635); })), 0xA765121Bu);
  EXPECT_EQ(static_cast<DWORD>(CodeOf([&] { ZP_CHECK_AT(PlainFail, source, 1 == 2, 2826); })), 0xA7650B0Au);
  EXPECT_EQ(static_cast<DWORD>(CodeOf([&] { ZP_CHECK_AT(PlainFail, source, !source.file, 0x06D1); })), 0xA76506D1u);
  // The macro writes the line and the expression into the source object itself, so the same object
  // can be reused and holds the data of the last failed check.
  EXPECT_EQ(source.line, 0x06D1u);
  // Stringised twice: the expression keeps one more pair of quotes.
  EXPECT_STREQ(source.expression, "\"!source.file\"");
  // A failed HRESULT is passed on as it is; only a failed condition gets a code made from its
  // line.
  EXPECT_EQ(CodeOf([&] { ZP_CHECK_HR(PlainFail, source, E_ACCESSDENIED); }), E_ACCESSDENIED);
  EXPECT_STREQ(source.expression, "\"E_ACCESSDENIED\"");
  EXPECT_EQ(CodeOf([&] { ZP_CHECK(PlainFail, source, true); }), S_OK);
}

TEST_F(ErrorInfoTest, ThrownDescriptionNamesTheCheck) {
  CSourceReference source("/src/Engine/Session.h", "CSession::GetProperty");
  // Fills in by hand what a check macro would record, so that the formatting is tested without a
  // check. The quoting macro already adds the quotes that appear around pvValue in the last line.
  source.line = 4564;
  source.expression = ZP_ENGINE_QUOTE(pvValue);
  try {
    ThrowSessionError(E_POINTER, nullptr, &source);
  } catch (const CSessionError &error) {
    EXPECT_EQ(error.m_hr, E_POINTER);
    EXPECT_EQ(Lines(error.Description().str()),
              (std::vector<std::u16string>{u"Pointer text (0x80004003)",
                                           u"Reference: /src/Engine/Session.h(4564): CSession::GetProperty",
                                           u"Expression: \"pvValue\""}));
  }
}

TEST_F(ErrorInfoTest, FirstLineOfAThrownDescription) {
  struct Case {
    const WCHAR *message;
    HRESULT hr;
    std::u16string first;
  };
  // A message goes in front and the system text moves into parentheses. A null and an empty
  // message behave alike, and a code with no registered system text falls back to "Error" and the
  // number. With no source given, the first line is the entire description.
  const Case cases[] = {
      {u"Could not start", E_FAIL, u"Could not start (Failure text (0x80004005))"},
      {nullptr, E_FAIL, u"Failure text (0x80004005)"},
      {u"", E_FAIL, u"Failure text (0x80004005)"},
      {nullptr, static_cast<HRESULT>(0x80041234), u"Error 0x80041234"},
  };
  for (const Case &c : cases) {
    try {
      ThrowMultiplexerError(c.hr, c.message, nullptr);
    } catch (const CMultiplexerError &error) {
      EXPECT_EQ(error.Description().str(), c.first);
    }
  }
  // Each class catches its own error first; another class's is a CAtlException.
  EXPECT_THROW(ThrowDesktopCaptureError(E_POINTER, nullptr, nullptr), CDesktopCaptureError);
  try {
    ThrowDesktopCaptureError(E_POINTER, nullptr, nullptr);
  } catch (const CSessionError &) {
    ADD_FAILURE() << "caught as another class's error";
  } catch (const CAtlException &error) {
    EXPECT_EQ(error.m_hr, E_POINTER);
  }
}

TEST_F(ErrorInfoTest, OpenContextsAreAppendedInnermostFirst) {
  // Has to come before the contexts, since a context links to the scope it finds on its thread
  // when it is constructed.
  CErrorInfoScope scope;
  CSupportErrorInfoBase::CTextErrorContext outer(u"outer");
  // Opened without a text and given one afterwards: the text is read when the description is
  // composed, so a method can refine its context as it proceeds.
  CSupportErrorInfoBase::CTextErrorContext inner(nullptr);
  inner.SetText(u"inner");
  try {
    ThrowSessionError(E_FAIL, u"message", nullptr);
  } catch (const CSessionError &error) {
    EXPECT_EQ(error.Description().str(), u"message (Failure text (0x80004005))\nContext: inner\nContext: outer");
    // Copies share the description.
    const CSessionError copy = error;
    EXPECT_EQ(&copy.Description(), &error.Description());
  }
}

TEST_F(ErrorInfoTest, WithoutAScopeTheDescriptionHasNoContextLines) {
  // With no scope on the thread the context links to nothing. It stays usable, but its text can't
  // reach the description.
  CSupportErrorInfoBase::CTextErrorContext unlinked(u"nowhere");
  EXPECT_EQ(unlinked.scope, nullptr);
  try {
    ThrowSessionError(E_FAIL, nullptr, nullptr);
  } catch (const CSessionError &error) {
    EXPECT_EQ(error.Description().str(), u"Failure text (0x80004005)");
  }
}

TEST_F(ErrorInfoTest, ShortFormReportsNoDescriptionForAnUnwoundCheckWithoutContexts) {
  CComPtr<ITestReporter> reporter = NewReporter();
  // The code survives while the description composed for the thrown error does not: the short form
  // sets information only when unwound contexts left a history, and this method opens none.
  EXPECT_EQ(reporter->GetProperty(nullptr), E_POINTER);
  EXPECT_EQ(TakeDescription(), std::nullopt);
  VARIANT value;
  // Only the address is checked and the VARIANT is never read, so it can stay uninitialised.
  EXPECT_EQ(reporter->GetProperty(&value), S_OK);
}

TEST_F(ErrorInfoTest, FullFormHandsTheComposedDescriptionToTheCaller) {
  CComPtr<ITestReporter> reporter = NewReporter();
  EXPECT_EQ(reporter->Start(nullptr), E_POINTER);
  const auto description = TakeDescription();
  ASSERT_TRUE(description);
  EXPECT_EQ(Lines(*description),
            (std::vector<std::u16string>{u"Pointer text (0x80004003)",
                                         u"Reference: /src/Engine/Session.h(4564): CTestReporter::Start",
                                         u"Expression: \"pvValue\"", u"Context: starting"}));
}

TEST_F(ErrorInfoTest, ShortFormListsTheUnwoundContextsAsHistory) {
  CComPtr<ITestReporter> reporter = NewReporter();
  // By the time the runner handles the error both contexts are closed, so the text is built from
  // the code and the scope's history, without Reference and Expression lines.
  EXPECT_EQ(reporter->FailInContexts(E_FAIL), E_FAIL);
  EXPECT_EQ(TakeDescription(),
            u"Failure text (0x80004005)\nContext History: inner context\nContext History: outer context");
  // Without a system text the first line is the code.
  EXPECT_EQ(reporter->FailInContexts(static_cast<HRESULT>(0x80041234)), static_cast<HRESULT>(0x80041234));
  EXPECT_EQ(Lines(*TakeDescription())[0], u"Error 0x80041234");
}

TEST_F(ErrorInfoTest, OuterCheckTakesOverTheInnerDescriptionAndAddsItsContexts) {
  CComPtr<ITestReporter> outer = NewReporter();
  CComPtr<ITestReporter> inner = NewReporter();
  // Two scopes are nested on one thread during this call. Each contributes its own open context:
  // "starting" when the inner check throws, "calling inner" when the outer check takes the error
  // over.
  EXPECT_EQ(outer->CallInner(inner), E_POINTER);
  const auto description = TakeDescription();
  ASSERT_TRUE(description);
  // The inner method's lines, then only the outer's context: no Reference or
  // Expression of the outer check.
  EXPECT_EQ(Lines(*description),
            (std::vector<std::u16string>{u"Pointer text (0x80004003)",
                                         u"Reference: /src/Engine/Session.h(4564): CTestReporter::Start",
                                         u"Expression: \"pvValue\"", u"Context: starting",
                                         u"Context: calling inner"}));
}

TEST_F(ErrorInfoTest, ShortFormLeavesAnInnerCallsInformationForTheCaller) {
  CComPtr<ITestReporter> outer = NewReporter();
  CComPtr<ITestReporter> inner = NewReporter();
  // The outer check took the inner description over into its own error,
  // which the short form drops; no context closed, so nothing new is set.
  EXPECT_EQ(outer->CallInnerShort(inner), E_POINTER);
  EXPECT_EQ(TakeDescription(), std::nullopt);
}

TEST_F(ErrorInfoTest, AMethodNeverReportsStaleInformation) {
  CComPtr<ITestReporter> reporter = NewReporter();
  // The description is deliberately left unread, so the nullopt below shows that Succeed itself
  // cleared it.
  EXPECT_EQ(reporter->Start(nullptr), E_POINTER);
  EXPECT_EQ(reporter->Succeed(), S_OK);
  EXPECT_EQ(TakeDescription(), std::nullopt);

  // History of an old failure does not reach a new description: opening a
  // context empties it.
  CErrorInfoScope scope;
  { CSupportErrorInfoBase::CTextErrorContext old(u"old"); }
  // Closing a context moves its text into the history of its scope, whether or not an exception
  // caused the closing.
  EXPECT_EQ(scope.history, std::vector<CStringW>{CStringW(u"old")});
  CSupportErrorInfoBase::CTextErrorContext fresh(u"fresh");
  EXPECT_TRUE(scope.history.empty());
}

TEST_F(ErrorInfoTest, ReportingInterfaceSupportsErrorInfoForItsOwnInterfaceOnly) {
  CComPtr<ITestReporter> reporter = NewReporter();
  // The cast settles which base is converted, so the query starts from IUnknown as it would for a
  // client that knows nothing else about the object.
  CComQIPtr<ISupportErrorInfo> support(static_cast<IUnknown *>(reporter.p));
  ASSERT_TRUE(support);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(ITestReporter::iid), S_OK);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IUnknown::iid), S_FALSE);
}

TEST_F(ErrorInfoTest, NestedScopesOnOneThread) {
  EXPECT_EQ(CErrorInfoScope::FindCurrent(), nullptr);
  {
    CErrorInfoScope outer;
    EXPECT_EQ(CErrorInfoScope::FindCurrent(), &outer);
    {
      CErrorInfoScope inner;
      EXPECT_EQ(CErrorInfoScope::FindCurrent(), &inner);
      CSupportErrorInfoBase::CTextErrorContext context(u"inner's");
      EXPECT_EQ(context.scope, &inner);
      // The new context is chained to the innermost scope only; the outer scope's list stays
      // empty, so an inner method's contexts don't show up twice.
      EXPECT_EQ(outer.head, nullptr);
    }
    EXPECT_EQ(CErrorInfoScope::FindCurrent(), &outer);
  }
  // The registry lives only as long as some scope is registered; removing the last one frees it.
  EXPECT_FALSE(CErrorInfoScope::RegistryExists());
}

TEST_F(ErrorInfoTest, AnotherThreadsScopeIsNotCurrent) {
  // Two manual-reset events form the handshake: "opened" reports that the other thread's scope is
  // registered, "done" keeps that scope alive until the assertions have run.
  HANDLE opened = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread other([&] {
    CErrorInfoScope scope;
    SetEvent(opened);
    WaitForSingleObject(done, INFINITE);
  });
  ASSERT_EQ(WaitForSingleObject(opened, INFINITE), WAIT_OBJECT_0);
  // The count covers the scopes of all threads, while FindCurrent considers only those of the
  // calling thread, hence one registered scope and a null result.
  EXPECT_EQ(CErrorInfoScope::RegisteredCount(), 1u);
  EXPECT_EQ(CErrorInfoScope::FindCurrent(), nullptr);
  {
    // Found by its thread, whatever else is registered.
    CErrorInfoScope mine;
    EXPECT_EQ(CErrorInfoScope::FindCurrent(), &mine);
  }
  // Must precede join, because the other thread waits on this event without a timeout. After join
  // its scope is destroyed, which the registry check in TearDown depends on.
  SetEvent(done);
  other.join();
  CloseHandle(opened);
  CloseHandle(done);
}

TEST_F(ErrorInfoTest, AScopeWhoseRegistrationFailedRemovesNothing) {
  // Ten scopes fill the registry's first block of nodes; the eleventh needs
  // a new block, and that allocation fails.
  std::vector<std::optional<CErrorInfoScope>> scopes(11);
  // The vector has its full size from the start and emplace constructs in place, so no scope is
  // moved and the addresses compared below stay valid.
  for (int i = 0; i < 10; ++i) scopes[static_cast<std::size_t>(i)].emplace();
  // Set only after the ten scopes exist, so the failure hits the block that the eleventh asks for.
  sim::fail_call("CoTaskMemAlloc", ERROR_NOT_ENOUGH_MEMORY);
  scopes[10].emplace();
  EXPECT_EQ(CErrorInfoScope::RegisteredCount(), 10u);
  // A context opened in that call links to the thread's older scope.
  {
    CSupportErrorInfoBase::CTextErrorContext context(u"lost");
    EXPECT_EQ(context.scope, &*scopes[9]);
  }
  // Destroying the unregistered scope must not remove someone else's entry: ten remain, and the
  // newest of them is still current.
  scopes[10].reset();
  EXPECT_EQ(CErrorInfoScope::RegisteredCount(), 10u);
  EXPECT_EQ(CErrorInfoScope::FindCurrent(), &*scopes[9]);
  // Newest first, the order in which nested calls would end.
  for (int i = 9; i >= 0; --i) scopes[static_cast<std::size_t>(i)].reset();
  EXPECT_FALSE(CErrorInfoScope::RegistryExists());
  // Without a registry the first scope's allocation fails the same way.
  sim::fail_call("CoTaskMemAlloc", ERROR_NOT_ENOUGH_MEMORY);
  {
    CErrorInfoScope unregistered;
    EXPECT_FALSE(CErrorInfoScope::RegistryExists());
    EXPECT_EQ(CErrorInfoScope::FindCurrent(), nullptr);
  }
}

TEST_F(ErrorInfoTest, SetErrorInfoFromResult) {
  // Each result is followed by TakeDescription, which empties the thread's information, so the
  // three cases don't influence one another.
  EXPECT_EQ(SetErrorInfoFromResult(E_FAIL, nullptr), E_FAIL);
  EXPECT_EQ(TakeDescription(), u"Failure text (0x80004005)");
  EXPECT_EQ(SetErrorInfoFromResult(static_cast<HRESULT>(0x80041234), u""), static_cast<HRESULT>(0x80041234));
  EXPECT_EQ(TakeDescription(), u"Error 0x80041234");
  // A success code can't report an error, so it is replaced by DISP_E_EXCEPTION while the text is
  // kept as given.
  EXPECT_EQ(SetErrorInfoFromResult(S_OK, u"text"), DISP_E_EXCEPTION);
  EXPECT_EQ(TakeDescription(), u"text");
}

TEST_F(ErrorInfoTest, ExceptionWrapCarriesAResultAndItsDescription) {
  EXPECT_EQ(CExceptionWrap::CreateInstance(nullptr), E_POINTER);
  CComObject<CExceptionWrap> *object = nullptr;
  ASSERT_EQ(CExceptionWrap::CreateInstance(&object), S_OK);
  // Takes the first reference. The raw pointer is kept to set the fields directly and is valid
  // only as long as this reference is held.
  CComPtr<IExceptionWrap> wrap(object);
  // Preset to a failure, so reading S_OK afterwards proves that get_Result wrote the value.
  HRESULT hr = E_FAIL;
  EXPECT_EQ(wrap->get_Result(&hr), S_OK);
  EXPECT_EQ(hr, S_OK);
  BSTR text = nullptr;
  EXPECT_EQ(wrap->get_Description(&text), S_OK);
  // An empty description comes back as an allocated BSTR of length 0 and not as null, and the
  // caller frees it like any other.
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(SysStringLen(text), 0u);
  SysFreeString(text);
  // HRESULT 0: Raise returns it unchanged.
  EXPECT_EQ(wrap->Raise(), S_OK);
  // Discards anything the first Raise may have set, so the text read at the end can come only from
  // the second one.
  SetErrorInfo(0, nullptr);

  object->hr = static_cast<HRESULT>(0xC00D36B4);
  object->description = CStringW(u"session failed");
  EXPECT_EQ(wrap->get_Description(&text), S_OK);
  EXPECT_EQ(std::u16string(text), u"session failed");
  SysFreeString(text);
  EXPECT_EQ(wrap->get_Description(nullptr), E_POINTER);
  EXPECT_EQ(wrap->get_Result(nullptr), E_POINTER);
  // Raise returns the stored code and at the same time publishes the stored description as the
  // thread's error information.
  EXPECT_EQ(wrap->Raise(), static_cast<HRESULT>(0xC00D36B4));
  EXPECT_EQ(TakeDescription(), u"session failed");

  CComQIPtr<ISupportErrorInfo> support(static_cast<IUnknown *>(wrap.p));
  ASSERT_TRUE(support);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IExceptionWrap), S_OK);
  // The object does implement IDispatch, as the query below shows, but announces error information
  // only for its own interface.
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IDispatch::iid), S_FALSE);
  CComQIPtr<IDispatch> dispatch(static_cast<IUnknown *>(wrap.p));
  EXPECT_TRUE(dispatch);
  CComQIPtr<IProvideClassInfo2> info(static_cast<IUnknown *>(wrap.p));
  EXPECT_TRUE(info);
}

}  // namespace
