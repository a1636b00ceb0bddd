#pragma once
// Small holders the audio encoder keeps around Media Foundation calls: an
// audio type made from a WAVEFORMATEX, a type's AM_MEDIA_TYPE representation
// given back once read, and a work queue unlocked once. Failures are thrown
// as the HRESULT.
#include "win/atl/atlbase.h"
#include "win/mf/mfapi.h"
#include "win/mf/mfobjects.h"

namespace DesktopCapture {

// MFCreateAudioMediaType from the format; the result replaces `type` (the
// old one released).
void CreateAudioMediaType(const WAVEFORMATEX &format, CComPtr<IMFMediaType> &type);

// A type's AM_MEDIA_TYPE representation, held until FreeRepresentation (or
// the destructor, which ignores its failure).
class CAudioFormat {
 public:
  CAudioFormat() = default;
  CAudioFormat(const CAudioFormat &) = delete;
  CAudioFormat &operator=(const CAudioFormat &) = delete;
  ~CAudioFormat();

  // Frees what is held, then takes the type's representation.
  void GetRepresentation(IMFMediaType *type, REFGUID representation = AM_MEDIA_TYPE_REPRESENTATION);
  // The format block of the held representation; null (and 0) when there is
  // none or it is not a WAVEFORMATEX.
  const WAVEFORMATEX *Format() const;
  ULONG FormatSize() const;
  // When a representation is held: IMFMediaType::FreeRepresentation.
  void FreeRepresentation();

 private:
  CComPtr<IMFMediaType> m_type;
  GUID m_representation = GUID_NULL;
  AM_MEDIA_TYPE *m_media = nullptr;
};

// A work-queue id owned by its holder: 0 means none.
class WorkQueue {
 public:
  WorkQueue() = default;
  WorkQueue(const WorkQueue &) = delete;
  WorkQueue &operator=(const WorkQueue &) = delete;
  ~WorkQueue() {
    if (m_id != 0) (void)MFUnlockWorkQueue(m_id);
  }

  // A serial queue on the multithreaded platform queue; the one held before
  // is unlocked first.
  void AllocateSerial();
  DWORD Id() const { return m_id; }
  // When the held id is not 0: MFUnlockWorkQueue, id := 0. The id is
  // forgotten even when the unlock fails, and that failure is thrown.
  void Unlock();

 private:
  DWORD m_id = 0;
};

}  // namespace DesktopCapture
