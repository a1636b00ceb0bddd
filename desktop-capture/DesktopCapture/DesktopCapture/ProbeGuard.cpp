// The cross-adapter probe's registry guard and the comma-separated texts.
#include "DesktopCapture/ProbeGuard.h"

#include <climits>
#include <limits>

#include "DesktopCapture/Adapters.h"
#include "DesktopCapture/AudioOutputLoopback.h"
#include "DesktopCapture/D3d12CrossDeviceTextureTransform.h"
#include "DesktopCapture/FormatString.h"
#include "DesktopCapture/SampleTextures.h"
#include "win/advapi32.h"
#include "win/atl/atlbase.h"
#include "win/kernel32/synch.h"
#include "win/kernel32/time.h"

namespace DesktopCapture {

namespace {

bool IsBlank(WCHAR c) { return c == u' ' || c == u'\t'; }

// wcstol-style reading of a decimal number: leading blanks, a sign, digits,
// saturating at the type's range. `end` is where reading stopped (the start
// when there were no digits); `overflow` tells a saturated result.
template <typename T>
T ReadDecimal(const WCHAR *text, const WCHAR **end, bool *overflow) {
  const WCHAR *p = text;
  *overflow = false;
  while (IsBlank(*p) || *p == u'\n' || *p == u'\r' || *p == u'\v' || *p == u'\f') ++p;
  bool negative = false;
  if (*p == u'+' || *p == u'-') negative = *p++ == u'-';
  // Without a digit the end goes back to the start, before blanks and sign, so a caller can tell
  // "abc" (end at 'a') from a text read to its terminator.
  if (*p < u'0' || *p > u'9') {
    *end = text;
    return 0;
  }
  // Accumulate towards the sign's limit so the minimum is reachable.
  T value = 0;
  for (; *p >= u'0' && *p <= u'9'; ++p) {
    const int digit = *p - u'0';
    if (negative) {
      // Tests before multiplying, since signed overflow is undefined. For a 32-bit T and value
      // -214748364, digit 8 gives a limit of -214748364 and passes, reaching the minimum; digit 9
      // gives -214748363 and marks overflow.
      if (value < (std::numeric_limits<T>::min() + digit) / 10) *overflow = true;
      if (!*overflow) value = static_cast<T>(value * 10 - digit);
    } else {
      if (value > (std::numeric_limits<T>::max() - digit) / 10) *overflow = true;
      if (!*overflow) value = static_cast<T>(value * 10 + digit);
    }
  }
  *end = p;
  if (*overflow) return negative ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
  return value;
}

// Closes the key on each way out of Run, exceptions included; null means nothing was opened.
struct CKey {
  HKEY key = nullptr;
  ~CKey() {
    if (key != nullptr) RegCloseKey(key);
  }
};

CStringW Description(IDXGIAdapter1 *adapter) {
  if (adapter == nullptr) AtlThrow(E_POINTER);
  DXGI_ADAPTER_DESC1 desc{};
  if (const HRESULT hr = adapter->GetDesc1(&desc); FAILED(hr)) AtlThrow(hr);
  // The description is a fixed-size array, so its last unit is forced to a terminator before it is
  // read as a string.
  desc.Description[std::size(desc.Description) - 1] = u'\0';
  return CStringW(desc.Description);
}

// The record's string value, when it is one.
bool ReadRecord(HKEY key, const CStringW &name, CStringW &text) {
  DWORD type = 0;
  DWORD size = 0;
  // The first query fetches only type and size; a missing value or one that is not a string ends
  // here, and the caller then starts from a count of 0.
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != 0) return false;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
  // One unit more than the reported size: 8 stored bytes give 5 units, which leaves room for the
  // terminator set below and keeps back() valid for an empty value.
  std::vector<WCHAR> data(size / sizeof(WCHAR) + 1, u'\0');
  DWORD read = static_cast<DWORD>(data.size() * sizeof(WCHAR));
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE *>(data.data()), &read) != 0) return false;
  // Stored data need not end in a terminator.
  data.back() = u'\0';
  text = CStringW(data.data());
  return true;
}

// Stores "count,time", for example "2," followed by the time in 100-ns units; Run splits it again
// with ParseRecord. The byte size passed on includes the terminator.
void WriteRecord(HKEY key, const CStringW &name, DWORD count, ULONGLONG now) {
  const CStringW text = FormatString(u"%u,%I64u", count, now);
  // A failed write only loses the record.
  RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(text.GetString()),
                 static_cast<DWORD>((text.GetLength() + 1) * sizeof(WCHAR)));
}

}  // namespace

