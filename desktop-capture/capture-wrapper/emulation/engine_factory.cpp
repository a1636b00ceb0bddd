/*
 * Wires the bridge's factory to the engine: its callables hand out the shared root, a new
 * multiplexer and a new session site tied to a given multiplexer, while create_session forwards to
 * the emulation's own Session. Filling the factory creates no engine object; that happens when a
 * callable runs, and a failed creation then leaves as an exception.
 */
#include "DesktopCapture/Multiplexer.h"
#include "DesktopCapture/MultiplexerOutput.h"
#include "emulation/failure.hpp"
#include "emulation/instance.hpp"
#include "emulation/session.hpp"

namespace zp::capture::emulation {

EngineFactory EngineFactory::engine() {
  EngineFactory made;
  made.root = [] { return desktop_capture_instance(); };
  made.multiplexer = [] {
    CComPtr<DesktopCapture::IMultiplexer> multiplexer;
    Check(DesktopCapture::CMultiplexer::CreateInstance(nullptr, DesktopCapture::IMultiplexer::iid,
                                                       reinterpret_cast<void **>(&multiplexer)),
          1010);
    return multiplexer;
  };
  made.multiplexer_session_site = [](DesktopCapture::IMultiplexer *multiplexer) {
    CComObject<DesktopCapture::CMultiplexerSessionSiteEx> *object = nullptr;
    Check(DesktopCapture::CMultiplexerSessionSiteEx::CreateInstance(&object), 1171);
    // CreateInstance hands back an object with a count of zero; this pointer takes the first
    // reference, so a later throw frees it.
    CComPtr<DesktopCapture::IMultiplexerSessionSiteEx> site(object);
    site->put_Multiplexer(multiplexer);  // a refusal leaves a site that forwards nothing
    CComPtr<DesktopCapture::ISessionSiteEx> extended;
    Check(site->QueryInterface(DesktopCapture::ISessionSiteEx::iid, reinterpret_cast<void **>(&extended)), 1171);
    return extended;
  };
  return made;
}

}  // namespace zp::capture::emulation

namespace zp::capture {

std::shared_ptr<Session> create_session(std::shared_ptr<SessionSite> site) {
  return emulation::Session::create(std::move(site));
}

}  // namespace zp::capture
