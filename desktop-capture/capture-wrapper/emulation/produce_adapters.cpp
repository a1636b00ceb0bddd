#include "emulation/produce_adapters.hpp"

#include <cstdint>
#include <new>
#include <optional>

#include "emulation/failure.hpp"
#include "win/kernel32/synch.h"

namespace zp::capture::emulation::implementation {
namespace {

constexpr LONGLONG kUnitsPerMillisecond = 10'000;

// Waits until the loop's next frame slot is due; false when the run stops
// first. A frame handed earlier would count for the slot already served and
// be dropped after its copy, and the host texture handed at the slot holds
// every frame submitted before it. The time left (100-ns units) comes as a
// signed value in 32 bits. When the stop event cannot be waited on, the
// slot's time is slept out all the same: answered at once, the loop would
// ask again at once, round and round.
bool WaitForSlot(HANDLE stop, ULONG due) {
  const LONG left = static_cast<LONG>(due);
  if (left <= 0) return true;
  // Rounded up: early is dropped, late by less than a slot is not.
  const auto milliseconds = static_cast<DWORD>((left + kUnitsPerMillisecond - 1) / kUnitsPerMillisecond);
  switch (WaitForSingleObject(stop, milliseconds)) {
    case WAIT_OBJECT_0: return false;
    case WAIT_TIMEOUT: return true;
    default:
      Sleep(milliseconds);
      return true;
  }
}

template <typename Body>
HRESULT Guarded(Body body) noexcept {
  try {
    body();
    return S_OK;
  } catch (...) {
    return ResultOfCaughtException();
  }
}

}  // namespace

CComPtr<SessionProduce> SessionProduce::create(std::shared_ptr<host::SessionHost> host) {
  CComPtr<SessionProduce> made;
  made.Attach(new (std::nothrow) SessionProduce(std::move(host)));
  return made;
}

HRESULT SessionProduce::Start(IUnknown *device, DesktopCapture::ISessionProduceSite *site) {
  return Guarded([&] {
    if (device == nullptr || site == nullptr) Fail(E_INVALIDARG, 488);
    auto wrapped = std::make_shared<host::windows::Device>();
    Check(device->QueryInterface(ID3D11Device::iid, reinterpret_cast<void **>(&wrapped->device)), 488);
    std::lock_guard lock(mutex_);
    site_ = site;
    std::optional<host::windows::BufferFormat> format;
    host_->start(std::move(wrapped), [&](const host::windows::BufferFormat &given) { format = given; });
    Check(site_->AttachDevice(device), 484);
    if (format) Check(site_->SetTextureFormat(&format->desc), 486);
  });
}

HRESULT SessionProduce::Next(HANDLE stop, ULONG due) {
  return Guarded([&] {
    if (!WaitForSlot(stop, due)) return;
    std::lock_guard lock(mutex_);
    // Nothing to hand a frame to before Start or after Stop.
    if (!site_) Fail(E_UNEXPECTED, 508);
    std::optional<host::windows::Buffer> buffer;
    host_->next(0, 0, [&](host::windows::Buffer given) { buffer = std::move(given); });
    if (buffer) Check(site_->SubmitTexture(buffer->texture), 506);
  });
}

HRESULT SessionProduce::Stop() {
  return Guarded([&] {
    std::lock_guard lock(mutex_);
    host_->stop();
    site_.Release();
  });
}

CComPtr<MultiplexerProduce> MultiplexerProduce::create(std::shared_ptr<host::SessionHost> host) {
  CComPtr<MultiplexerProduce> made;
  made.Attach(new (std::nothrow) MultiplexerProduce(std::move(host)));
  return made;
}

HRESULT MultiplexerProduce::Start(DesktopCapture::IMultiplexerProduceAudioSink *sink) {
  return Guarded([&] {
    if (sink == nullptr) Fail(E_INVALIDARG, 561);
    std::lock_guard lock(mutex_);
    sink_ = sink;
    // The callbacks hold the sink for as long as the host keeps them. They
    // run on the host's submitting thread: the sink's answer goes back as it
    // is, never as a throw.
    CComPtr<DesktopCapture::IMultiplexerProduceAudioSink> held(sink);
    host_->audio_start(
        [held](const host::windows::AudioBufferFormat &format) { return held->SetFormat(&format.format); },
        [held](const host::windows::AudioBuffer &buffer) {
          return held->PushData(0, buffer.bytes.data(), static_cast<ULONG>(buffer.bytes.size()));
        });
  });
}

HRESULT MultiplexerProduce::Stop() {
  return Guarded([&] {
    std::lock_guard lock(mutex_);
    host_->audio_stop();
    sink_.Release();
  });
}

}  // namespace zp::capture::emulation::implementation
