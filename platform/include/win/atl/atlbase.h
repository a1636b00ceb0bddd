/*
 * Ties COM references, BSTRs, VARIANTs and Win32 critical sections to object lifetime, so that
 * early returns and exceptions still give them back. Failures take two routes: constructors and
 * assignments that cannot return a code throw CAtlException, while ordinary methods return an
 * HRESULT. The module object keeps a lock count and a list of termination functions, and registers
 * itself in a process-wide pointer while it lives. Raw out-parameter access on the wrappers
 * bypasses their bookkeeping, so a wrapper has to be empty before its address is handed to a
 * callee.
 */
#pragma once
// The ATL pieces our code is written against: smart pointers and wrappers,
// the HRESULT exception, critical-section wrappers and the module object.
// Our own implementations with ATL's names and behaviour where our code
// relies on it.
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "win/com/interfaces.h"
#include "win/kernel32/synch.h"

// ---- exceptions ----
class CAtlException {
 public:
  CAtlException(HRESULT hr = E_FAIL) : m_hr(hr) {}
  operator HRESULT() const { return m_hr; }
  HRESULT m_hr;
};
[[noreturn]] inline void AtlThrow(HRESULT hr) { throw CAtlException(hr); }
// Must run straight after the failing call, since another API call may overwrite the thread's last
// error. Error 5, for example, is thrown as 0x80070005.
[[noreturn]] inline void AtlThrowLastWin32() { AtlThrow(HRESULT_FROM_WIN32(GetLastError())); }

// ---- critical sections ----
class CComCriticalSection {
 public:
  // Only zeroes the structure; Init must succeed before Lock, Unlock or Term is used. There is no
  // destructor here, so the owner pairs Init with Term.
  CComCriticalSection() : m_sec{} {}
  HRESULT Init() {
    return InitializeCriticalSectionEx(&m_sec, 0, 0) ? S_OK : HRESULT_FROM_WIN32(GetLastError());
  }
  HRESULT Term() {
    DeleteCriticalSection(&m_sec);
    return S_OK;
  }
  HRESULT Lock() {
    // The owning thread may enter again; each Lock then needs its own Unlock on that thread.
    EnterCriticalSection(&m_sec);
    return S_OK;
  }
  HRESULT Unlock() {
    LeaveCriticalSection(&m_sec);
    return S_OK;
  }
  CRITICAL_SECTION m_sec;
};

// Initialised at construction; a failure throws CAtlException.
class CComAutoCriticalSection : public CComCriticalSection {
 public:
  CComAutoCriticalSection() {
    // Throwing here means the destructor does not run, so Term never deletes a section that was
    // not initialised.
    if (FAILED(Init())) AtlThrowLastWin32();
  }
  ~CComAutoCriticalSection() { Term(); }
  CComAutoCriticalSection(const CComAutoCriticalSection &) = delete;
  CComAutoCriticalSection &operator=(const CComAutoCriticalSection &) = delete;
};

// Holds a critical section for a scope.
template <typename Lockable>
class CComCritSecLock {
 public:
  // Keeps a reference, not a copy, so the section must outlive this object.
  explicit CComCritSecLock(Lockable &cs) : m_cs(cs) { m_cs.Lock(); }
  ~CComCritSecLock() { m_cs.Unlock(); }
  CComCritSecLock(const CComCritSecLock &) = delete;
  CComCritSecLock &operator=(const CComCritSecLock &) = delete;

 private:
  Lockable &m_cs;
};

// ---- the module ----
using _ATL_TERMFUNC = void (*)(DWORD_PTR argument);

// The process's module: the lock count of live objects, the module lock
// (m_csStaticDataInitAndTypeInfo) and the termination functions, run by
// Term() in reverse order of adding (as ATL does) when the module ends.
class CAtlModule {
 public:
  CAtlModule() {
    // The failure is recorded rather than thrown; AddTermFunc then refuses work and Term skips
    // deleting the section.
    if (FAILED(m_csStaticDataInitAndTypeInfo.Init())) m_bInitFailed = true;
  }
  virtual ~CAtlModule() { Term(); }
  CAtlModule(const CAtlModule &) = delete;
  CAtlModule &operator=(const CAtlModule &) = delete;

