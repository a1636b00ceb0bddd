#pragma once
// The bridge's COM adapters for the engine's callbacks to a bridge session:
// the engine session's site (start and end of capture) and the
// multiplexer's site (encoded data, audio bytes, pipeline errors, pointer
// shapes). Each holds its bridge session and runs its handlers on the
// engine thread that calls it; a handler's failure is returned as its
// HRESULT, never thrown.
#include <cstdint>
#include <functional>
#include <memory>

#include "DesktopCapture/MultiplexerSite.h"
#include "DesktopCapture/Session.h"
#include "capture/session.hpp"
#include "win/com/implements.h"

namespace zp::capture::emulation::implementation {

class SessionSite final
    : public implements<SessionSite, DesktopCapture::ISessionSite, DesktopCapture::ISessionSiteEx> {
 public:
  using StartHandler = std::function<void(DesktopCapture::ISessionContext *context)>;
  using StopHandler = std::function<void()>;

  // Null when memory is short.
  static CComPtr<SessionSite> create(std::shared_ptr<capture::Session> session, StartHandler start,
                                     StopHandler stop);

  // The same behaviour on both interfaces.
  HRESULT OnCaptureStarted(DesktopCapture::ISession *session, DesktopCapture::ISessionContext *context) override;
  HRESULT OnCaptureStopped(DesktopCapture::ISession *session, DesktopCapture::ISessionContext *context,
                           LONG reserved) override;
  HRESULT OnDuplicationRestarted(DesktopCapture::ISession *, DesktopCapture::ISessionContext *, HRESULT) override {
    return S_OK;
  }
  // Frames and pointer items go to the multiplexer's own site.
  HRESULT Reserved5() override { return S_OK; }
  HRESULT Reserved6() override { return S_OK; }

 private:
  SessionSite(std::shared_ptr<capture::Session> session, StartHandler start, StopHandler stop)
      : session_(std::move(session)), start_(std::move(start)), stop_(std::move(stop)) {}

  std::shared_ptr<capture::Session> session_;
  StartHandler start_;
  StopHandler stop_;
};

class MultiplexerSite final : public implements<MultiplexerSite, DesktopCapture::IMultiplexerSite> {
 public:
  // The bytes belong to the multiplexer and are valid only during the call.
  using DataHandler =
      std::function<void(const std::uint8_t *data, std::uint64_t length, ULONG flags, IUnknown *sample)>;
  using PointerHandler = std::function<void(const PointerRecord &record)>;
  using AudioHandler = std::function<void(const std::uint8_t *data, std::uint64_t length)>;
  // The multiplexer's error object (an IExceptionWrap).
  using ErrorHandler = std::function<void(IUnknown *error)>;

  // Null when memory is short.
  static CComPtr<MultiplexerSite> create(std::shared_ptr<capture::Session> session, DataHandler data,
                                         PointerHandler pointer, AudioHandler audio, ErrorHandler error);

  HRESULT OnData(DesktopCapture::IMultiplexer *multiplexer, SAFEARRAY *data, DesktopCapture::MultiplexerSiteDataFlag flags,
                 LONGLONG time1, LONGLONG time2, IUnknown *sample) override;
  HRESULT OnBytes(DesktopCapture::IMultiplexer *multiplexer, SAFEARRAY *data) override;
  HRESULT OnError(DesktopCapture::IMultiplexer *multiplexer, IUnknown *error) override;
  HRESULT OnPointer(DesktopCapture::IMultiplexer *multiplexer, UINT32 output_width, UINT32 output_height,
                    SAFEARRAY *png, UINT32 width, UINT32 height, std::int32_t hotspot_x, std::int32_t hotspot_y,
                    VARIANT_BOOL visible, std::int32_t x, std::int32_t y) override;

 private:
  MultiplexerSite(std::shared_ptr<capture::Session> session, DataHandler data, PointerHandler pointer,
                  AudioHandler audio, ErrorHandler error)
      : session_(std::move(session)),
        data_(std::move(data)),
        pointer_(std::move(pointer)),
        audio_(std::move(audio)),
        error_(std::move(error)) {}

  std::shared_ptr<capture::Session> session_;
  DataHandler data_;
  PointerHandler pointer_;
  AudioHandler audio_;
  ErrorHandler error_;
};

}  // namespace zp::capture::emulation::implementation
