/*
 * FactoryOver gives the session under test its makers of engine objects, and each object made
 * keeps a reference to one shared Engine, which must therefore outlive them all. A call that a
 * test cares about goes through Engine::Call, which logs it and answers with the result scripted
 * for its name; the other engine methods mostly answer E_NOTIMPL and leave no trace. Root makes
 * the capture session, whose Start calls the site given to put_Site, and from there the
 * multiplexer is set up, so the calls on both objects land in one log in the order they happened.
 */
#pragma once
// A scripted engine for bridge-session tests: a root that makes a fake
// capture session, a fake multiplexer and a fake extended site. Every call
// is written to one log as text; any call can be made to fail by its name.
// The fake capture session runs the site's start of capture inside Start
// (or later, on request) and its end inside Stop, as the capture thread
// would.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DesktopCapture/IDesktopCapture.h"
#include "DesktopCapture/IMultiplexer.h"
#include "DesktopCapture/Session.h"
#include "emulation/session.hpp"
#include "emulation/text.hpp"
#include "win/com/implements.h"

namespace fakes {

using namespace DesktopCapture;

// The mutex guards only the log and the failures. The other plain fields are read and written
// without it, so a test should set them while no capture thread is running.
struct Engine {
  std::mutex lock;
  std::vector<std::string> log;
  // The key is the second argument of Call, which can differ from the logged text: "SetResolution
  // 1280x720" is logged, but it is the key "SetResolution" that makes it fail.
  std::map<std::string, HRESULT> failures;  // call name -> result
  // The capture session calls its site's start inside Start; when false,
  // the test calls CaptureStarted itself.
  bool capture_on_start = true;
  // The start and end of capture run on a thread of the capture session's
  // own, as the engine's capture thread does: Start returns without waiting
  // for the site, Stop ends the thread and joins it.
  bool capture_thread = false;
  // ProcessMaskWindows: the windows the mask shows, and how many more the
  // engine finds on each call (a desktop that keeps growing).
  std::uint32_t windows = 0;
  // Added after each call has taken its count: 65 windows growing by 1000 are found as 65, then
  // 1065, then 2065.
  std::uint32_t windows_growth = 0;
  // Counts the root and the frame site as well as the sessions and multiplexers, so it is 1, not
  // 0, while only the root is held.
  std::atomic<int> live{0};
  std::atomic<int> sessions_made{0};
  // Kept as a bare pointer without a reference, so it serves for comparing identity and must not
  // be called through.
  IUnknown *created_for = nullptr;  // the input CreateSession was given
  // The newest capture session and multiplexer while they live.
  class CaptureSession *capture_session = nullptr;
  // Set by the constructor and cleared by the destructor, so a test can tell from null that the
  // object is gone.
  class Multiplexer *multiplexer = nullptr;
  // These three are bare pointers too, and they are written even when the call that brought them
  // is scripted to fail.
  IUnknown *initialized_audio = nullptr;
  IUnknown *encoder = nullptr;
  IUnknown *variant = nullptr;

  // The entry is logged before the failure is looked up, so a refused call shows in the log as
  // well. With failures {"Stop", E_ACCESSDENIED}, Call("Stop") appends "Stop" and returns
  // 0x80070005.
  HRESULT Call(const std::string &entry, const std::string &name) {
    std::lock_guard guard(lock);
    log.push_back(entry);
    const auto found = failures.find(name);
    return found == failures.end() ? S_OK : found->second;
  }
  HRESULT Call(const std::string &name) { return Call(name, name); }
  // Takes the lock, so the script can be changed while a capture thread is inside Call; assigning
  // the map directly is fit only when no other thread is calling.
  void SetFailures(std::map<std::string, HRESULT> made) {
    std::lock_guard guard(lock);
    failures = std::move(made);
  }
  // Empties the log as it returns it, so each check sees only the calls made since the one before.
  std::vector<std::string> Take() {
    std::lock_guard guard(lock);
    return std::exchange(log, {});
  }
};

// A null BSTR stands for an empty string, and the length comes from SysStringLen rather than from
// a terminator.
inline std::string Text(BSTR text) {
  return text == nullptr ? std::string() : zp::capture::emulation::to_utf8(text, SysStringLen(text));
}

inline std::string ValueText(const VARIANT &value) {
  char made[64];
  switch (value.vt) {
    case VT_I4: return std::to_string(value.lVal);
    // The %g form drops trailing zeros, so a float of 1.5 is logged as 1.5 and not as 1.500000.
    case VT_R4: std::snprintf(made, sizeof made, "%g", static_cast<double>(value.fltVal)); return made;
    case VT_BSTR: return "\"" + Text(value.bstrVal) + "\"";
    default: return "vt " + std::to_string(value.vt);
  }
}

// Counts itself in the engine's live objects.
class Counted {
 public:
  // Counting in the constructor and destructor ties the number to the object's real lifetime, so a
  // leaked COM reference shows up as a count that does not fall.
  explicit Counted(Engine &engine) : engine_(engine) { ++engine_.live; }
  ~Counted() { --engine_.live; }

