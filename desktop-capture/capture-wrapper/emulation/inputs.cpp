/*
 * Reads the engine's COM collections of audio inputs, video inputs and encoders into plain
 * objects. A collection's update walks an engine enumerator, builds a fresh list and merges it
 * into the kept one by identity: known inputs hold their place, vanished ones go and new ones are
 * appended. The engine is read in full before the kept list is touched, so an engine failure
 * throws and leaves the former list standing. Encoders are not part of that merge; a video input
 * fetches them in its own update.
 */
#include "emulation/inputs.hpp"

#include <algorithm>
#include <utility>

#include "DesktopCapture/IDesktopCapture.h"
#include "emulation/instance.hpp"
#include "emulation/text.hpp"
#include "win/com/oleauto.h"
#include "win/kernel32/text.h"
#include "win/wil/result.h"

namespace zp::capture::emulation::implementation {
namespace {

using DesktopCapture::IAudioInput;
using DesktopCapture::IAudioInputs;
using DesktopCapture::IDesktopCapture;
using DesktopCapture::IVideoInput;
using DesktopCapture::IVideoInputEncoder;
using DesktopCapture::IVideoInputEncoderCodecDataVariant;
using DesktopCapture::IVideoInputEncoderMode;
using DesktopCapture::IVideoInputEncoders;
using DesktopCapture::IVideoInputs;

// Media subtype GUIDs as text. The first group is the FourCC with its first letter in the low
// byte: 34363248 is stored as 48 32 36 34, "H264".
constexpr const WCHAR *kH264 = u"{34363248-0000-0010-8000-00AA00389B71}";
constexpr const WCHAR *kHevc = u"{43564548-0000-0010-8000-00AA00389B71}";

// Reads a string property through a pointer to its getter. A failing getter throws, so a
// constructor built on this never yields a half-read record.
template <typename Object, typename Getter>
std::string Text(Object *object, Getter getter) {
  BSTR text = nullptr;
  THROW_IF_FAILED((object->*getter)(&text));
  return take_text(text);
}

template <typename Object, typename Getter>
bool Flag(Object *object, Getter getter) {
  VARIANT_BOOL value = VARIANT_FALSE;
  THROW_IF_FAILED((object->*getter)(&value));
  // VARIANT_TRUE is -1, not 1, so the test is against VARIANT_FALSE and any non-zero value counts
  // as true.
  return value != VARIANT_FALSE;
}

template <typename Interface>
CComPtr<Interface> Query(IUnknown *object) {
  CComPtr<Interface> queried;
  // Callers pass null for a VARIANT that holds no object, so a wrongly typed element ends up as
  // E_NOINTERFACE.
  if (object == nullptr) THROW_HR(E_NOINTERFACE);
  THROW_IF_FAILED(object->QueryInterface(Interface::iid, reinterpret_cast<void **>(&queried)));
  return queried;
}

// Walks a collection's enumerator one element at a time, handing each
// element's interface to `each`.
template <typename Interface, typename Each>
void Enumerate(IUnknown *enumerator_object, Each each) {
  CComPtr<IEnumVARIANT> items = Query<IEnumVARIANT>(enumerator_object);
  for (;;) {
    VARIANT item;
    VariantInit(&item);
    // The fetched count may be null only because a single element is asked for.
    const HRESULT hr = items->Next(1, &item, nullptr);
    THROW_IF_FAILED(hr);
    // With one element asked for, S_FALSE means none was delivered, so the walk ends with nothing
    // to clear.
    if (hr == S_FALSE) return;
    auto clear = wil::scope_exit([&] { VariantClear(&item); });
    // The VARIANT owns this reference until it is cleared; Query takes one of its own, so the
    // element can outlive this turn of the loop.
    IUnknown *element = (item.vt == VT_DISPATCH || item.vt == VT_UNKNOWN) ? item.punkVal : nullptr;
    each(Query<Interface>(element));
  }
}

// Elements between the array's bounds; 0 for an empty array.
ULONG Count(SAFEARRAY *array) {
  LONG lower = 0;
  LONG upper = -1;
  THROW_IF_FAILED(SafeArrayGetLBound(array, 1, &lower));
  THROW_IF_FAILED(SafeArrayGetUBound(array, 1, &upper));
  // Both bounds are inclusive: 0 to 3 gives 3 - 0 + 1 = 4, while an empty array's 0 to -1 gives 0.
  return upper < lower ? 0 : static_cast<ULONG>(upper - lower + 1);
}

}  // namespace

// Every property is read here once; a later change in the engine shows only in the new record that
// the next update makes.
AudioInput::AudioInput(IAudioInput *engine) : input(engine) {
  id = Text(engine, &IAudioInput::get_Identifier);
  name = Text(engine, &IAudioInput::get_Name);
  loopback = Flag(engine, &IAudioInput::get_IsOutput);
  primary = Flag(engine, &IAudioInput::get_IsDefaultOutput);
  defaultCapture = Flag(engine, &IAudioInput::get_IsDefaultInput);
  defaultCommunicationsCapture = Flag(engine, &IAudioInput::get_IsDefaultCommunicationsInput);
}

bool AudioInputs::update() {
  CComPtr<IDesktopCapture> root = desktop_capture_instance();
  CComPtr<IAudioInputs> collection;
  THROW_IF_FAILED(root->get_AudioInputs(&collection));
  THROW_IF_FAILED(collection->put_IncludeCaptureDevices(captureDevices ? VARIANT_TRUE : VARIANT_FALSE));
  CComPtr<IUnknown> enumerator;
  THROW_IF_FAILED(collection->get__NewEnum(&enumerator));
  std::vector<std::shared_ptr<AudioInput>> fresh;
  Enumerate<IAudioInput>(enumerator, [&](CComPtr<IAudioInput> item) { fresh.push_back(std::make_shared<AudioInput>(item)); });

  // An input seen again is replaced in place by its new record; handles to
  // the old one keep the old values.
  std::vector<std::shared_ptr<AudioInput>> added;
  // With A, B kept and B, C fresh, B's slot takes the new record, C waits in added, A is erased
  // below, and the list ends as B, C.
  for (auto &input : fresh) {
    auto kept = std::find_if(vector.begin(), vector.end(), [&](const auto &old) { return old->id == input->id; });
    if (kept != vector.end())
      *kept = input;
    else
      added.push_back(input);
  }
  std::erase_if(vector, [&](const auto &old) {
    return std::none_of(fresh.begin(), fresh.end(), [&](const auto &input) { return input->id == old->id; });
  });
  vector.insert(vector.end(), added.begin(), added.end());
  // Counts finished updates, whether or not the list changed; a throw above skips it.
  ++revision;
  return true;
}

VideoInputEncoder::Variant::Variant(IVideoInputEncoderCodecDataVariant *engine, std::int32_t subtype_of_encoder)
    : subtype(subtype_of_encoder), variant(engine) {
  if (engine == nullptr) return;  // a bare record, filled by its maker
  name_ = Text(engine, &IVideoInputEncoderCodecDataVariant::get_Name);
  VARIANT data;
  VariantInit(&data);
  THROW_IF_FAILED(engine->get_CodecData(&data));
  auto clear = wil::scope_exit([&] { VariantClear(&data); });
  // Having no codec data is a valid answer: the variant keeps its name and an empty vector.
  if (data.vt == VT_EMPTY || data.vt == VT_NULL) return;
  // Only a byte array will do, because the element count below is used as a byte count.
  if (data.vt != (VT_ARRAY | VT_UI1) || data.parray == nullptr) THROW_HR(DISP_E_TYPEMISMATCH);
  const ULONG count = Count(data.parray);
  void *bytes = nullptr;
  THROW_IF_FAILED(SafeArrayAccessData(data.parray, &bytes));
  // Declared after clear and so run before it: the array has to be unlocked before VariantClear
  // can destroy it.
  auto unaccess = wil::scope_exit([&] { SafeArrayUnaccessData(data.parray); });
  const auto *first = static_cast<const std::uint8_t *>(bytes);
  codecData.assign(first, first + count);
}

std::optional<std::uint16_t> VideoInputEncoder::Variant::h264_profile_level() const {
  // Start code, then the sequence parameter set: byte 5 is profile_idc,
  // byte 7 level_idc. Shorter data carries neither.
  if (subtype != 0 || codecData.size() < 8) return std::nullopt;
  // The profile takes the low byte and the level the high one: 0x64 and 0x28 give 0x2864. Byte 6,
  // the constraint flags, is left out.
  return static_cast<std::uint16_t>(codecData[5] | (codecData[7] << 8));
}

// An output subtype other than the two known ones throws; VideoInput::update passes that on and
// keeps its former encoder list.
VideoInputEncoder::VideoInputEncoder(IVideoInputEncoder *engine) : encoder(engine) {
  BSTR type = nullptr;
  THROW_IF_FAILED(engine->get_OutputSubtype(&type));
  CComBSTR owned;
  // Owned before anything below can throw, so the string is freed on every way out.
  owned.Attach(type);
  // A null BSTR stands for an empty string, and _wcsicmp must not be given null. The comparison
  // ignores case because the hex digits of a GUID may come in either.
  const WCHAR *text = type == nullptr ? u"" : type;
  if (_wcsicmp(text, kH264) == 0)
    subtype = 0;
  else if (_wcsicmp(text, kHevc) == 0)
    subtype = 1;
  else
    throw SessionException("Unsupported OutputFormat");
  friendlyName = Text(engine, &IVideoInputEncoder::get_FriendlyName);
  classIdentifier = Text(engine, &IVideoInputEncoder::get_ClassIdentifier);
  noAdapter = Flag(engine, &IVideoInputEncoder::get_IsSoftware);
  crossAdapter = Flag(engine, &IVideoInputEncoder::get_IsCrossAdapter);
  encoderAdapterId = Text(engine, &IVideoInputEncoder::get_EncoderAdapterIdentifier);
  encoderAdapterDescription = Text(engine, &IVideoInputEncoder::get_EncoderAdapterDescription);
}

// Describes the wanted size and rate in a mode object made by this same encoder, then wraps each
// variant the engine returns for it. No variants gives an empty list; one element that is not a
// variant object fails the whole call.
std::vector<std::shared_ptr<capture::VideoInputEncoder::Variant>> VideoInputEncoder::variants(
    const VideoInputMode &mode) {
  CComPtr<IVideoInputEncoderMode> engine_mode;
  THROW_IF_FAILED(encoder->CreateMode(&engine_mode));
  THROW_IF_FAILED(engine_mode->put_Width(static_cast<LONG>(mode.width)));
  THROW_IF_FAILED(engine_mode->put_Height(static_cast<LONG>(mode.height)));
  // Converting before the division keeps the fraction: 60000 over 1001 becomes about 59.94, not
  // 59.
  THROW_IF_FAILED(engine_mode->put_FrameRate(static_cast<double>(mode.numerator) / static_cast<double>(mode.denominator)));
  VARIANT found;
  VariantInit(&found);
  THROW_IF_FAILED(encoder->GetCodecDataVariants(engine_mode, &found));
  auto clear = wil::scope_exit([&] { VariantClear(&found); });
  std::vector<std::shared_ptr<capture::VideoInputEncoder::Variant>> made;
  if (found.vt == VT_EMPTY || found.vt == VT_NULL) return made;
  if (found.vt != (VT_ARRAY | VT_VARIANT) || found.parray == nullptr) THROW_HR(DISP_E_TYPEMISMATCH);
  const ULONG count = Count(found.parray);
  void *data = nullptr;
  THROW_IF_FAILED(SafeArrayAccessData(found.parray, &data));
  // As with the codec data, this unlocks the array before clear destroys it and the references its
  // elements hold.
  auto unaccess = wil::scope_exit([&] { SafeArrayUnaccessData(found.parray); });
  const auto *elements = static_cast<const VARIANT *>(data);
  for (ULONG i = 0; i < count; ++i) {
    const VARIANT &element = elements[i];
    IUnknown *object = (element.vt == VT_DISPATCH || element.vt == VT_UNKNOWN) ? element.punkVal : nullptr;
    // The queried pointer lives until the end of this statement, by which time the new variant
    // holds its own reference.
    made.push_back(Variant::create(Query<IVideoInputEncoderCodecDataVariant>(object), subtype));
  }
  return made;
}

VideoInput::VideoInput(IVideoInput *engine) : input(engine) {
  adapterDescription = Text(engine, &IVideoInput::get_AdapterDescription);
  displayName = Text(engine, &IVideoInput::get_Name);
  adapterLuid = Text(engine, &IVideoInput::get_AdapterIdentifier);
  LONG vendor = 0;
  THROW_IF_FAILED(engine->get_VendorId(&vendor));
  // Keeps the low 16 bits, going through unsigned so that a negative LONG is masked cleanly:
  // 0x00011234 gives 0x1234.
  vendorId = static_cast<std::uint16_t>(static_cast<std::uint32_t>(vendor) & 0xFFFF);
}

// Replaces the encoder list whole instead of merging it. Encoders handed out earlier live on
// through their shared pointers but are no longer listed.
void VideoInput::update() {
  CComPtr<IVideoInputEncoders> collection;
  THROW_IF_FAILED(input->get_Encoders(&collection));
  CComPtr<IUnknown> enumerator;
  THROW_IF_FAILED(collection->get__NewEnum(&enumerator));
  std::vector<std::shared_ptr<VideoInputEncoder>> fresh;
  Enumerate<IVideoInputEncoder>(enumerator,
                                [&](CComPtr<IVideoInputEncoder> item) { fresh.push_back(VideoInputEncoder::create(item)); });
  encoderVector = std::move(fresh);
}

// Asked of the engine on each call, not copied at construction, so it goes to the engine object
// that the last collection update put in place.
HMONITOR VideoInput::monitor() {
  HMONITOR handle = nullptr;
  THROW_IF_FAILED(input->get_Monitor(&handle));
  return handle;
}

bool VideoInputs::update() {
  CComPtr<IDesktopCapture> root = desktop_capture_instance();
  CComPtr<IVideoInputs> collection;
  THROW_IF_FAILED(root->get_VideoInputs(&collection));
  CComPtr<IUnknown> enumerator;
  THROW_IF_FAILED(collection->get__NewEnum(&enumerator));
  std::vector<std::shared_ptr<VideoInput>> fresh;
  Enumerate<IVideoInput>(enumerator, [&](CComPtr<IVideoInput> item) { fresh.push_back(VideoInput::create(item)); });
  // The first input listed counts as primary. The mark is on the fresh object, so it reaches the
  // list only if that input is new; a kept one retains the flag it entered with.
  if (!fresh.empty()) fresh.front()->primary_ = true;

  // A kept input stays the same object (handles the runtime holds stay
  // current, its encoders and primary flag with it); only its engine object
  // is the fresh one.
  std::vector<std::shared_ptr<VideoInput>> added;
  for (auto &input : fresh) {
    auto kept = std::find_if(vector.begin(), vector.end(),
                             [&](const auto &old) { return old->displayName == input->displayName; });
    if (kept != vector.end())
      (*kept)->input = input->input;
    else
      added.push_back(input);
  }
  std::erase_if(vector, [&](const auto &old) {
    return std::none_of(fresh.begin(), fresh.end(),
                        [&](const auto &input) { return input->displayName == old->displayName; });
  });
  // Appending makes the order one of first appearance, which can differ from the order the engine
  // lists now.
  vector.insert(vector.end(), added.begin(), added.end());
  ++revision;
  return true;
}

// Drops the callback and answers false: nothing is watched and notify is never called, so the list
// changes only through update.
bool VideoInputs::start_monitor(std::function<void()> notify) {
  notify = nullptr;
  return false;
}

}  // namespace zp::capture::emulation::implementation
