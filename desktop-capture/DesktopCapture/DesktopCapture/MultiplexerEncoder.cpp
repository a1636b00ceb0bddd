// The multiplexer's encoder choice: which entry of the captured input's
// encoder list runs, the class names of the known encoders and the text
// that names the wanted encoder in error reports.
#include "DesktopCapture/EncoderSelection.h"
#include "DesktopCapture/Multiplexer.h"
#include "DesktopCapture/TransformActivate.h"

namespace DesktopCapture {

// Both out parameters are emptied first, so a throw on the way leaves the caller with no stale
// encoder. A codec data variant is returned only beside an explicitly set encoder; on the lookup
// path it stays null, even when one has been put.
void CMultiplexer::ResolveVideoInputEncoder(CComPtr<IVideoInputEncoder> &encoder,
                                            CComPtr<IVideoInputEncoderCodecDataVariant> &codec_data_variant) {
  Guard lock(m_StateLock);
  encoder.Release();
  codec_data_variant.Release();
  // An explicit entry is the choice; nothing else is consulted.
  if (m_pVideoInputEncoder) {
    encoder = m_pVideoInputEncoder;
    codec_data_variant = m_pVideoInputEncoderCodecDataVariant;
    return;
  }
  if (!m_pContext) AtlThrow(MF_E_NOT_INITIALIZED);
  EncoderWish wish;
  LONG software_mode = 0;
  // The order of the two operands matters: software_mode is compared only after GetInt32 reported
  // success. Values other than 4 leave the wish off.
  wish.software = m_PropertyMap.GetInt32(u"SoftwareEncoderMode", &software_mode) && software_mode == 4;
  if (m_EncoderIdentifierData.m_bClassIdentifierAvailable) {
    wish.class_identifier = m_EncoderIdentifierData.m_ClassIdentifier;
    wish.adapter = m_EncoderIdentifierData.m_AdapterIdentifier;
  }
  VideoEncoderItem record;
  encoder = ResolveEncoderEntry(m_pContext->input, wish, "CMultiplexer::ResolveVideoInputEncoder", record);
}

CStringW CMultiplexer::GetEncoderClassName(REFGUID class_identifier) {
  return DesktopCapture::GetEncoderClassName(class_identifier);
}

// Looks at the explicit entry first, as ResolveVideoInputEncoder does, so the text follows the
// same choice. Pieces that are not available go to FormatEncoderChoice as null pointers, not as
// empty values.
CStringW CMultiplexer::FormatEncoderContext() {
  Guard lock(m_StateLock);
  if (m_pVideoInputEncoder) {
    const VideoEncoderItem record = GetEncoderRecord(m_pVideoInputEncoder);
    CStringW variant_name;
    if (m_pVideoInputEncoderCodecDataVariant) {
      BSTR name = nullptr;
      CheckResult(m_pVideoInputEncoderCodecDataVariant->get_Name(&name));
      // The text is copied before SysFreeString, because the BSTR from get_Name belongs to the
      // caller.
      variant_name = CStringW(name);
      SysFreeString(name);
    }
    return FormatEncoderChoice(&record, m_pVideoInputEncoderCodecDataVariant ? &variant_name : nullptr, nullptr,
                               nullptr, LUID{});
  }
  const EncoderIdentifierData &data = m_EncoderIdentifierData;
  return FormatEncoderChoice(nullptr, nullptr, data.m_bClassIdentifierAvailable ? &data.m_ClassIdentifier : nullptr,
                             data.m_bInstanceIdentifierAvailable ? &data.m_sInstanceIdentifier : nullptr,
                             data.m_AdapterIdentifier);
}

}  // namespace DesktopCapture