 protected:
  Engine &engine_;
};

// The four IDispatch methods must be overridden in each class that implements a dispatch
// interface; the macro is undefined after the last of them.
#define FAKE_DISPATCH                                                                                  \
  HRESULT GetTypeInfoCount(UINT *) override { return E_NOTIMPL; }                                      \
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo **) override { return E_NOTIMPL; }                         \
  HRESULT GetIDsOfNames(REFIID, LPOLESTR *, UINT, LCID, DISPID *) override { return E_NOTIMPL; }       \
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS *, VARIANT *, EXCEPINFO *, UINT *) override { \
    return E_NOTIMPL;                                                                                  \
  }

class CaptureSession : public implements<CaptureSession, ISession, ISessionEx, ISessionProperties1>, Counted {
 public:
  explicit CaptureSession(Engine &engine) : Counted(engine) { engine_.capture_session = this; }
  // The thread must end first: it uses this object's members, and destroying a std::thread that is
  // still joinable terminates the process.
  ~CaptureSession() override {
    EndThread();
    // An older session may die after a newer one was made, and must not clear the pointer to the
    // newer one.
    if (engine_.capture_session == this) engine_.capture_session = nullptr;
  }
  FAKE_DISPATCH

  // ISession
  HRESULT get_Site(ISessionSite **) override { return E_NOTIMPL; }
  // A scripted failure leaves the former site in place; after a first put_Site that failed, Start
  // would find no site to call.
  HRESULT put_Site(ISessionSite *site) override {
    const HRESULT hr = engine_.Call("put_Site");
    if (SUCCEEDED(hr)) site_ = site;
    return hr;
  }
  // Whatever the site answers to OnCaptureStarted is dropped, so Start returns S_OK even when the
  // site's own work failed. The session under test has to notice such a failure by itself.
  HRESULT Start() override {
    const HRESULT hr = engine_.Call("Start");
    if (FAILED(hr)) return hr;
    running_ = true;
    if (engine_.capture_thread) {
      // Reset before the thread is made: EndThread leaves the flag true, and a second run would
      // otherwise end at once.
      stopping_ = false;
      // The setting is copied into the lambda, so the thread does not read an engine field that
      // the test may change meanwhile.
      thread_ = std::thread([this, start = engine_.capture_on_start] {
        if (start && site_) site_->OnCaptureStarted(this, nullptr);
        std::unique_lock guard(thread_lock_);
        // The predicate covers a stop that was asked for before the wait began, as well as
        // spurious wakeups.
        stop_.wait(guard, [&] { return stopping_; });
        // Unlocked before calling out, so the site runs without this object's mutex held.
        guard.unlock();
        if (site_) site_->OnCaptureStopped(this, nullptr, 0);
      });
    } else if (engine_.capture_on_start && site_) {
      site_->OnCaptureStarted(this, nullptr);
    }
    return S_OK;
  }
  // A scripted failure returns before anything is ended, so the capture still counts as running
  // and a later Stop can end it.
  HRESULT Stop() override {
    const HRESULT hr = engine_.Call("Stop");
    if (FAILED(hr)) return hr;
    if (thread_.joinable()) {
      // The thread itself reports the end to the site, and the join waits for that report, so it
      // has been delivered by the time Stop returns.
      EndThread();
      running_ = false;
    } else if (std::exchange(running_, false) && site_) {
      // Reached only when a capture was running, since the exchange clears the flag: a second Stop
      // is logged but sends the site no second end.
      site_->OnCaptureStopped(this, nullptr, 0);
    }
    return S_OK;
  }
  HRESULT get_PerformanceData(BSTR *) override { return E_NOTIMPL; }
  HRESULT SetResolution(LONG width, LONG height) override {
    return engine_.Call("SetResolution " + std::to_string(width) + "x" + std::to_string(height), "SetResolution");
  }
  HRESULT ResetResolution() override { return E_NOTIMPL; }
  HRESULT SetProperty(BSTR name, VARIANT value) override {
    return engine_.Call("session " + Text(name) + "=" + ValueText(value), "session SetProperty");
  }
  HRESULT get_SiteEx(ISessionSiteEx **) override { return E_NOTIMPL; }
  // The extended site is logged but not kept, so it receives no calls from this fake.
  HRESULT put_SiteEx(ISessionSiteEx *) override { return engine_.Call("put_SiteEx"); }
  HRESULT GetProperty(BSTR, VARIANT *) override { return E_NOTIMPL; }
  HRESULT get_Properties(ISessionProperties1 **properties) override {
    const HRESULT hr = engine_.Call("get_Properties");
    if (FAILED(hr)) return hr;
    *properties = this;
    // The session is its own properties object, and a COM out pointer belongs to the caller;
    // without this reference the caller's Release would drop one too many.
    AddRef();
    return S_OK;
  }
  HRESULT TakeSnapshot(ISessionSnapshot **) override { return E_NOTIMPL; }

