/*
 * Carries a host application's video frames and audio samples into the capture engine. The
 * engine's side calls start, next and stop: start makes one shared texture, next hands it out, and
 * a submitted frame is copied into that same texture on the submitter's own device. A device other
 * than the engine's reaches it through a shared handle, and the opened texture is cached. Audio is
 * not queued here: a submission goes straight to the callbacks audio_start set. Video state sits
 * under one mutex held through a whole copy, the audio callbacks under another, and callbacks run
 * with neither held.
 */
#include "capture/host_media.hpp"

#include <cstring>
#include <utility>

#include "win/kernel32/handles.h"
#include "win/kernel32/synch.h"
#include "zp/log.hpp"

namespace zp::capture {

namespace {

constexpr char kHostMediaTarget[] = "runtime::capture";
constexpr DXGI_FORMAT kHostFormat = DXGI_FORMAT_B8G8R8A8_UNORM;
// The NT handle flag is what lets copy_target_locked call CreateSharedHandle; the keyed mutex
// orders access between devices.
constexpr UINT kHostMisc = D3D11_RESOURCE_MISC_SHARED_NTHANDLE | D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX;
// A new keyed mutex starts out released with key 0. Taking and releasing with the same key lets
// any holder follow any other, with no fixed turns.
constexpr UINT64 kKey = 0;

// COM promises a stable pointer only for IUnknown, so two device pointers are compared through it.
// Null gives null.
CComPtr<IUnknown> identity_of(IUnknown *object) {
  CComPtr<IUnknown> identity;
  if (object != nullptr) object->QueryInterface(IUnknown::iid, reinterpret_cast<void **>(&identity));
  return identity;
}

// A texture's keyed mutex, taken without a time-out, as the copy is
// specified: a host holding its own texture's mutex blocks its submission.
// An abandoned mutex (the device that held it is gone) lets the copy go on
// unlocked: it is not released, since releasing a mutex one does not hold is
// an invalid call.
class KeyedLock {
 public:
  KeyedLock() = default;
  KeyedLock(const KeyedLock &) = delete;
  KeyedLock &operator=(const KeyedLock &) = delete;
  ~KeyedLock() { release(); }

  // S_OK also for a texture without a keyed mutex.
  HRESULT acquire(ID3D11Texture2D *texture) {
    CComQIPtr<IDXGIKeyedMutex> mutex(texture);
    if (!mutex) return S_OK;
    const HRESULT hr = mutex->AcquireSync(kKey, INFINITE);
    if (FAILED(hr)) return hr;
    // WAIT_ABANDONED is 0x80, a positive value that FAILED does not catch, so only an exact S_OK
    // counts as holding the mutex.
    if (hr == S_OK) mutex_ = mutex;
    return S_OK;
  }
  // Clearing the pointer makes a second call do nothing, so the destructor may follow an explicit
  // release.
  void release() {
    if (mutex_) mutex_->ReleaseSync(kKey);
    mutex_.Release();
  }

 private:
  CComPtr<IDXGIKeyedMutex> mutex_;
};

// The device's own lock around its immediate context: the engine's capture
// thread copies out of the host texture on the same device.
class DeviceLock {
 public:
  explicit DeviceLock(ID3D11Device *device) : multithread_(device) {
    if (multithread_) multithread_->Enter();
  }
  DeviceLock(const DeviceLock &) = delete;
  DeviceLock &operator=(const DeviceLock &) = delete;
  ~DeviceLock() {
    if (multithread_) multithread_->Leave();
  }