  virtual LONG Lock() { return InterlockedIncrement(&m_nLockCnt); }
  virtual LONG Unlock() { return InterlockedDecrement(&m_nLockCnt); }
  virtual LONG GetLockCount() { return m_nLockCnt; }

  HRESULT AddTermFunc(_ATL_TERMFUNC function, DWORD_PTR argument) {
    if (m_bInitFailed) return E_UNEXPECTED;
    CComCritSecLock<CComCriticalSection> lock(m_csStaticDataInitAndTypeInfo);
    // Turns the vector's exception into an HRESULT; the lock is released on either return.
    try {
      m_terms.push_back({function, argument});
    } catch (const std::bad_alloc &) {
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }

  void Term() {
    // Makes a second call harmless: after an explicit Term, the destructor's call does nothing.
    if (m_terminated) return;
    m_terminated = true;
    // Runs without taking the module lock. A function must not call AddTermFunc from here, because
    // growing the vector would invalidate the iterators.
    for (auto it = m_terms.rbegin(); it != m_terms.rend(); ++it) it->function(it->argument);
    m_terms.clear();
    if (!m_bInitFailed) m_csStaticDataInitAndTypeInfo.Term();
  }

  LONG m_nLockCnt = 0;
  CComCriticalSection m_csStaticDataInitAndTypeInfo;
  bool m_bInitFailed = false;

 private:
  struct TermFunc {
    _ATL_TERMFUNC function;
    DWORD_PTR argument;
  };
  std::vector<TermFunc> m_terms;
  bool m_terminated = false;
};

// The process's module object; set by CAtlModuleT's constructor.
inline CAtlModule *_pAtlModule = nullptr;

template <typename T>
class CAtlModuleT : public CAtlModule {
 public:
  CAtlModuleT() { _pAtlModule = this; }
  ~CAtlModuleT() override {
    // Leaves the pointer alone if a later module has replaced this one. The base destructor runs
    // afterwards, so termination functions started from there find the pointer already null.
    if (_pAtlModule == this) _pAtlModule = nullptr;
  }
};

inline HRESULT AtlModuleAddTermFunc(CAtlModule *module, _ATL_TERMFUNC function, DWORD_PTR argument) {
  // The null check lets callers pass _pAtlModule even when no module object exists.
  return module == nullptr ? E_INVALIDARG : module->AddTermFunc(function, argument);
}

// ---- smart pointers ----
template <typename T>
class CComPtr {
 public:
  CComPtr() = default;
  CComPtr(T *p) : p(p) {
    if (p) p->AddRef();
  }
  CComPtr(const CComPtr &other) : CComPtr(other.p) {}
  CComPtr(CComPtr &&other) noexcept : p(std::exchange(other.p, nullptr)) {}
  ~CComPtr() { Release(); }
  CComPtr &operator=(T *other) {
    // The new reference is added before the old one is dropped; otherwise assigning the pointer
    // already held could destroy the object when this was its last reference.
    if (other) other->AddRef();
    Release();
    p = other;
    return *this;
  }
  CComPtr &operator=(const CComPtr &other) { return *this = other.p; }
  CComPtr &operator=(CComPtr &&other) noexcept {
    if (this != std::addressof(other)) {
      Release();
      p = std::exchange(other.p, nullptr);
    }
    return *this;
  }
  operator T *() const { return p; }
  T *operator->() const { return p; }
  // The address for an out parameter: the pointer must be empty.
  T **operator&() { return &p; }
  bool operator!() const { return p == nullptr; }
  void Release() {
    // The member is emptied before the call, so code that re-enters this pointer during the
    // object's destruction sees null and cannot release twice.
    if (T *old = std::exchange(p, nullptr)) old->Release();
  }
  // Takes over the caller's reference without AddRef.
  void Attach(T *other) {
    Release();
    p = other;
  }
  T *Detach() { return std::exchange(p, nullptr); }
  HRESULT CopyTo(T **out) const {
    // An empty pointer is not an error: the caller gets null and S_OK.
    if (out == nullptr) return E_POINTER;
    *out = p;
    if (p) p->AddRef();
    return S_OK;
  }
  template <typename Q>
  HRESULT QueryInterface(Q **out) const {
    // Dereferences p, so the pointer must not be empty.
    return p->QueryInterface(uuid_of<Q>(), reinterpret_cast<void **>(out));
  }
  HRESULT CoCreateInstance(REFCLSID clsid, IUnknown *outer = nullptr, DWORD context = CLSCTX_ALL) {
    // Writes straight into p without releasing it, so the pointer must be empty beforehand or the
    // old reference is lost.
    return ::CoCreateInstance(clsid, outer, context, uuid_of<T>(), reinterpret_cast<void **>(&p));
  }
  bool IsEqualObject(IUnknown *other) const;