CStringW JoinCsvFields(const std::vector<CStringW> &fields) {
  CStringW line;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i != 0) line += u',';
    const CStringW &field = fields[i];
    // An empty field stays unquoted and shows only as the gap between its commas. The fields {a b}
    // and {c} become "a b",c with quotes around the first alone.
    bool quote = false;
    for (const WCHAR c : field.str()) quote = quote || c == u' ' || c == u'\t' || c == u',' || c == u'"';
    if (!quote) {
      line += field;
      continue;
    }
    line += u'"';
    for (const WCHAR c : field.str()) {
      // A quote inside the field is written twice, which is how ParseRecord tells it from the
      // closing one.
      if (c == u'"') line += u'"';
      line += c;
    }
    line += u'"';
  }
  return line;
}

bool TryParseDecimal(const WCHAR *text, LONG *value) {
  const WCHAR *end = nullptr;
  bool overflow = false;
  const LONG result = ReadDecimal<LONG>(text, &end, &overflow);
  *value = result;
  // "12abc" gives 12 and a saturated number is accepted too, but "0x" is refused because text
  // follows the zero. The value is written even when the answer is false.
  return result != 0 || (!overflow && *end == u'\0');
}

std::vector<CStringW> CrossAdapterProbeGuard::ParseRecord(const WCHAR *text) {
  std::vector<CStringW> fields;
  // Null gives no fields at all, while an empty text gives one empty field, and "a," gives two,
  // the second empty.
  if (text == nullptr) return fields;
  const WCHAR *p = text;
  while (true) {
    while (IsBlank(*p)) ++p;
    CStringW field;
    if (*p == u'"') {
      ++p;
      while (*p != u'\0') {
        if (*p == u'"') {
          // Looking one unit ahead is within bounds, as the current unit is not the terminator. A
          // doubled quote skips its first half and appends the second; a single one ends the
          // field.
          if (p[1] != u'"') {
            ++p;
            break;
          }
          ++p;
        }
        field += *p++;
      }
      // Whatever follows the closing quote up to the comma is not part of it.
      while (*p != u'\0' && *p != u',') ++p;
    } else {
      while (*p != u'\0' && *p != u',') field += *p++;
    }
    fields.push_back(field);
    // Both branches stop at a comma or the terminator, so anything but a comma here is the end of
    // the text.
    if (*p != u',') break;
    ++p;
  }
  return fields;
}

namespace {

// Check codes of the cross-adapter probe.
constexpr HRESULT kProbeNotAskedForInput = EngineFailure(0x05CB);
// These codes are thrown, not returned, so Run leaves the attempt counted when one of them occurs.
constexpr HRESULT kProbeNoOutput = EngineFailure(0x05E5);
constexpr HRESULT kProbeNoOutputSample = EngineFailure(0x05EC);
constexpr HRESULT kProbeManagerRefused = EngineFailure(0x058C);
// How long each event may take, and how often it is looked for.
constexpr DWORD kProbeEventWindow = 200;
// With a 200 ms window this makes about 20 looks at most for an event that does not come.
constexpr DWORD kProbeEventPoll = 10;

// Declared first in the probe so that it is destroyed last, after the Media Foundation objects
// there have been released. A failed startup is not matched by a shutdown.
struct CMfStartup {
  bool started = false;
  ~CMfStartup() {
    if (started) MFShutdown();
  }
};

// The destructor body runs before the member is released, so the transform is shut down while this
// reference still holds it.
struct CTransformHolder {
  CComPtr<CComObject<CD3d12CrossDeviceTextureTransform>> transform;
  ~CTransformHolder() {
    if (transform) (void)static_cast<IMFShutdown *>(transform.p)->Shutdown();
  }
};

CDeviceManagerHolder ProbeManager(IDXGIAdapter1 *adapter) {
  CDeviceManagerHolder holder;
  if (!CreateDeviceManagerForAdapter(adapter, holder)) AtlThrow(E_FAIL);
  return holder;
}

// The next event other than `skipped` (MEUnknown: none skipped); false when
// none came within the window.
bool WaitForEvent(IMFMediaEventGenerator *generator, MediaEventType skipped, MediaEventType &type) {
  const DWORD began = GetTickCount();
  for (;;) {
    CComPtr<IMFMediaEvent> event;
    const HRESULT hr = generator->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event);
    if (hr == MF_E_NO_EVENTS_AVAILABLE) {
      // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 is 32
      // ms. The window is checked only when the queue is empty, so a skipped event neither ends
      // nor restarts it.
      if (GetTickCount() - began >= kProbeEventWindow) return false;
      Sleep(kProbeEventPoll);
      continue;
    }
    if (FAILED(hr)) AtlThrow(hr);
    if (FAILED(event->GetType(&type))) AtlThrow(E_UNEXPECTED);
    if (skipped != MEUnknown && type == skipped) continue;
    return true;
  }
}

}  // namespace