 private:
  CComQIPtr<ID3D10Multithread> multithread_;
};

// Usage, bind and misc flags are not compared, since CopyResource does not need them to match: a
// plain texture can feed the shared one.
bool same_description(const D3D11_TEXTURE2D_DESC &a, const D3D11_TEXTURE2D_DESC &b) {
  // Another mip count, array size or sample count would make CopyResource
  // do nothing while the submission answered copied.
  return a.Width == b.Width && a.Height == b.Height && a.Format == b.Format && a.MipLevels == b.MipLevels &&
         a.ArraySize == b.ArraySize && a.SampleDesc.Count == b.SampleDesc.Count &&
         a.SampleDesc.Quality == b.SampleDesc.Quality;
}

}  // namespace

HostState::HostState() {
  events_.foreign_copy_done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  events_.copied = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

HostState::~HostState() {
  if (events_.foreign_copy_done != nullptr) CloseHandle(events_.foreign_copy_done);
  if (events_.copied != nullptr) CloseHandle(events_.copied);
}

void HostState::set_size(std::int32_t width, std::int32_t height) {
  std::lock_guard lock(mutex_);
  width_ = width;
  height_ = height;
}

std::pair<std::int32_t, std::int32_t> HostState::size() const {
  std::lock_guard lock(mutex_);
  return {width_, height_};
}

HRESULT HostState::start(ID3D11Device *device, const bridge::RuntimeFormatCallback &format) {
  if (device == nullptr) return E_INVALIDARG;
  bridge::RuntimeBufferFormat described;
  {
    std::lock_guard lock(mutex_);
    // The old textures go before the new one is made, so a failed creation leaves texture_ null
    // and submissions answer NotReady.
    device_ = device;
    copy_target_.Release();
    copy_device_.Release();
    texture_.Release();
    // A negative size is no size: the creation refuses it as it does 0.
    const auto side = [](std::int32_t v) { return v > 0 ? static_cast<UINT>(v) : 0u; };
    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = side(width_);
    desc.Height = side(height_);
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = kHostFormat;
    desc.SampleDesc = {1, 0};
    desc.Usage = D3D11_USAGE_DEFAULT;
    desc.BindFlags = D3D11_BIND_SHADER_RESOURCE;
    desc.CPUAccessFlags = 0;
    desc.MiscFlags = kHostMisc;
    // A size of -5 x 720 becomes 0 x 720 and stops here, as does the initial 0 x 0 when set_size
    // was not called.
    if (desc.Width == 0 || desc.Height == 0) return E_INVALIDARG;
    CComPtr<ID3D11Texture2D> made;
    if (const HRESULT hr = device->CreateTexture2D(&desc, nullptr, &made); FAILED(hr)) return hr;
    texture_ = made;
    described = {static_cast<std::uint32_t>(kHostFormat), kHostMisc, desc.Width, desc.Height};
  }
  // Called after the lock is gone: mutex_ is not recursive, so a callback that came back into this
  // object would otherwise deadlock.
  if (format) format(described);
  return S_OK;
}

// Waits for a copy in progress, because submit holds mutex_ until its copy ends. Later submissions
// find no texture and answer NotReady.
void HostState::stop() {
  std::lock_guard lock(mutex_);
  copy_target_.Release();
  copy_device_.Release();
  texture_.Release();
  device_.Release();
}

void HostState::next(const bridge::RuntimeBufferCallback &buffer) {
  CComPtr<ID3D11Texture2D> handed;
  {
    std::lock_guard lock(mutex_);
    handed = texture_;
  }
  // Detach passes the reference on, so the callback's receiver must release it. Without a
  // callback, `handed` releases it here.
  if (handed && buffer) buffer(handed.Detach());
}

// With neither callback given, the set stays null, which a submission reads as no audio
// production.
void HostState::audio_start(bridge::RuntimeAudioFormatCallback format, bridge::RuntimeAudioBufferCallback buffer) {
  std::shared_ptr<const AudioCallbacks> set;
  if (format || buffer) {
    set = std::make_shared<const AudioCallbacks>(AudioCallbacks{std::move(format), std::move(buffer)});
  }
  std::lock_guard lock(audio_mutex_);
  // The earlier callbacks (and the engine's sink they hold) go after the
  // lock, in `set`, or with the last submission still using them.
  audio_.swap(set);
}

void HostState::audio_stop() {
  // Declared before the lock so that it is destroyed after it: the callbacks' destructors then run
  // with audio_mutex_ free.
  std::shared_ptr<const AudioCallbacks> dropped;
  std::lock_guard lock(audio_mutex_);
  audio_.swap(dropped);
}

// Needs mutex_ held. The pointer returned is borrowed from copy_target_. Only one device is
// remembered, so two devices submitting in turn reopen the texture at each change; on null,
// `failure` and `step` say why.
ID3D11Texture2D *HostState::copy_target_locked(ID3D11Device *device, HRESULT &failure, const char *&step) {
  CComPtr<IUnknown> identity = identity_of(device);
  if (copy_target_ && copy_device_ == identity) return copy_target_;
  copy_target_.Release();
  copy_device_.Release();
  CComQIPtr<IDXGIResource1> resource(texture_);
  CComQIPtr<ID3D11Device1> opener(device);
  if (!resource || !opener) {
    failure = E_NOINTERFACE;
    step = "open the host texture on the submitting device";
    return nullptr;
  }
  HANDLE shared = nullptr;
  failure = resource->CreateSharedHandle(nullptr, DXGI_SHARED_RESOURCE_READ | DXGI_SHARED_RESOURCE_WRITE, nullptr,
                                         &shared);
  if (FAILED(failure)) {
    step = "share the host texture";
    return nullptr;
  }
  CComPtr<ID3D11Texture2D> opened;
  failure = opener->OpenSharedResource1(shared, ID3D11Texture2D::iid, reinterpret_cast<void **>(&opened));
  // Closed before the result is looked at, so both outcomes free the handle. An opened texture
  // keeps the shared memory alive without it.
  CloseHandle(shared);
  if (FAILED(failure)) {
    step = "open the host texture on the submitting device";
    return nullptr;
  }
  copy_target_ = opened;
  // The reference held here keeps the device's address from being reused, so an equal identity
  // does mean the same device.
  copy_device_ = identity;
  return copy_target_;
}

HostTextureAnswer HostState::copy_locked(ID3D11Texture2D *texture, ID3D11Device *device) {
  HRESULT failure = S_OK;
  const char *step = nullptr;
  // CopyResource needs both textures on one device: the engine's own takes texture_ directly,
  // another needs its opened view.
  const bool engine_device = identity_of(device) == identity_of(device_);
  ID3D11Texture2D *target = texture_;
  if (!engine_device) target = copy_target_locked(device, failure, step);
  if (target != nullptr) {
    KeyedLock source_lock;
    KeyedLock target_lock;
    failure = source_lock.acquire(texture);
    // Each step is named before its result is tested, so the log below names the one that failed.
    // If the second mutex fails, the destructors give back the first.
    step = "take the submitted texture's keyed mutex";
    if (SUCCEEDED(failure)) {
      failure = target_lock.acquire(target);
      step = "take the host texture's keyed mutex";
    }
    if (SUCCEEDED(failure)) {
      CComPtr<ID3D11DeviceContext> context;
      device->GetImmediateContext(&context);
      {
        DeviceLock guard(device);
        context->CopyResource(target, texture);
      }
      // Released ahead of the events, so a thread they wake does not find the mutexes still held
      // by this copy.
      target_lock.release();
      source_lock.release();
      if (!engine_device) {
        // The engine reads the texture on its own device: the event tells
        // when this device's copy queue is through.
        if (CComQIPtr<ID3D11DeviceContext3> context3(context); context3) {
          context3->Flush1(D3D11_CONTEXT_TYPE_COPY, events_.foreign_copy_done);
        }
      }
      // Being auto-reset, the event does not count: two copies before anyone waits leave one
      // signal.
      SetEvent(events_.copied);
      return HostTextureAnswer::Copied;
    }
  }
  ZP_LOG_ERROR(kHostMediaTarget, "Failed to copy the host's texture: could not {} (0x{:08X})", step,
               static_cast<std::uint32_t>(failure));
  return HostTextureAnswer::Failed;
}

HostTextureAnswer HostTexture::submit(HostState &state, ID3D11Texture2D *texture) {
  CComPtr<ID3D11Texture2D> submitted;
  // Attach adds no reference. Declared before the lock, the texture is released after mutex_ is.
  submitted.Attach(texture);  // the submission's reference, released on every path
  if (!submitted) return HostTextureAnswer::FormatMismatch;
  // Held to the end of the copy, so start and stop cannot replace the texture or device halfway.
  std::lock_guard lock(state.mutex_);
  if (!state.texture_ || !state.device_) return HostTextureAnswer::NotReady;
  D3D11_TEXTURE2D_DESC have{};
  D3D11_TEXTURE2D_DESC given{};
  state.texture_->GetDesc(&have);
  submitted->GetDesc(&given);
  if (!same_description(have, given)) return HostTextureAnswer::FormatMismatch;
  CComPtr<ID3D11Device> device;
  submitted->GetDevice(&device);
  if (!device) {
    ZP_LOG_ERROR(kHostMediaTarget, "Failed to copy the host's texture: it names no device");
    return HostTextureAnswer::Failed;
  }
  return state.copy_locked(submitted, device);
}

OutboundAudioBuffer::OutboundAudioBuffer(SampleKind kind, const void *samples, std::size_t bytes,
                                         std::uint32_t sample_rate, std::uint16_t channels)
    : kind_(kind), sample_rate_(sample_rate), channels_(channels), bytes_(bytes) {
  // Passing memcpy a null pointer is undefined even for 0 bytes, so an empty buffer may come with
  // null samples.
  if (bytes != 0) std::memcpy(bytes_.data(), samples, bytes);
}

// The caller has checked that count x the sample size fits.
OutboundAudioBuffer OutboundAudioBuffer::four_byte(const void *samples, std::size_t count,
                                                   std::uint32_t sample_rate, std::uint16_t channels) {
  // `count` is samples over all channels, not frames: 480 stereo frames are 960 samples, 3840
  // bytes here and 1920 as Int16.
  return {SampleKind::FourByte, samples, count * 4, sample_rate, channels};
}

OutboundAudioBuffer OutboundAudioBuffer::int16(const void *samples, std::size_t count, std::uint32_t sample_rate,
                                               std::uint16_t channels) {
  return {SampleKind::Int16, samples, count * 2, sample_rate, channels};
}

HostAudioAnswer OutboundBuffer::submit(HostState &state, const OutboundAudioBuffer &buffer) {
  std::lock_guard submitting(state.submit_mutex_);
  std::shared_ptr<const HostState::AudioCallbacks> callbacks;
  {
    std::lock_guard lock(state.audio_mutex_);
    // This share keeps the callbacks alive if audio_stop runs meanwhile; audio_stop does not wait
    // for the submission.
    callbacks = state.audio_;
  }
  if (!callbacks) return HostAudioAnswer::Dropped;
  // Both kinds are described as integer PCM: the C interface's 32-bit
  // samples are integers.
  const bridge::RuntimeAudioFormat format{1, buffer.kind() == SampleKind::FourByte ? 32u : 16u,
                                          buffer.sample_rate(), buffer.channels()};
  HRESULT hr = S_OK;
  const char *what = "format";
  if (callbacks->format) hr = callbacks->format(format);
  // Samples follow only an accepted format, or a missing format callback, which leaves hr at S_OK.
  if (SUCCEEDED(hr) && callbacks->buffer) {
    what = "samples";
    hr = callbacks->buffer(buffer.bytes());
  }
  if (FAILED(hr)) {
    ZP_LOG_ERROR(kHostMediaTarget,
                 "The capture engine refused the host's audio {} ({} Hz, {} channels, {} bits): 0x{:08X}", what,
                 format.sample_rate, format.channels, format.bits_per_sample, static_cast<std::uint32_t>(hr));
    return HostAudioAnswer::Refused;
  }
  // S_FALSE: the engine's pipeline has taken no audio for seconds, and its
  // oldest queued audio made room for these samples. Said once a stall.
  const bool dropped_older = hr == S_FALSE;
  if (dropped_older && !state.dropping_audio_) {
    ZP_LOG_WARN(kHostMediaTarget,
                "The capture engine has taken none of the host's audio for seconds: the oldest queued audio is "
                "dropped to make room");
  }
  state.dropping_audio_ = dropped_older;
  return HostAudioAnswer::Taken;
}

std::shared_ptr<host::SessionHost> SessionHost::create(std::shared_ptr<HostState> state) {
  // One table, built at the first call, serves all session hosts: the lambdas capture nothing and
  // reach their state through the `host` argument.
  static const bridge::RuntimeHostFunctions functions = [] {
    bridge::RuntimeHostFunctions f;
    f.start = [](RuntimeSessionHost *host, ID3D11Device *device, const bridge::RuntimeFormatCallback &format) {
      return host->state->start(device, format);
    };
    f.stop = [](RuntimeSessionHost *host) { host->state->stop(); };
    f.next = [](RuntimeSessionHost *host, const bridge::RuntimeBufferCallback &buffer) { host->state->next(buffer); };
    f.audio_start = [](RuntimeSessionHost *host, bridge::RuntimeAudioFormatCallback format,
                       bridge::RuntimeAudioBufferCallback buffer) {
      host->state->audio_start(std::move(format), std::move(buffer));
    };
    f.audio_stop = [](RuntimeSessionHost *host) { host->state->audio_stop(); };
    // Frees the object allocated in the call below. Only its share of the state goes, so a stream
    // still holding the HostState keeps it.
    f.release = [](RuntimeSessionHost *host) { delete host; };
    return f;
  }();
  return bridge::SessionHost::create(new RuntimeSessionHost{std::move(state)}, functions);
}

}  // namespace zp::capture
