#include "DesktopCapture/MediaTypeText.h"
#include "ComResult.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "DesktopCapture/FormatString.h"
#include "DesktopCapture/ResultNames.h"
#include "win/atl/atlbase.h"
#include "win/mf/mfapi.h"

namespace DesktopCapture {
namespace {

CStringW Join(const std::vector<CStringW> &parts) {
  CStringW text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) text += u", ";
    text += parts[i];
  }
  return text;
}

}  // namespace

CStringW AttributesToText(IMFAttributes *attributes) {
  if (attributes == nullptr) return CStringW();
  UINT32 count = 0;
  Check(attributes->GetCount(&count));
  std::vector<CStringW> parts;
  for (UINT32 i = 0; i < count; ++i) {
    GUID key{};
    PROPVARIANT value;
    PropVariantInit(&value);
    Check(attributes->GetItemByIndex(i, &key, &value));
    const CStringW text = FormatString(u"%s: %s", GuidToName(key, false).GetString(),
                                       PropVariantToText(value).GetString());
    Check(PropVariantClear(&value));
    parts.push_back(text);
  }
  return Join(parts);
}

CStringW VideoMediaTypeToText(IMFMediaType *type) {
  if (type == nullptr) return CStringW();
  std::vector<CStringW> parts;
  if (GUID subtype{}; SUCCEEDED(type->GetGUID(MF_MT_SUBTYPE, &subtype))) {
    std::u16string name = GuidToName(subtype, false).str();
    constexpr std::u16string_view kPrefix = u"MFVideoFormat_";
    for (auto at = name.find(kPrefix); at != std::u16string::npos; at = name.find(kPrefix, at)) {
      name.erase(at, kPrefix.size());
    }
    parts.push_back(CStringW(std::move(name)));
  }
  if (UINT64 size = 0; SUCCEEDED(type->GetUINT64(MF_MT_FRAME_SIZE, &size))) {
    parts.push_back(FormatString(u"%d x %d", static_cast<UINT32>(size >> 32), static_cast<UINT32>(size)));
  }
  if (UINT64 rate = 0; SUCCEEDED(type->GetUINT64(MF_MT_FRAME_RATE, &rate))) {
    const auto numerator = static_cast<UINT32>(rate >> 32);
    const auto denominator = static_cast<UINT32>(rate);
    parts.push_back(FormatString(u"@ %d/%d (%.3f)", numerator, denominator,
                                 static_cast<double>(numerator) / static_cast<double>(denominator)));
  }
  return Join(parts);
}

CStringW WaveFormatToText(const WAVEFORMATEX *format) {
  if (format == nullptr) return CStringW();
  std::vector<CStringW> parts;
  parts.push_back(FormatString(u"Tag %d", static_cast<unsigned>(format->wFormatTag)));
  parts.push_back(FormatString(u"%d samples %d channels %d bits", format->nSamplesPerSec,
                               static_cast<unsigned>(format->nChannels), static_cast<unsigned>(format->wBitsPerSample)));
  parts.push_back(FormatString(u"%d alignment %d bytes/second", static_cast<unsigned>(format->nBlockAlign),
                               format->nAvgBytesPerSec));
  const BYTE *extra = reinterpret_cast<const BYTE *>(format) + sizeof(WAVEFORMATEX);
  std::size_t extra_size = format->cbSize;
  constexpr std::size_t kExtension = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
  if (format->wFormatTag == WAVE_FORMAT_EXTENSIBLE && extra_size >= kExtension) {
    const auto *extensible = reinterpret_cast<const WAVEFORMATEXTENSIBLE *>(format);
    parts.push_back(FormatString(u"Samples %d", static_cast<unsigned>(extensible->Samples.wValidBitsPerSample)));
    const DWORD mask = extensible->dwChannelMask;
    if (mask != 0) parts.push_back(FormatString(u"Mask 0x%X", mask));
    const GUID sub_format = extensible->SubFormat;
    if (sub_format != GUID_NULL) parts.push_back(GuidToString(sub_format));
    extra += kExtension;
    extra_size -= kExtension;
  }
  if (extra_size != 0) {
    CStringW bytes;
    for (std::size_t i = 0; i < extra_size; ++i) bytes += FormatString(u"%02X ", static_cast<unsigned>(extra[i]));
    bytes.TrimRight(u" ");
    parts.push_back(bytes);
  }
  return Join(parts);
}

CStringW AudioMediaTypeToText(IMFMediaType *type) {
  if (type == nullptr) return CStringW();
  std::vector<CStringW> parts;
  if (GUID subtype{}; SUCCEEDED(type->GetGUID(MF_MT_SUBTYPE, &subtype))) parts.push_back(GuidToName(subtype, false));
  if (UINT32 value = 0; SUCCEEDED(type->GetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, &value))) {
    parts.push_back(FormatString(u"%d Samples", value));
  }
  if (UINT32 value = 0; SUCCEEDED(type->GetUINT32(MF_MT_AUDIO_NUM_CHANNELS, &value))) {
    parts.push_back(FormatString(u"%d Channels", value));
  }
  if (UINT32 value = 0; SUCCEEDED(type->GetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, &value))) {
    parts.push_back(FormatString(u"%d Bits", value));
  }
  return Join(parts);
}

}  // namespace DesktopCapture