DWORD ProbeCrossAdapterEncoding(IDXGIAdapter1 *source, IDXGIAdapter1 *encoder) {
  CMfStartup startup;
  startup.started = SUCCEEDED(MFStartup(MF_VERSION, MFSTARTUP_FULL));
  const CDeviceManagerHolder source_manager = ProbeManager(source);
  const CDeviceManagerHolder encoder_manager = ProbeManager(encoder);

  CTransformHolder holder;
  CComObject<CD3d12CrossDeviceTextureTransform> *made = nullptr;
  if (const HRESULT hr = CD3d12CrossDeviceTextureTransform::CreateInstance(&made); FAILED(hr)) AtlThrow(hr);
  // ATL's CreateInstance returns the object without a reference; this assignment takes the first
  // one, and the raw pointer stays valid as long as the holder lives.
  holder.transform = made;
  CD3d12CrossDeviceTextureTransform *transform = made;
  // The transform gets two managers: the source adapter's here, the encoder's through the standard
  // message below.
  transform->SetDeviceManager(source_manager.manager.p);
  CComPtr<IMFAttributes> attributes;
  if (const HRESULT hr = transform->GetAttributes(&attributes); FAILED(hr)) AtlThrow(hr);
  // An asynchronous transform refuses its streaming calls until the client has unlocked it with
  // this attribute.
  if (const HRESULT hr = attributes->SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, 1); FAILED(hr)) AtlThrow(hr);
  if (FAILED(transform->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER,
                                       reinterpret_cast<ULONG_PTR>(encoder_manager.manager.p)))) {
    AtlThrow(kProbeManagerRefused);
  }

  CComPtr<ID3D11Device> device;
  GetD3D11DeviceFromManager(source_manager, device);
  const D3D11_TEXTURE2D_DESC desc{1920, 1080, 1, 1, DXGI_FORMAT_B8G8R8A8_UNORM, {1, 0}, D3D11_USAGE_DEFAULT,
                                  D3D11_BIND_SHADER_RESOURCE, 0, 0};
  CComPtr<ID3D11Texture2D> texture;
  // No initial data is given: the probe asks whether a frame comes through, and the pixels are not
  // compared.
  if (const HRESULT hr = device->CreateTexture2D(&desc, nullptr, &texture); FAILED(hr)) AtlThrow(hr);

  CComPtr<IMFMediaType> type;
  if (const HRESULT hr = MFCreateMediaType(&type); FAILED(hr)) AtlThrow(hr);
  Check(type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video));
  Check(type->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_ARGB32));
  Check(type->SetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, 1));
  // Size and rate are packed into 64 bits, width above height and numerator above denominator.
  Check(type->SetUINT64(MF_MT_FRAME_SIZE, (UINT64{1920} << 32) | 1080));
  Check(type->SetUINT32(MF_MT_INTERLACE_MODE, 2));
  Check(type->SetUINT64(MF_MT_FRAME_RATE, (UINT64{60} << 32) | 1));
  Check(type->SetUINT32(MF_MT_FIXED_SIZE_SAMPLES, 1));
  // The same type on both sides asks for a plain copy. A refusal is returned as an answer rather
  // than thrown, so Run clears the attempt.
  if (FAILED(transform->SetInputType(0, type, 0)) || FAILED(transform->SetOutputType(0, type, 0))) {
    return kCrossAdapterUnusable;
  }
  if (FAILED(transform->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0))) return kCrossAdapterUnusable;

  CComPtr<IMFSample> sample;
  if (const HRESULT hr = MFCreateSample(&sample); FAILED(hr)) AtlThrow(hr);
  CComPtr<IMFMediaBuffer> buffer;
  CreateTextureMediaBuffer(sample, buffer, texture);
  Check(sample->SetSampleTime(0));
  // One frame at 60 per second: 10,000,001 / 60, rounded down, is 166666 units of 100 ns.
  Check(sample->SetSampleDuration(MFllMulDiv(10'000'000, 1, 60, 1)));
  Check(sample->SetUINT32(MFSampleExtension_CleanPoint, 1));
  Check(sample->SetUINT32(MFSampleExtension_Discontinuity, 1));

  CComQIPtr<IMFMediaEventGenerator> generator(static_cast<IMFTransform *>(transform));
  if (!generator) AtlThrow(E_NOINTERFACE);
  MediaEventType event = MEUnknown;
  // An asynchronous transform takes input only after asking for it, so the request has to be
  // collected before ProcessInput.
  if (!WaitForEvent(generator, MEUnknown, event)) return kCrossAdapterUnusable;
  if (event != METransformNeedInput) AtlThrow(kProbeNotAskedForInput);
  if (const HRESULT hr = transform->ProcessInput(0, sample, 0); FAILED(hr)) AtlThrow(hr);
  (void)transform->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0);

  // Further requests for input may be queued ahead of the output and are passed over.
  if (!WaitForEvent(generator, METransformNeedInput, event)) return kCrossAdapterUnusable;
  if (event != METransformHaveOutput) AtlThrow(kProbeNoOutput);
  MFT_OUTPUT_DATA_BUFFER output{};
  DWORD status = 0;
  if (const HRESULT hr = transform->ProcessOutput(0, 1, &output, &status); FAILED(hr)) AtlThrow(hr);
  CComPtr<IMFSample> copied;
  // Attach takes over the reference ProcessOutput handed out; adding another would leak the
  // sample. The event collection is likewise the caller's to release.
  copied.Attach(output.pSample);
  if (output.pEvents != nullptr) output.pEvents->Release();
  if (!copied) AtlThrow(kProbeNoOutputSample);
  CComPtr<ID3D11Texture2D> copied_texture;
  GetSampleTexture(copied, copied_texture);
  return kCrossAdapterWorks;
}

