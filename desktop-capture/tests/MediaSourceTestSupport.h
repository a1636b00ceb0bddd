#pragma once
// What the media-source tests read back: events from a source or a stream,
// the samples those events carry, and request tokens.
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "DesktopCapture/AudioOutputLoopback.h"
#include "win/atl/atlbase.h"
#include "win/com/oleauto.h"
#include "win/mf/mfapi.h"
#include "win/mf/mferror.h"

namespace media_source_test {

struct Event {
  MediaEventType type = MEUnknown;
  HRESULT status = S_OK;
  VARTYPE vt = VT_EMPTY;
  LONGLONG i8 = 0;
  CComPtr<IUnknown> unknown;
};

inline Event ReadEvent(IMFMediaEvent *event) {
  Event out;
  event->GetType(&out.type);
  event->GetStatus(&out.status);
  PROPVARIANT value;
  PropVariantInit(&value);
  event->GetValue(&value);
  out.vt = value.vt;
  if (value.vt == VT_I8) out.i8 = value.hVal;
  if (value.vt == VT_UNKNOWN) out.unknown = value.punkVal;
  PropVariantClear(&value);
  return out;
}

// Waits for the next event; a failed wait fails the test and answers an
// empty event.
inline Event NextEvent(IMFMediaEventGenerator *generator) {
  CComPtr<IMFMediaEvent> event;
  EXPECT_EQ(generator->GetEvent(0, &event), S_OK);
  if (!event) return Event{};
  return ReadEvent(event);
}

// The next event if one is queued already.
inline std::optional<Event> QueuedEvent(IMFMediaEventGenerator *generator) {
  CComPtr<IMFMediaEvent> event;
  if (generator->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event) != S_OK || !event) return std::nullopt;
  return ReadEvent(event);
}

inline bool NoEvent(IMFMediaEventGenerator *generator) {
  CComPtr<IMFMediaEvent> event;
  return generator->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event) == MF_E_NO_EVENTS_AVAILABLE;
}

struct Sample {
  LONGLONG time = -1;
  LONGLONG duration = -1;
  std::optional<UINT32> discontinuity;
  bool silence = false;
  UINT32 clean_point = 0;
  CComPtr<IUnknown> token;
  std::vector<BYTE> bytes;
  // Frames of 16-bit stereo.
  std::size_t Frames() const { return bytes.size() / 4; }
};

// The sample an MEMediaSample event carries, with its marks and bytes.
inline Sample ReadSample(const Event &event) {
  Sample out;
  EXPECT_EQ(event.type, MEMediaSample);
  CComPtr<IMFSample> sample;
  if (!event.unknown || FAILED(event.unknown->QueryInterface(IMFSample::iid, reinterpret_cast<void **>(&sample)))) {
    ADD_FAILURE() << "no sample in the event";
    return out;
  }
  sample->GetSampleTime(&out.time);
  sample->GetSampleDuration(&out.duration);
  UINT32 value = 0;
  if (SUCCEEDED(sample->GetUINT32(DesktopCapture::MFSampleExtension_Discontinuity, &value))) out.discontinuity = value;
  out.silence =
      SUCCEEDED(sample->GetUINT32(DesktopCapture::MFSampleExtension_LoopbackSilence, &value)) && value == 1;
  sample->GetUINT32(MFSampleExtension_CleanPoint, &out.clean_point);
  sample->GetUnknown(MFSampleExtension_Token, IID_IUnknown, reinterpret_cast<void **>(&out.token));
  CComPtr<IMFMediaBuffer> buffer;
  if (SUCCEEDED(sample->ConvertToContiguousBuffer(&buffer))) {
    BYTE *data = nullptr;
    DWORD length = 0;
    buffer->Lock(&data, nullptr, &length);
    out.bytes.assign(data, data + length);
    buffer->Unlock();
  }
  return out;
}

// A fresh object to stand as a sample request's token.
inline CComPtr<IUnknown> MakeToken() {
  CComPtr<IMFAttributes> token;
  EXPECT_EQ(MFCreateAttributes(&token, 1), S_OK);
  return CComPtr<IUnknown>(token.p);
}

// A presentation descriptor with a stream for each (identifier, type), the
// type current on it; the first `selected` streams are selected.
inline CComPtr<IMFPresentationDescriptor> MakePresentationDescriptor(
    const std::vector<std::pair<DWORD, CComPtr<IMFMediaType>>> &streams, std::size_t selected) {
  std::vector<CComPtr<IMFStreamDescriptor>> held;
  std::vector<IMFStreamDescriptor *> raw;
  for (const auto &[id, type] : streams) {
    IMFMediaType *types[1] = {type};
    CComPtr<IMFStreamDescriptor> stream;
    EXPECT_EQ(MFCreateStreamDescriptor(id, 1, types, &stream), S_OK);
    CComPtr<IMFMediaTypeHandler> handler;
    stream->GetMediaTypeHandler(&handler);
    handler->SetCurrentMediaType(type);
    raw.push_back(stream);
    held.push_back(stream);
  }
  CComPtr<IMFPresentationDescriptor> presentation;
  EXPECT_EQ(MFCreatePresentationDescriptor(static_cast<DWORD>(raw.size()), raw.data(), &presentation), S_OK);
  for (DWORD i = 0; i < raw.size() && i < selected; ++i) presentation->SelectStream(i);
  return presentation;
}

}  // namespace media_source_test
