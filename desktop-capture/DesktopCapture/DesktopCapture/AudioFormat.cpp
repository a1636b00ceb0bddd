#include "DesktopCapture/AudioFormat.h"

#include <utility>

#include "DesktopCapture/ComResult.h"

namespace DesktopCapture {

void CreateAudioMediaType(const WAVEFORMATEX &format, CComPtr<IMFMediaType> &type) {
  CComPtr<IMFAudioMediaType> made;
  CheckResult(MFCreateAudioMediaType(&format, &made));
  type.Release();
  type.Attach(made.Detach());
}

CAudioFormat::~CAudioFormat() {
  try {
    FreeRepresentation();
  } catch (const CAtlException &) {
    // Nothing more can be given back.
  }
}

void CAudioFormat::GetRepresentation(IMFMediaType *type, REFGUID representation) {
  FreeRepresentation();
  void *data = nullptr;
  CheckResult(type->GetRepresentation(representation, &data));
  m_type = type;
  m_representation = representation;
  m_media = static_cast<AM_MEDIA_TYPE *>(data);
}

const WAVEFORMATEX *CAudioFormat::Format() const {
  if (m_media == nullptr || m_media->formattype != FORMAT_WaveFormatEx || m_media->pbFormat == nullptr ||
      m_media->cbFormat < sizeof(WAVEFORMATEX)) {
    return nullptr;
  }
  return reinterpret_cast<const WAVEFORMATEX *>(m_media->pbFormat);
}

ULONG CAudioFormat::FormatSize() const { return Format() != nullptr ? m_media->cbFormat : 0; }

void CAudioFormat::FreeRepresentation() {
  if (m_media == nullptr) return;
  AM_MEDIA_TYPE *media = std::exchange(m_media, nullptr);
  CComPtr<IMFMediaType> type;
  type.Attach(m_type.Detach());
  CheckResult(type->FreeRepresentation(m_representation, media));
}

void WorkQueue::AllocateSerial() {
  Unlock();
  DWORD queue = 0;
  CheckResult(MFAllocateSerialWorkQueue(MFASYNC_CALLBACK_QUEUE_MULTITHREADED, &queue));
  m_id = queue;
}

void WorkQueue::Unlock() {
  if (m_id == 0) return;
  CheckResult(MFUnlockWorkQueue(std::exchange(m_id, 0)));
}

}  // namespace DesktopCapture