DWORD CrossAdapterProbeGuard::Run(IDXGIAdapter1 *source, IDXGIAdapter1 *encoder, const Probe &probe) {
  const auto attempt = [&]() -> DWORD {
    return probe ? probe(source, encoder) : ProbeCrossAdapterEncoding(source, encoder);
  };
  FILETIME file_time{};
  GetSystemTimeAsFileTime(&file_time);
  // Same 100-ns unit as kFreshness, so the two can be compared directly.
  const ULONGLONG now = (ULONGLONG{file_time.dwHighDateTime} << 32) | file_time.dwLowDateTime;

  CKey key;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, kKeyPath, 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE, nullptr, &key.key, nullptr) != 0) {
    // Keeps the destructor from closing a handle that was never opened.
    key.key = nullptr;
    // No record to keep: the probe runs unguarded. Linux has no structured
    // exceptions; a C++ exception out of the probe is what a crash becomes.
    try {
      return attempt();
    } catch (...) {
      return kCrossAdapterUnusable;
    }
  }

  // The source comes first, so the same two adapters in the opposite roles have a record of their
  // own. This runs outside the try blocks, so an unreadable description reaches the caller.
  const CStringW name = JoinCsvFields({Description(source), Description(encoder)});
  LONG previous = 0;
  if (CStringW text; ReadRecord(key.key, name, text)) {
    const auto fields = ParseRecord(text);
    if (fields.size() >= 2) {
      const WCHAR *end = nullptr;
      bool overflow = false;
      const LONGLONG time = ReadDecimal<LONGLONG>(fields[1], &end, &overflow);
      // A time ahead of now (the clock set back) counts as fresh.
      const auto age = static_cast<LONGLONG>(now - static_cast<ULONGLONG>(time));
      // An old or unreadable time leaves previous at 0, and counting starts again.
      if (time != 0 && age < kFreshness) {
        LONG count = 0;
        if (TryParseDecimal(fields[0], &count)) previous = count;
        // Three unfinished attempts leave 1, 2 and 3 in the record, and the fourth run stops here.
        // Nothing is written, so the 21 days still run from the third attempt.
        if (previous >= kSkipCount) return kCrossAdapterUnusable;
      }
    }
  }

  // The attempt counts before it is made: a probe that ends the process
  // leaves it counted.
  WriteRecord(key.key, name, static_cast<DWORD>(previous) + 1, now);
  DWORD result = kCrossAdapterUnusable;
  try {
    result = attempt();
  } catch (...) {
    // The count stays in the record, so an exception weighs as much as an attempt that ended the
    // process.
    return kCrossAdapterUnusable;
  }
  // Any returned answer clears the count, kCrossAdapterUnusable included: the probe came back,
  // which is all the guard tracks.
  WriteRecord(key.key, name, 0, now);
  return result;
}

}  // namespace DesktopCapture