  T *p = nullptr;
};

template <typename T>
bool CComPtr<T>::IsEqualObject(IUnknown *other) const {
  if (p == nullptr || other == nullptr) return p == nullptr && other == nullptr;
  // One object may expose different addresses for its interfaces, but COM requires a query for
  // IUnknown to yield the same pointer each time, so only these are compared.
  CComPtr<IUnknown> a, b;
  p->QueryInterface(IID_IUnknown, reinterpret_cast<void **>(&a.p));
  other->QueryInterface(IID_IUnknown, reinterpret_cast<void **>(&b.p));
  return a.p == b.p;
}

// Queries for T when given another interface.
template <typename T>
class CComQIPtr : public CComPtr<T> {
 public:
  CComQIPtr() = default;
  // Already the right type, so a reference is added without a query. T cannot be IUnknown itself,
  // as this constructor and the next would then be identical.
  CComQIPtr(T *p) : CComPtr<T>(p) {}
  CComQIPtr(IUnknown *other) {
    // The result is not reported: if the interface is unsupported the pointer stays null, so
    // callers test for that.
    if (other) other->QueryInterface(uuid_of<T>(), reinterpret_cast<void **>(&this->p));
  }
  template <typename U>
  CComQIPtr(const CComPtr<U> &other) : CComQIPtr(static_cast<IUnknown *>(other.p)) {}
  CComQIPtr &operator=(IUnknown *other) {
    // The query finishes before Attach drops the old reference, so the source may be the object
    // currently held.
    CComQIPtr fresh(other);
    this->Attach(fresh.Detach());
    return *this;
  }
};

// ---- BSTR and VARIANT wrappers ----
class CComBSTR {
 public:
  CComBSTR() = default;
  CComBSTR(LPCOLESTR text) : m_str(SysAllocString(text)) {
    if (text != nullptr && m_str == nullptr) AtlThrow(E_OUTOFMEMORY);
  }
  CComBSTR(UINT length, LPCOLESTR text) : m_str(SysAllocStringLen(text, length)) {
    // No test of text is needed: SysAllocStringLen allocates even for a null text, so null can
    // only mean failure.
    if (m_str == nullptr) AtlThrow(E_OUTOFMEMORY);
  }
  CComBSTR(const CComBSTR &other) : m_str(other.Copy()) {
    if (other.m_str != nullptr && m_str == nullptr) AtlThrow(E_OUTOFMEMORY);
  }
  CComBSTR(CComBSTR &&other) noexcept : m_str(std::exchange(other.m_str, nullptr)) {}
  ~CComBSTR() { SysFreeString(m_str); }
  // The by-value parameter has already made any copy, so an allocation failure leaves this string
  // untouched; the swapped-out text is freed with the parameter.
  CComBSTR &operator=(CComBSTR other) noexcept {
    std::swap(m_str, other.m_str);
    return *this;
  }
  operator BSTR() const { return m_str; }
  BSTR *operator&() { return &m_str; }
  UINT Length() const { return SysStringLen(m_str); }
  // Copies by stored length, so embedded null characters survive; a null string stays null.
  BSTR Copy() const { return m_str == nullptr ? nullptr : SysAllocStringLen(m_str, SysStringLen(m_str)); }
  void Empty() {
    SysFreeString(m_str);
    m_str = nullptr;
  }
  void Attach(BSTR text) {
    SysFreeString(m_str);
    m_str = text;
  }
  BSTR Detach() { return std::exchange(m_str, nullptr); }

