// The multiplexer's encoder choice: the encoder identifier text (class
// identifier, optionally the encoder adapter on a second line), the encoder
// entry and its codec data variant, and the probe of a cross-adapter copy.
#include <vector>

#include "DesktopCapture/Adapters.h"
#include "DesktopCapture/Multiplexer.h"
#include "DesktopCapture/MultiplexerChecks.h"
#include "DesktopCapture/ProbeGuard.h"
#include "DesktopCapture/VideoInputs.h"
#include "win/com/combase.h"
#include "win/kernel32/text.h"

namespace DesktopCapture {

namespace {

// Every line feed ends a part (empty parts count); the text after the last
// one is a part only when it is not empty.
std::vector<CStringW> SplitLines(const WCHAR *text) {
  // "A\nB" gives A and B, "A\n" gives only A, and "\nB" gives an empty part and B. Null or empty
  // text gives no parts. A carriage return is not stripped and stays at the end of its part.
  std::vector<CStringW> parts;
  if (text == nullptr) return parts;
  const WCHAR *start = text;
  for (const WCHAR *at = text; *at != 0; ++at) {
    if (*at == u'\n') {
      parts.emplace_back(start, static_cast<int>(at - start));
      start = at + 1;
    }
  }
  if (*start != 0) parts.emplace_back(start);
  return parts;
}

bool SameLuid(const LUID &a, const LUID &b) { return a.LowPart == b.LowPart && a.HighPart == b.HighPart; }

// The display adapter with that device instance identifier (case ignored).
const CAdapterName *LookupInstanceIdentifier(CAdapterNameList &list, const WCHAR *instance_identifier) {
  // The result points at the element inside the list, so it is valid only as long as the caller
  // keeps that list alive and unchanged.
  for (POSITION at = list.GetHeadPosition(); at != nullptr;) {
    const CAdapterName &item = list.GetNext(at);
    if (_wcsicmp(item.instance_id, instance_identifier) == 0) return &item;
  }
  return nullptr;
}

const CAdapterName *LookupAdapterIdentifier(CAdapterNameList &list, const LUID &luid) {
  for (POSITION at = list.GetHeadPosition(); at != nullptr;) {
    const CAdapterName &item = list.GetNext(at);
    if (SameLuid(item.luid, luid)) return &item;
  }
  return nullptr;
}

}  // namespace

// The flags in the result tell how much was given: none for null or empty text, the class flag for
// one line, both flags once a second line was matched to an adapter that is present now. Lines
// after the second are ignored.
EncoderIdentifierData CMultiplexer::ParseEncoderIdentifier(const WCHAR *text) {
  CSourceReference source(kMultiplexerSourceFile, "CMultiplexer::ParseEncoderIdentifier");
  EncoderIdentifierData data;
  const std::vector<CStringW> parts = SplitLines(text);
  if (parts.empty()) return data;
  // An unreadable class identifier still counts as given (GUID_NULL).
  if (FAILED(CLSIDFromString(parts[0], &data.m_ClassIdentifier))) data.m_ClassIdentifier = GUID_NULL;
  data.m_bClassIdentifierAvailable = 1;
  if (parts.size() < 2) return data;
  const CStringW &adapter_text = parts[1];
  CAdapterNameList adapters;
  EnumerateAdapters(adapters);
  // The second line is tried as a device instance identifier first and read as a LUID only when no
  // adapter has that instance identifier.
  const CAdapterName *adapter = LookupInstanceIdentifier(adapters, adapter_text);
  if (adapter == nullptr) {
    LUID luid{};
    const bool readable = ParseAdapterLuid(adapter_text, &luid);
    ZP_MULTIPLEXER_CHECK_TEXT_AT(source, readable, R"zp("ParseAdapterLuid(sAdapterIdentifier, &AdapterIdentifier)")zp",
                                 0x03A2);
    adapter = LookupAdapterIdentifier(adapters, luid);
    // The adapter is dereferenced below, so a null result must not get past this check.
    ZP_MULTIPLEXER_CHECK_TEXT_AT(source, adapter != nullptr,
                                 R"zp("DisplayDeviceList.LookupAdapterIdentifier(AdapterIdentifier, pItem)")zp", 0x03A3);
  }
  // The values come from the adapter found, not from the text. After a LUID was put, get_Encoder
  // therefore returns the instance identifier of that adapter.
  data.m_sInstanceIdentifier = adapter->instance_id;
  data.m_AdapterIdentifier = adapter->luid;
  data.m_bInstanceIdentifierAvailable = 1;
  return data;
}

// Builds the text in the form ParseEncoderIdentifier reads. Without a class identifier, or with
// GUID_NULL after an unreadable one, the result is an empty string and a stored adapter is left
// out as well.
HRESULT CMultiplexer::get_Encoder(BSTR *psEncoderIdentifier) {
  CErrorInfoScope scope;
  CSourceReference source(kMultiplexerSourceFile, "CMultiplexer::get_Encoder");
  return RunFullForm<CMultiplexerError>(scope, [&]() -> HRESULT {
    ZP_CHECK_POINTER(Fail, source, psEncoderIdentifier);
    *psEncoderIdentifier = nullptr;
    CStringW text;
    {
      Guard lock(m_StateLock);
      const EncoderIdentifierData &data = m_EncoderIdentifierData;
      if (data.m_bClassIdentifierAvailable && data.m_ClassIdentifier != GUID_NULL) {
        // A GUID in braces takes 38 characters and the terminating null makes 39, so 40 is enough.
        WCHAR guid[40] = {};
        StringFromGUID2(data.m_ClassIdentifier, guid, 40);
        text = guid;
        if (data.m_bInstanceIdentifierAvailable && !data.m_sInstanceIdentifier.IsEmpty()) {
          text += u"\n";
          text += data.m_sInstanceIdentifier;
        }
      }
    }
    *psEncoderIdentifier = CComBSTR(static_cast<UINT>(text.GetLength()), text.GetString()).Detach();
    return S_OK;
  });
}

HRESULT CMultiplexer::put_Encoder(BSTR sEncoderIdentifier) {
  CErrorInfoScope scope;
  CSourceReference source(kMultiplexerSourceFile, "CMultiplexer::put_Encoder");
  return RunFullForm<CMultiplexerError>(scope, [&]() -> HRESULT {
    // Parsing lists the adapters, so it is done before the lock is taken. When it fails, the
    // stored identifier keeps its previous value.
    EncoderIdentifierData data = ParseEncoderIdentifier(sEncoderIdentifier);
    Guard lock(m_StateLock);
    // The test and the assignment share one lock, so the choice is replaced only while there is no
    // media session.
    ZP_CHECK_AT(Fail, source, !m_pMediaSession, 0x0BBA);
    m_EncoderIdentifierData = std::move(data);
    return S_OK;
  });
}

HRESULT CMultiplexer::put_VideoInputEncoder(IVideoInputEncoder *pVideoInputEncoder) {
  CErrorInfoScope scope;
  CSourceReference source(kMultiplexerSourceFile, "CMultiplexer::put_VideoInputEncoder");
  return RunFullForm<CMultiplexerError>(scope, [&]() -> HRESULT {
    Guard lock(m_StateLock);
    ZP_CHECK_AT(Fail, source, !m_pMediaSession, 0x0C37);
    // Null is accepted and removes the explicit entry; ResolveVideoInputEncoder then goes by the
    // encoder identifier again.
    m_pVideoInputEncoder = pVideoInputEncoder;
    return S_OK;
  });
}

HRESULT CMultiplexer::put_VideoInputEncoderCodecDataVariant(
    IVideoInputEncoderCodecDataVariant *pVideoInputEncoderCodecDataVariant) {
  CErrorInfoScope scope;
  CSourceReference source(kMultiplexerSourceFile, "CMultiplexer::put_VideoInputEncoderCodecDataVariant");
  return RunFullForm<CMultiplexerError>(scope, [&]() -> HRESULT {
    // Only the engine's own variant object: the pipeline reads its
    // attributes directly.
    CComPtr<IVideoInputEncoderCodecDataVariant> pNativeVideoInputEncoderCodecDataVariant;
    if (pVideoInputEncoderCodecDataVariant != nullptr) {
      void *native = nullptr;
      // Asking for the class identifier instead of an interface tells whether the object is the
      // engine's own class. The pointer must be cast to that class before it becomes an interface
      // pointer, and Attach takes over the reference QueryInterface added.
      if (SUCCEEDED(pVideoInputEncoderCodecDataVariant->QueryInterface(CLSID_VideoInputEncoderCodecDataVariant,
                                                                        &native))) {
        pNativeVideoInputEncoderCodecDataVariant.Attach(static_cast<IVideoInputEncoderCodecDataVariant *>(
            static_cast<CVideoInputEncoder::CCodecDataVariant *>(native)));
      }
    }
    // Null passes and clears the variant. A non-null object that did not answer to the class
    // identifier ends in E_INVALIDARG.
    ZP_CHECK_CODE(Fail, source, !pVideoInputEncoderCodecDataVariant || pNativeVideoInputEncoderCodecDataVariant,
                  E_INVALIDARG);
    Guard lock(m_StateLock);
    ZP_CHECK_AT(Fail, source, !m_pMediaSession, 0x0C71);
    m_pVideoInputEncoderCodecDataVariant = pNativeVideoInputEncoderCodecDataVariant;
    return S_OK;
  });
}

HRESULT CMultiplexer::ProbeCrossDeviceTextureTransform(IUnknown *pVideoInput, BSTR sEncoderIdentifier,
                                                       VARIANT_BOOL *pbResult) {
  CErrorInfoScope scope;
  CSourceReference source(kMultiplexerSourceFile, "CMultiplexer::ProbeCrossDeviceTextureTransform");
  return RunFullForm<CMultiplexerError>(scope, [&]() -> HRESULT {
    // Uses no member and takes no lock: it may run beside a pipeline.
    CComPtr<IVideoInput> pNativeVideoInput;
    if (pVideoInput != nullptr) {
      void *native = nullptr;
      // The same class identifier query as for the codec data variant. It is also what makes the
      // later cast back to CVideoInput valid.
      if (SUCCEEDED(pVideoInput->QueryInterface(CLSID_VideoInput, &native))) {
        pNativeVideoInput.Attach(static_cast<IVideoInput *>(static_cast<CVideoInput *>(native)));
      }
    }
    ZP_CHECK_CODE(Fail, source, pNativeVideoInput, E_INVALIDARG);
    // From here on the name EncoderIdentifierData means this local and no longer the type.
    const EncoderIdentifierData EncoderIdentifierData = ParseEncoderIdentifier(sEncoderIdentifier);
    // A class identifier alone is not enough: the text needs its second line, because the probe is
    // about an adapter.
    ZP_CHECK_CODE(Fail, source, EncoderIdentifierData.m_bInstanceIdentifierAvailable, E_INVALIDARG);
    CAdapterNameList DisplayDeviceList;
    // The list used while parsing is gone by now, so the adapter is looked up again in a fresh
    // one. It can have disappeared in between, hence the check that follows.
    EnumerateAdapters(DisplayDeviceList);
    const CAdapterName *pItem = LookupInstanceIdentifier(DisplayDeviceList, EncoderIdentifierData.m_sInstanceIdentifier);
    ZP_MULTIPLEXER_CHECK_TEXT(
        source, pItem != nullptr,
        R"zp("DisplayDeviceList.LookupInstanceIdentifier(EncoderIdentifierData.m_sInstanceIdentifier, pItem)")zp",
        E_INVALIDARG);
    // The result pointer is checked this late, so the failures above leave *pbResult unwritten.
    ZP_CHECK_POINTER(Fail, source, pbResult);
    *pbResult = VARIANT_FALSE;

    CComObject<CVideoInputs> *made = nullptr;
    ZP_CHECK_HR(Fail, source, CVideoInputs::CreateInstance(&made));
    // CreateInstance returns an object without a reference. This pointer takes the first one and
    // keeps made usable for the lookup below.
    CComPtr<IVideoInputs> pVideoInputs(made);
    CVideoInputDescription Item;
    // The probe needs a video input on the target adapter as its second end, so an adapter without
    // one fails here instead of giving VARIANT_FALSE.
    const bool found = made->LookupItemByAdapterIdentifier(pItem->luid, Item);
    ZP_MULTIPLEXER_CHECK_TEXT_AT(source, found,
                                 R"zp("pVideoInputs->LookupItemByAdapterIdentifier(pItem->m_Identifier, Item)")zp", 0x0C00);
    const CVideoInputDescription input = static_cast<CVideoInput *>(pNativeVideoInput.p)->GetDescription();
    // Only a test frame that went through counts.
    if (ProbeCrossAdapterEncoding(input.adapter, Item.adapter) == kCrossAdapterWorks) *pbResult = VARIANT_TRUE;
    return S_OK;
  });
}

}  // namespace DesktopCapture
