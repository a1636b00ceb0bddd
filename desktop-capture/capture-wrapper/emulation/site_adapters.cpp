/*
 * Turns the engine's COM callbacks into calls of the handlers that the session passed to create.
 * Each callback runs its handler inside Guarded, so a C++ exception reaches the engine as an
 * HRESULT. Callbacks with a byte array also go through WithBytes, which holds the array locked
 * while the handler runs, so handlers must copy whatever they want to keep. The adapters do no
 * locking of their own between callbacks.
 */
#include "emulation/site_adapters.hpp"

#include <new>

#include "emulation/failure.hpp"

namespace zp::capture::emulation::implementation {
namespace {

// Lines the failures of the byte arrays' locks are known by.
constexpr unsigned kLineDataLock = 689;
constexpr unsigned kLineDataUnlock = 693;
constexpr unsigned kLineBytesLock = 706;
constexpr unsigned kLineBytesUnlock = 710;
constexpr unsigned kLinePointerLock = 738;
constexpr unsigned kLinePointerUnlock = 745;

// Runs `body`; whatever it throws becomes its HRESULT.
template <typename Body>
HRESULT Guarded(Body body) noexcept {
  // An exception must not cross a COM call. The conversion has to be made inside the catch block,
  // where the exception is still current.
  try {
    body();
    return S_OK;
  } catch (...) {
    return ResultOfCaughtException();
  }
}

// Runs `handler` with a byte array's bytes and element count, the array
// locked around the call. A null array gives (null, 0) when `optional`.
template <typename Handler>
void WithBytes(SAFEARRAY *array, bool optional, unsigned lock_line, unsigned unlock_line, Handler handler) {
  // A null array that is not optional goes on to SafeArrayAccessData, which rejects it, and the
  // handler is not called.
  if (array == nullptr && optional) {
    handler(nullptr, 0);
    return;
  }
  void *data = nullptr;
  Check(SafeArrayAccessData(array, &data), lock_line);
  // Unlocks when the handler throws; an array left locked could not be destroyed by its owner.
  auto unlock = wil::scope_exit([&] { SafeArrayUnaccessData(array); });
  // Elements stand for bytes, so 1500 elements give a length of 1500. An array of more than one
  // dimension gives 0.
  const std::uint64_t count = array->cDims == 1 ? array->rgsabound[0].cElements : 0;
  handler(static_cast<const std::uint8_t *>(data), count);
  // On the normal path the guard is dropped and the unlock made by hand, so that its result can be
  // checked and the array is not unlocked twice.
  unlock.release();
  Check(SafeArrayUnaccessData(array), unlock_line);
}

}  // namespace

CComPtr<SessionSite> SessionSite::create(std::shared_ptr<capture::Session> session, StartHandler start,
                                         StopHandler stop) {
  CComPtr<SessionSite> made;
  // If the allocation fails, the pointer stays null, which the session turns into E_OUTOFMEMORY.
  // Attach takes over the object's first reference without adding another.
  made.Attach(new (std::nothrow) SessionSite(std::move(session), std::move(start), std::move(stop)));
  return made;
}

HRESULT SessionSite::OnCaptureStarted(DesktopCapture::ISession *, DesktopCapture::ISessionContext *context) {
  // The context goes on to the multiplexer's InitializeSite; if that setup fails, the engine sees
  // it in this return value.
  return Guarded([&] { start_(context); });
}

HRESULT SessionSite::OnCaptureStopped(DesktopCapture::ISession *, DesktopCapture::ISessionContext *, LONG) {
  return Guarded([&] { stop_(); });
}

CComPtr<MultiplexerSite> MultiplexerSite::create(std::shared_ptr<capture::Session> session, DataHandler data,
                                                 PointerHandler pointer, AudioHandler audio, ErrorHandler error) {
  CComPtr<MultiplexerSite> made;
  made.Attach(new (std::nothrow) MultiplexerSite(std::move(session), std::move(data), std::move(pointer),
                                                 std::move(audio), std::move(error)));
  return made;
}

HRESULT MultiplexerSite::OnData(DesktopCapture::IMultiplexer *, SAFEARRAY *data,
                                DesktopCapture::MultiplexerSiteDataFlag flags, LONGLONG, LONGLONG, IUnknown *sample) {
  return Guarded([&] {
    // The engine's two time values are not used: the record gets its time from the performance
    // counter instead.
    WithBytes(data, false, kLineDataLock, kLineDataUnlock,
              [&](const std::uint8_t *bytes, std::uint64_t count) { data_(bytes, count, flags, sample); });
  });
}

HRESULT MultiplexerSite::OnBytes(DesktopCapture::IMultiplexer *, SAFEARRAY *data) {
  return Guarded([&] {
    WithBytes(data, false, kLineBytesLock, kLineBytesUnlock,
              [&](const std::uint8_t *bytes, std::uint64_t count) { audio_(bytes, count); });
  });
}

HRESULT MultiplexerSite::OnError(DesktopCapture::IMultiplexer *, IUnknown *error) {
  // Reported to the session's site; the session's state stays as it is.
  return Guarded([&] {
    if (error_) error_(error);
  });
}

HRESULT MultiplexerSite::OnPointer(DesktopCapture::IMultiplexer *, UINT32 output_width, UINT32 output_height,
                                   SAFEARRAY *png, UINT32 width, UINT32 height, std::int32_t hotspot_x,
                                   std::int32_t hotspot_y, VARIANT_BOOL visible, std::int32_t x, std::int32_t y) {
  return Guarded([&] {
    // A null image is allowed here: the record then has a null shape of length 0 but still brings
    // position and visibility.
    WithBytes(png, true, kLinePointerLock, kLinePointerUnlock, [&](const std::uint8_t *bytes, std::uint64_t count) {
      PointerRecord record;
      record.output_width = static_cast<std::int32_t>(output_width);
      record.output_height = static_cast<std::int32_t>(output_height);
      record.shape = bytes;
      record.shape_length = count;
      record.shape_width = static_cast<std::int32_t>(width);
      record.shape_height = static_cast<std::int32_t>(height);
      record.hot_x = hotspot_x;
      record.hot_y = hotspot_y;
      // VARIANT_TRUE is -1, so the test is against 0, not 1.
      record.visible = visible != 0;
      record.x = x;
      record.y = y;
      pointer_(record);
    });
  });
}

}  // namespace zp::capture::emulation::implementation