  // ISessionEx
  HRESULT EnableProcessMask(BOOL enable) override {
    return engine_.Call("EnableProcessMask " + std::to_string(enable), "EnableProcessMask");
  }
  HRESULT ClearProcessMaskProcesses() override { return E_NOTIMPL; }
  // The ids are read as unsigned 32-bit values and joined by commas, so {4, 5} is logged as
  // "[4,5]" and an empty array as "[]".
  HRESULT SetProcessMaskProcesses(SAFEARRAY *processes) override {
    std::string ids;
    void *data = nullptr;
    SafeArrayAccessData(processes, &data);
    for (ULONG i = 0; i < processes->rgsabound[0].cElements; ++i) {
      if (i != 0) ids += ',';
      ids += std::to_string(static_cast<const std::uint32_t *>(data)[i]);
    }
    SafeArrayUnaccessData(processes);
    // Takes the array on every path, as the engine's session does.
    SafeArrayDestroy(processes);
    // Comes after the array is destroyed, so a scripted failure consumes the array just as success
    // does.
    return engine_.Call("SetProcessMaskProcesses [" + ids + "]", "SetProcessMaskProcesses");
  }
  HRESULT RefreshProcessMask() override { return engine_.Call("RefreshProcessMask"); }
  HRESULT HitTest(LONG, LONG, BOOL *) override { return E_NOTIMPL; }
  // The count carries the buffer's capacity in and the number found out, and the log shows the
  // capacity the caller offered. With 100 windows, a capacity of 64 is answered with too small and
  // 100; a capacity of 128 is then filled with 1000 to 1099.
  HRESULT ProcessMaskWindows(UINT32 *windows, UINT32 *count) override {
    const HRESULT hr =
        engine_.Call("ProcessMaskWindows " + std::to_string(*count), "ProcessMaskWindows");
    if (FAILED(hr)) return hr;
    const std::uint32_t found = engine_.windows;
    // Grows after the count was taken, so the number told to the caller can already be too low on
    // its next try.
    engine_.windows += engine_.windows_growth;
    if (*count < found) {
      *count = found;
      return static_cast<HRESULT>(0x8007007A);
    }
    for (std::uint32_t i = 0; i < found; ++i) windows[i] = 1000 + i;
    *count = found;
    return S_OK;
  }
  HRESULT GetProduce(ISessionProduce **) override { return E_NOTIMPL; }
  HRESULT SetProduce(ISessionProduce *produce) override {
    return engine_.Call(produce == nullptr ? "session SetProduce none" : "session SetProduce", "session SetProduce");
  }

  // ISessionProperties1
  HRESULT put_FrameRate(LONG value) override { return engine_.Call("FrameRate " + std::to_string(value), "FrameRate"); }
  HRESULT put_FramePoolCapacity(LONG) override { return E_NOTIMPL; }
  HRESULT put_ResolutionMismatchMode(LONG) override { return E_NOTIMPL; }
  HRESULT put_SingleDeviceMode(LONG) override { return E_NOTIMPL; }
  HRESULT put_PointerMode(LONG value) override {
    return engine_.Call("PointerMode " + std::to_string(value), "PointerMode");
  }
  HRESULT put_TexturePoolCapacity(LONG) override { return E_NOTIMPL; }
  HRESULT put_FrameOverlayMode(LONG) override { return E_NOTIMPL; }
  HRESULT put_KeyValueMode(LONG) override { return E_NOTIMPL; }

  // What the capture thread does when it has started.
  HRESULT CaptureStarted() { return site_->OnCaptureStarted(this, nullptr); }