  BSTR m_str = nullptr;
};

class CComVariant : public VARIANT {
 public:
  CComVariant() { VariantInit(this); }
  CComVariant(const VARIANT &other) {
    // VariantCopy clears its destination first, so the type must be valid before the call or
    // garbage could be freed as a string or interface.
    VariantInit(this);
    if (FAILED(VariantCopy(this, &other))) AtlThrow(E_OUTOFMEMORY);
  }
  CComVariant(const CComVariant &other) : CComVariant(static_cast<const VARIANT &>(other)) {}
  CComVariant(LPCOLESTR text) {
    VariantInit(this);
    vt = VT_BSTR;
    bstrVal = SysAllocString(text);
    if (text != nullptr && bstrVal == nullptr) AtlThrow(E_OUTOFMEMORY);
  }
  CComVariant(bool value) {
    VariantInit(this);
    vt = VT_BOOL;
    // VARIANT_TRUE is -1, not 1, so the bool cannot be stored directly.
    boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
  }
  // The value goes into lVal whatever the type, so type must name a 32-bit kind sharing that
  // storage, such as VT_ERROR.
  CComVariant(LONG value, VARTYPE type = VT_I4) {
    VariantInit(this);
    vt = type;
    lVal = value;
  }
  CComVariant(ULONG value) {
    VariantInit(this);
    vt = VT_UI4;
    ulVal = value;
  }
  CComVariant(LONGLONG value) {
    VariantInit(this);
    vt = VT_I8;
    llVal = value;
  }
  CComVariant(ULONGLONG value) {
    VariantInit(this);
    vt = VT_UI8;
    ullVal = value;
  }
  CComVariant(IUnknown *value) {
    VariantInit(this);
    vt = VT_UNKNOWN;
    punkVal = value;
    if (value) value->AddRef();
  }
  ~CComVariant() { VariantClear(this); }
  CComVariant &operator=(const CComVariant &other) {
    if (this != &other && FAILED(VariantCopy(this, &other))) AtlThrow(E_OUTOFMEMORY);
    return *this;
  }
  HRESULT Clear() { return VariantClear(this); }
  HRESULT Copy(const VARIANT *source) { return VariantCopy(this, source); }
  HRESULT ChangeType(VARTYPE type, const VARIANT *source = nullptr) {
    // Without a source the conversion is done in place.
    return VariantChangeType(this, source ? source : this, 0, type);
  }
  HRESULT Detach(VARIANT *dest) {
    if (dest == nullptr) return E_POINTER;
    // dest must be an initialised VARIANT, because its old content is freed here.
    if (const HRESULT hr = VariantClear(dest); FAILED(hr)) return hr;
    *dest = *static_cast<VARIANT *>(this);
    // The bitwise copy moved ownership to dest; marking this one empty keeps the destructor from
    // freeing the same string or interface.
    vt = VT_EMPTY;
    return S_OK;
  }
};

// ---- error info ----
// Sets the thread's error info (description, interface, source as the class
// GUID's text) and returns hr, or DISP_E_EXCEPTION when hr is 0.
HRESULT AtlSetErrorInfo(REFCLSID clsid, LPCOLESTR description, DWORD help_context, LPCOLESTR help_file, REFIID iid,
                        HRESULT hr, HINSTANCE resource_instance);
