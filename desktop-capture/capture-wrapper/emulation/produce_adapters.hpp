#pragma once
// The bridge's COM adapters through which the engine pulls the host
// application's frames (the session's producer) and audio (the
// multiplexer's producer) from a session host. Each serialises its calls
// with its own mutex and keeps the engine's receiver only between Start
// and Stop; failures are returned as HRESULTs.
#include <memory>
#include <mutex>

#include "DesktopCapture/IMultiplexer.h"
#include "DesktopCapture/Session.h"
#include "host/session_host.hpp"
#include "win/com/implements.h"

namespace zp::capture::emulation::implementation {

class SessionProduce final : public implements<SessionProduce, DesktopCapture::ISessionProduce> {
 public:
  // Null when memory is short.
  static CComPtr<SessionProduce> create(std::shared_ptr<host::SessionHost> host);

  HRESULT Start(IUnknown *device, DesktopCapture::ISessionProduceSite *site) override;
  // Hands the host's frame once the slot `due` away has come, nothing when
  // `stop` is signalled first.
  HRESULT Next(HANDLE stop, ULONG due) override;
  HRESULT Stop() override;

 private:
  explicit SessionProduce(std::shared_ptr<host::SessionHost> host) : host_(std::move(host)) {}

  std::shared_ptr<host::SessionHost> host_;
  std::mutex mutex_;
  CComPtr<DesktopCapture::ISessionProduceSite> site_;
};

class MultiplexerProduce final : public implements<MultiplexerProduce, DesktopCapture::IMultiplexerProduce> {
 public:
  // Null when memory is short.
  static CComPtr<MultiplexerProduce> create(std::shared_ptr<host::SessionHost> host);

  // The host's audio goes to `sink` until Stop: its format with every
  // announcement, its bytes as they are submitted.
  HRESULT Start(DesktopCapture::IMultiplexerProduceAudioSink *sink) override;
  HRESULT Stop() override;

 private:
  explicit MultiplexerProduce(std::shared_ptr<host::SessionHost> host) : host_(std::move(host)) {}

  std::shared_ptr<host::SessionHost> host_;
  std::mutex mutex_;
  CComPtr<DesktopCapture::IMultiplexerProduceAudioSink> sink_;
};

}  // namespace zp::capture::emulation::implementation