 private:
  // Does nothing without a running thread, so both Stop and the destructor can call it, in either
  // order.
  void EndThread() {
    if (!thread_.joinable()) return;
    {
      // Setting the flag under the mutex closes the gap between the thread's check of it and its
      // going to sleep, in which the notification would be lost.
      std::lock_guard guard(thread_lock_);
      stopping_ = true;
    }
    stop_.notify_all();
    thread_.join();
  }

  bool running_ = false;
  CComPtr<ISessionSite> site_;
  std::thread thread_;
  std::mutex thread_lock_;
  std::condition_variable stop_;
  bool stopping_ = false;
};

// Records its settings and produces no output of its own; a test sends errors, data and pointers
// by calling the public site member.
class Multiplexer : public implements<Multiplexer, IMultiplexer, IMultiplexerEx, IMultiplexerProperties>, Counted {
 public:
  explicit Multiplexer(Engine &engine) : Counted(engine) { engine_.multiplexer = this; }
  ~Multiplexer() override {
    if (engine_.multiplexer == this) engine_.multiplexer = nullptr;
  }
  FAKE_DISPATCH

  CComPtr<IMultiplexerSite> site;  // as InitializeSite gave it

  // IMultiplexer
  HRESULT deprecated_InitializeFile(BSTR) override { return E_NOTIMPL; }
  // The site and the audio input are kept even on a scripted failure. Both log texts share the one
  // failure name "InitializeSite".
  HRESULT InitializeSite(ISessionContext *, IUnknown *audio, IMultiplexerSite *site) override {
    const HRESULT hr = engine_.Call(audio == nullptr ? "InitializeSite" : "InitializeSite with audio", "InitializeSite");
    engine_.initialized_audio = audio;
    this->site = site;
    return hr;
  }
  // The failure name includes the property, so a single setting can be refused; the capture
  // session's SetProperty has one name for all properties.
  HRESULT SetProperty(BSTR name, VARIANT value) override {
    return engine_.Call(Text(name) + "=" + ValueText(value), "SetProperty " + Text(name));
  }
  HRESULT BeginWrite() override { return engine_.Call("BeginWrite"); }
  HRESULT EndWrite() override { return engine_.Call("EndWrite"); }
  HRESULT get_Available(VARIANT_BOOL *) override { return E_NOTIMPL; }
  HRESULT WriteFrame(IUnknown *) override { return E_NOTIMPL; }
  HRESULT get_Encoder(BSTR *) override { return E_NOTIMPL; }
  HRESULT put_Encoder(BSTR) override { return E_NOTIMPL; }
  HRESULT GetProperty(BSTR, VARIANT *) override { return E_NOTIMPL; }
  HRESULT ProbeCrossDeviceTextureTransform(IUnknown *, BSTR, VARIANT_BOOL *) override { return E_NOTIMPL; }
  HRESULT get_Properties(IMultiplexerProperties **properties) override {
    const HRESULT hr = engine_.Call("multiplexer get_Properties");
    if (FAILED(hr)) return hr;
    *properties = this;
    AddRef();
    return S_OK;
  }
  HRESULT GetKeyValueData(SAFEARRAY **) override { return E_NOTIMPL; }
  HRESULT put_VideoInputEncoder(IVideoInputEncoder *encoder) override {
    // The pointer is kept for comparison only and no reference is taken; null is logged as
    // "encoder none".
    engine_.encoder = reinterpret_cast<IUnknown *>(encoder);
    return engine_.Call(encoder == nullptr ? "encoder none" : "encoder", "put_VideoInputEncoder");
  }
  HRESULT RestartStream() override { return engine_.Call("RestartStream"); }
  HRESULT ForceKeyFrame() override { return engine_.Call("ForceKeyFrame"); }
  HRESULT put_VideoInputEncoderCodecDataVariant(IVideoInputEncoderCodecDataVariant *variant) override {
    engine_.variant = reinterpret_cast<IUnknown *>(variant);
    return engine_.Call(variant == nullptr ? "variant none" : "variant", "put_VideoInputEncoderCodecDataVariant");
  }
  HRESULT Terminate() override { return E_NOTIMPL; }

  // IMultiplexerEx
  HRESULT GetProduce(IMultiplexerProduce **) override { return E_NOTIMPL; }
  HRESULT SetProduce(IMultiplexerProduce *produce) override {
    return engine_.Call(produce == nullptr ? "multiplexer SetProduce none" : "multiplexer SetProduce",
                        "multiplexer SetProduce");
  }

