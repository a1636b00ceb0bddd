#pragma once
// Core Audio's client face: the audio client an endpoint activates
// (IMMDevice::Activate) and its capture service. Only shared-mode loopback
// streams on render endpoints are offered; the packets are what the test
// plays (sim::play_audio), one per device period of performance-counter time.
#include "win/com/combase.h"
#include "win/com/interfaces.h"
#include "win/mf/mfobjects.h"
#include "win/types.h"

using REFERENCE_TIME = LONGLONG;  // 100 ns

enum AUDCLNT_SHAREMODE { AUDCLNT_SHAREMODE_SHARED = 0, AUDCLNT_SHAREMODE_EXCLUSIVE = 1 };

inline constexpr DWORD AUDCLNT_STREAMFLAGS_LOOPBACK = 0x00020000;

// GetBuffer's flags.
inline constexpr DWORD AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY = 0x1;
inline constexpr DWORD AUDCLNT_BUFFERFLAGS_SILENT = 0x2;
inline constexpr DWORD AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR = 0x4;

inline constexpr HRESULT AUDCLNT_E_NOT_INITIALIZED = static_cast<HRESULT>(0x88890001);
inline constexpr HRESULT AUDCLNT_E_ALREADY_INITIALIZED = static_cast<HRESULT>(0x88890002);
inline constexpr HRESULT AUDCLNT_E_WRONG_ENDPOINT_TYPE = static_cast<HRESULT>(0x88890003);
inline constexpr HRESULT AUDCLNT_E_DEVICE_INVALIDATED = static_cast<HRESULT>(0x88890004);
inline constexpr HRESULT AUDCLNT_E_NOT_STOPPED = static_cast<HRESULT>(0x88890005);
inline constexpr HRESULT AUDCLNT_E_OUT_OF_ORDER = static_cast<HRESULT>(0x88890007);
inline constexpr HRESULT AUDCLNT_E_UNSUPPORTED_FORMAT = static_cast<HRESULT>(0x88890008);
inline constexpr HRESULT AUDCLNT_E_INVALID_SIZE = static_cast<HRESULT>(0x88890009);
inline constexpr HRESULT AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED = static_cast<HRESULT>(0x8889000E);
inline constexpr HRESULT AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED = static_cast<HRESULT>(0x88890011);
// GetBuffer with no packet waiting.
inline constexpr HRESULT AUDCLNT_S_BUFFER_EMPTY = static_cast<HRESULT>(0x08890001);

struct IAudioClient : IUnknown {
  static constexpr IID iid = {0x1CB9AD4C, 0xDBFA, 0x4C32, {0xB1, 0x78, 0xC2, 0xF5, 0x68, 0xA7, 0x03, 0xB2}};
  // Shared mode with AUDCLNT_STREAMFLAGS_LOOPBACK on a render endpoint, in
  // the endpoint's mix format (AUDCLNT_E_UNSUPPORTED_FORMAT otherwise);
  // exclusive mode: AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED; a loopback on a
  // capture endpoint: AUDCLNT_E_WRONG_ENDPOINT_TYPE; other streams: E_NOTIMPL.
  virtual HRESULT Initialize(AUDCLNT_SHAREMODE mode, DWORD stream_flags, REFERENCE_TIME buffer_duration,
                             REFERENCE_TIME periodicity, const WAVEFORMATEX *format, const GUID *session) = 0;
  virtual HRESULT GetBufferSize(UINT32 *frames) = 0;
  virtual HRESULT GetStreamLatency(REFERENCE_TIME *latency) = 0;
  // Frames of the next packet (as GetNextPacketSize).
  virtual HRESULT GetCurrentPadding(UINT32 *frames) = 0;
  // S_OK for the mix format; otherwise S_FALSE with the mix format as the
  // closest match (AUDCLNT_E_UNSUPPORTED_FORMAT without an out pointer).
  virtual HRESULT IsFormatSupported(AUDCLNT_SHAREMODE mode, const WAVEFORMATEX *format,
                                    WAVEFORMATEX **closest) = 0;
  // A WAVEFORMATEXTENSIBLE in task memory (CoTaskMemFree).
  virtual HRESULT GetMixFormat(WAVEFORMATEX **format) = 0;
  virtual HRESULT GetDevicePeriod(REFERENCE_TIME *default_period, REFERENCE_TIME *minimum_period) = 0;
  virtual HRESULT Start() = 0;
  virtual HRESULT Stop() = 0;
  virtual HRESULT Reset() = 0;
  // No event-driven streams: AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED.
  virtual HRESULT SetEventHandle(HANDLE event) = 0;
  // IAudioCaptureClient only.
  virtual HRESULT GetService(REFIID iid, void **service) = 0;

 protected:
  ~IAudioClient() = default;
};

struct IAudioCaptureClient : IUnknown {
  static constexpr IID iid = {0xC8ADBD64, 0xE71E, 0x48A0, {0xA4, 0xDE, 0x18, 0x5C, 0x39, 0x5C, 0xD3, 0x17}};
  // The oldest packet: its bytes (valid until ReleaseBuffer), frames, flags,
  // device position (frames) and QPC position (100 ns). AUDCLNT_S_BUFFER_EMPTY
  // with 0 frames when none waits.
  virtual HRESULT GetBuffer(BYTE **data, UINT32 *frames, DWORD *flags, UINT64 *device_position,
                            UINT64 *qpc_position) = 0;
  // 0 keeps the packet; otherwise the frames GetBuffer gave.
  virtual HRESULT ReleaseBuffer(UINT32 frames) = 0;
  virtual HRESULT GetNextPacketSize(UINT32 *frames) = 0;

 protected:
  ~IAudioCaptureClient() = default;
};
