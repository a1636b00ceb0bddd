/*
 * Picks one encoder out of a video input's list and describes the wanted encoder for error text.
 * ResolveEncoderEntry builds a temporary input from a description, copies the records of its
 * encoder list, lets ChooseEncoderIndex decide on those copies, and uses the resulting index to
 * fetch the live entry. The choice itself touches no COM object and depends only on the order of
 * the records. FormatEncoderChoice is separate and only builds text.
 */
#include "DesktopCapture/EncoderSelection.h"

#include <cstring>

#include "DesktopCapture/Adapters.h"
#include "DesktopCapture/ComResult.h"
#include "DesktopCapture/FormatString.h"
#include "DesktopCapture/TransformActivate.h"

namespace DesktopCapture {

namespace {

// The check of the encoder list's discovery.
constexpr unsigned kGetEncodersCheckLine = 1413;

bool SameGuid(const GUID &a, const GUID &b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
bool SameLuid(const LUID &a, const LUID &b) { return a.LowPart == b.LowPart && a.HighPart == b.HighPart; }

}  // namespace

std::size_t ChooseEncoderIndex(const std::vector<VideoEncoderItem> &entries, const EncoderWish &wish) {
  // Both the last-entry and the first-entry answers below need at least one entry; with none,
  // size() - 1 would wrap around.
  if (entries.empty()) AtlThrow(E_INVALIDARG);
  if (wish.software) return entries.size() - 1;
  if (wish.class_identifier) {
    // A zero LUID means no adapter preference, so the exact-match pass is skipped.
    if (LuidValue(wish.adapter) != 0) {
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (SameLuid(entries[i].m_EncoderAdapterIdentifier, wish.adapter) &&
            SameGuid(entries[i].class_identifier, *wish.class_identifier)) {
          return i;
        }
      }
    }
    // The adapter is a preference, not a condition: if the class exists only on another adapter,
    // that entry is taken.
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (SameGuid(entries[i].class_identifier, *wish.class_identifier)) return i;
    }
  }
  // Also reached when the named class is not in the list, so the result may be of another class.
  // An adapter wished for without a class has no influence.
  return 0;
}

CStringW FormatEncoderChoice(const VideoEncoderItem *explicit_entry, const CStringW *variant_name,
                             const GUID *class_identifier, const CStringW *instance_identifier, const LUID &adapter) {
  std::vector<CStringW> lines;
  if (explicit_entry != nullptr) {
    CStringW trace;
    explicit_entry->Trace(trace);
    const std::u16string &text = trace.str();
    std::size_t start = 0;
    // Splits the trace at line feeds and drops empty lines: "A\n\nB" gives "A" and "B". For the
    // last line end is the text's size, so start moves past it and the loop ends.
    while (start < text.size()) {
      std::size_t end = text.find(u'\n', start);
      if (end == std::u16string::npos) end = text.size();
      if (end > start) lines.emplace_back(text.substr(start, end - start));
      start = end + 1;
    }
    if (variant_name != nullptr) lines.push_back(FormatString(u"CodecDataVariant \"%s\"", variant_name->GetString()));
  } else {
    if (class_identifier != nullptr) {
      lines.push_back(FormatString(u"EncoderClassIdentifier %s", GetEncoderClassName(*class_identifier).GetString()));
    }
    if (instance_identifier != nullptr) {
      lines.push_back(FormatString(u"EncoderInstanceIdentifier \"%s\"", instance_identifier->GetString()));
    }
    if (adapter.LowPart != 0 || adapter.HighPart != 0) {
      lines.push_back(FormatString(u"EncoderAdapterIdentifier %s", FormatAdapterLuid(adapter).GetString()));
    }
  }
  if (lines.empty()) return CStringW(u"No Encoder");
  CStringW text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i != 0) text += u", ";
    text += lines[i];
  }
  return text;
}

CComPtr<IVideoInputEncoder> ResolveEncoderEntry(const CVideoInputDescription &input, const EncoderWish &wish,
                                                const char *function, VideoEncoderItem &record) {
  CComObject<CVideoInput> *made = nullptr;
  CheckResult(CVideoInput::CreateInstance(&made));
  // CreateInstance hands out an object without a reference; taking one before Initialize means a
  // throw there still frees it.
  CComPtr<IVideoInput> pVideoInput(made);
  made->Initialize(input);
  CComPtr<IVideoInputEncoders> pVideoInputEncoders;
  // The quoted expression becomes part of the error report, so renaming these two locals changes
  // the reported text.
  if (const HRESULT hr = pVideoInput->get_Encoders(&pVideoInputEncoders); FAILED(hr)) {
    FailMultiplexerCheck(hr, kGetEncodersCheckLine, function,
                         ZP_ENGINE_QUOTE(pVideoInput->get_Encoders(&pVideoInputEncoders)));
  }
  // The collection comes from the engine's own input: its implementation.
  auto *encoders = static_cast<CComObject<CVideoInputEncoders> *>(pVideoInputEncoders.p);
  const std::size_t count = encoders->GetItemCount();
  std::vector<VideoEncoderItem> entries;
  entries.reserve(count);
  // Copies keep the collection's order, because the index chosen from them is used on the
  // collection again below.
  for (std::size_t i = 0; i < count; ++i) entries.push_back(encoders->FindItem(i));
  const std::size_t index = ChooseEncoderIndex(entries, wish);
  record = entries[index];
  return encoders->GetItemByIndex(index);
}

VideoEncoderItem GetEncoderRecord(IVideoInputEncoder *encoder) {
  if (encoder == nullptr) AtlThrow(E_POINTER);
  // The cast is unchecked, so the pointer must be one of the engine's own encoder entries.
  return static_cast<CComObject<CVideoInputEncoder> *>(encoder)->GetItem();
}

}  // namespace DesktopCapture