  // IMultiplexerProperties
  HRESULT put_ScaleWidth(LONG) override { return E_NOTIMPL; }
  HRESULT put_ScaleHeight(LONG) override { return E_NOTIMPL; }
  HRESULT put_Nv12ConversionMode(LONG) override { return E_NOTIMPL; }
  HRESULT put_SoftwareEncoderMode(LONG) override { return E_NOTIMPL; }
  HRESULT put_TextureDeviceTransformMode(LONG) override { return E_NOTIMPL; }
  HRESULT put_CrossDeviceTextureTransformCopyMode(LONG) override { return E_NOTIMPL; }
  HRESULT put_AudioMode(BSTR value) override { return engine_.Call("AudioMode=\"" + Text(value) + "\"", "AudioMode"); }
  HRESULT put_AudioSinkAdjustmentTime(LONG) override { return E_NOTIMPL; }
  HRESULT put_KeyValueSeiMessageMode(LONG value) override {
    return engine_.Call("KeyValueSeiMessageMode=" + std::to_string(value), "KeyValueSeiMessageMode");
  }
  HRESULT put_KeyValueStreamMode(LONG) override { return E_NOTIMPL; }
  HRESULT put_FrameRateTransformTimerMode(LONG value) override {
    return engine_.Call("FrameRateTransformTimerMode=" + std::to_string(value), "FrameRateTransformTimerMode");
  }
};

// The multiplexer's frame site stands in for CMultiplexerSessionSiteEx.
class FrameSite : public implements<FrameSite, ISessionSiteEx>, Counted {
 public:
  // Its methods log nothing, but it counts as a live object, so a session that fails to release it
  // is still noticed.
  explicit FrameSite(Engine &engine) : Counted(engine) {}
  HRESULT OnCaptureStarted(ISession *, ISessionContext *) override { return S_OK; }
  HRESULT OnCaptureStopped(ISession *, ISessionContext *, LONG) override { return S_OK; }
  HRESULT Reserved5() override { return S_OK; }
  HRESULT Reserved6() override { return S_OK; }
  HRESULT OnDuplicationRestarted(ISession *, ISessionContext *, HRESULT) override { return S_OK; }
};

class Root : public implements<Root, IDesktopCapture>, Counted {
 public:
  explicit Root(Engine &engine) : Counted(engine) {}
  FAKE_DISPATCH
  HRESULT get_VideoInputs(IVideoInputs **) override { return E_NOTIMPL; }
  HRESULT get_AudioInputs(IAudioInputs **) override { return E_NOTIMPL; }
  // A scripted failure comes before the count and the out pointer are touched, so sessions_made
  // holds only sessions that were really made.
  HRESULT CreateSession(IUnknown *input, ISession **session) override {
    const HRESULT hr = engine_.Call("CreateSession");
    if (FAILED(hr)) return hr;
    engine_.created_for = input;
    ++engine_.sessions_made;
    *session = new CaptureSession(engine_);
    return S_OK;
  }
  HRESULT get_Encoders(VARIANT *) override { return E_NOTIMPL; }
  HRESULT SetHostEnvironment(BSTR, LONG_PTR, BSTR) override { return E_NOTIMPL; }
  HRESULT GetVersionInformation(VARIANT *) override { return E_NOTIMPL; }
  HRESULT Reserved() override { return E_NOTIMPL; }
  HRESULT get_MediaFoundationAvailable(VARIANT_BOOL *) override { return E_NOTIMPL; }
  HRESULT CreateInstanceFromLibrary(VARIANT, IDesktopCapture **, VARIANT_BOOL *) override { return E_NOTIMPL; }
};

#undef FAKE_DISPATCH

// The makers capture the engine by reference and may run at each start, so it must outlive the
// factory and whatever holds a copy of it.
inline zp::capture::emulation::EngineFactory FactoryOver(Engine &engine) {
  zp::capture::emulation::EngineFactory factory;
  factory.root = [&engine] {
    CComPtr<IDesktopCapture> root;
    // Attach takes the pointer over without adding a reference, so it relies on a new object being
    // born with one; plain assignment would leave that one unreleased.
    root.Attach(new Root(engine));
    return root;
  };
  factory.multiplexer = [&engine] {
    CComPtr<IMultiplexer> multiplexer;
    multiplexer.Attach(new Multiplexer(engine));
    return multiplexer;
  };
  factory.multiplexer_session_site = [&engine](IMultiplexer *) {
    CComPtr<ISessionSiteEx> site;
    site.Attach(new FrameSite(engine));
    return site;
  };
  return factory;
}

}  // namespace fakes
