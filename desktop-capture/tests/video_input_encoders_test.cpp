// Encoder discovery for video inputs: the list order and its cross-adapter
// entries, probe identifiers, enumerated transforms and the visible list,
// lookups, modes, and codec data variants probed from the software encoder;
// codec data from both header forms.
#include <string>
#include <vector>

#include "DesktopCapture/EncoderProbe.h"
#include "DesktopCapture/VideoInputEncoders.h"
#include "engine_fixture.h"
#include "sim/graphics.h"
#include "sim/machine.h"
#include "win/com/oleauto.h"

using namespace DesktopCapture;

namespace {

// Runs encoder discovery on simulated machines and checks what a video input's encoder collection
// shows, finds, enumerates and probes. A test takes its input from FirstInput and gets the
// collection either from the input itself or, with probes of its own, through Discover; List then
// copies the visible entries into records that are easy to compare. EncoderVariants goes on from
// an encoder to a mode and its codec data, and the last test feeds raw headers straight to
// ExtractCodecData. Adapters, monitors and modules have to be set up before the input whose
// encoders they are to affect is made.
constexpr GUID kEnumeratedEncoder = {0x11112222, 0x3333, 0x4444, {0x55, 0x55, 0x66, 0x66, 0x77, 0x77, 0x88, 0x88}};

// Takes ownership of the string and frees it, so the caller must not use the BSTR afterwards. Null
// gives an empty text, and the stored length is used, not a terminator.
std::u16string Text(BSTR text) {
  std::u16string copy = text == nullptr ? u"" : std::u16string(text, SysStringLen(text));
  SysFreeString(text);
  return copy;
}

// The string belongs to the returned variant, so the caller has to pass it to VariantClear.
VARIANT Bstr(const char16_t *text) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(text);
  return v;
}

class VideoInputEncodersTest : public Engine {
 protected:
  // Hands back the collection as well as its first input, so that the test decides how long each
  // of them lives; the enumerator test releases both on purpose.
  static CComPtr<IVideoInput> FirstInput(CComPtr<IVideoInputs> &inputs) {
    CComObject<CVideoInputs> *made = nullptr;
    EXPECT_EQ(CVideoInputs::CreateInstance(&made), S_OK);
    inputs = made;
    VARIANT index;
    VariantInit(&index);
    index.vt = VT_I4;
    index.lVal = 0;
    CComPtr<IVideoInput> input;
    EXPECT_EQ(inputs->get_Item(index, &input), S_OK);
    return input;
  }

  // A probe that finds its engine encoder on every adapter it is asked about.
  static CVendorProbes AlwaysFound() {
    CVendorProbes probes;
    // Looks at nothing but the device and writes nothing into the item. That is why the display
    // names expected after Discover consist solely of the adapter suffix.
    const auto found = [](IDXGIAdapter1 *, ID3D11Device *device, VideoEncoderItem &) { return device != nullptr; };
    probes.nvenc_h264 = found;
    probes.nvenc_hevc = found;
    return probes;
  }

  // The collection a discovery with the given probes makes for the input.
  static CComPtr<IVideoInputEncoders> Discover(IVideoInput *input, const CVendorProbes &probes) {
    CComPtr<IDXGIAdapter1> adapter;
    EXPECT_EQ(GetVideoInputAdapter(input, &adapter), S_OK);
    CEnumerationContext context;
    // Fills the context that ProbeVendorEncoders reads next, so the two calls cannot change
    // places.
    EnumerateAdapterEncoders(context);
    const auto entries = ProbeVendorEncoders(context, adapter, probes);
    CComObject<CVideoInputEncoders> *made = nullptr;
    EXPECT_EQ(CVideoInputEncoders::CreateInstance(&made), S_OK);
    // Takes the first reference before Populate runs. With a count still at zero, a temporary
    // reference taken and released inside Populate would destroy the object.
    CComPtr<IVideoInputEncoders> holder(made);
    made->Populate(input, entries);
    return holder;
  }

  static CComPtr<IVideoInputEncoder> ItemAt(IVideoInputEncoders *encoders, LONG position) {
    VARIANT index;
    VariantInit(&index);
    index.vt = VT_I4;
    index.lVal = position;
    CComPtr<IVideoInputEncoder> encoder;
    EXPECT_EQ(encoders->get_Item(index, &encoder), S_OK);
    return encoder;
  }

  // Holds copies and no interface pointers, so an earlier snapshot is unaffected when filters or
  // modes change later.
  struct Seen {
    std::u16string display_name;
    std::u16string clsid;
    bool cross;
    ULONG probe_identifier;
    ULONG mode;
  };
  // Goes through get_Count and get_Item, so it sees the list as the current filters leave it, not
  // everything that discovery found.
  static std::vector<Seen> List(IVideoInputEncoders *encoders) {
    std::vector<Seen> seen;
    LONG count = 0;
    EXPECT_EQ(encoders->get_Count(&count), S_OK);
    for (LONG i = 0; i < count; ++i) {
      CComPtr<IVideoInputEncoder> encoder = ItemAt(encoders, i);
      Seen s{};
      BSTR text = nullptr;
      encoder->get_DisplayName(&text);
      s.display_name = Text(text);
      // The same variable can be reused because Text has already freed the string it held.
      encoder->get_ClassIdentifier(&text);
      s.clsid = Text(text);
      VARIANT_BOOL cross = VARIANT_FALSE;
      encoder->get_IsCrossAdapter(&cross);
      s.cross = cross != VARIANT_FALSE;
      encoder->get_ProbeIdentifier(&s.probe_identifier);
      encoder->get_CrossAdapterMode(&s.mode);
      seen.push_back(s);
    }
    return seen;
  }

  static constexpr const char16_t *kNvenc = u"{4E498B6F-7DCA-403E-A523-912A73943341}";
  static constexpr const char16_t *kNvencHevc = u"{0F81CAE9-76E1-489C-B3FA-8EEE6B569B91}";
  static constexpr const char16_t *kSoftware = u"{6CA50344-051A-4DED-9779-A43305165E35}";
};

TEST_F(VideoInputEncodersTest, DefaultMachineListsTheSoftwareEncoderOnceAndKeepsTheCollection) {
  CComPtr<IVideoInputs> inputs;
  auto input = FirstInput(inputs);
  CComPtr<IVideoInputEncoders> encoders;
  ASSERT_EQ(input->get_Encoders(&encoders), S_OK);
  CComPtr<IVideoInputEncoders> again;
  ASSERT_EQ(input->get_Encoders(&again), S_OK);
  // The second call must return the very same object, not an equal list built anew.
  EXPECT_EQ(encoders.p, again.p);
  const auto seen = List(encoders);
  // NVENC H.264 on the adapter (its name is a resource this module lacks),
  // then the software encoder.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].clsid, kNvenc);
  EXPECT_EQ(seen[0].display_name, u"");
  EXPECT_FALSE(seen[0].cross);
  EXPECT_EQ(seen[0].probe_identifier, 1u);
  EXPECT_EQ(seen[1].display_name, u"Microsoft Software H.264 Video Encoder MFT");
  EXPECT_EQ(seen[1].clsid, kSoftware);
  EXPECT_EQ(seen[1].mode, 1u);


  // Without the NVENC runtime module the probe finds nothing.
  sim::remove_module("nvEncodeAPI64.dll");
  // A new set of inputs is needed: the first input keeps the collection it made while the module
  // was still there.
  CComPtr<IVideoInputs> other_inputs;
  auto other_input = FirstInput(other_inputs);
  CComPtr<IVideoInputEncoders> without;
  ASSERT_EQ(other_input->get_Encoders(&without), S_OK);
  EXPECT_EQ(List(without).size(), 1u);

  CComPtr<IVideoInputEncoder> software;
  BSTR clsid = SysAllocString(kSoftware);
  BSTR empty = SysAllocString(u"");
  EXPECT_EQ(encoders->FindEncoder(clsid, empty, &software), S_OK);
  ASSERT_TRUE(software);
  EXPECT_EQ(software->ProbeCrossAdapter(), S_OK);
  // Starts at 0, so the expected 1 must come from the getter. The software encoder had mode 1
  // before the probe and has to keep it.
  ULONG cross_mode = 0;
  EXPECT_EQ(software->get_CrossAdapterMode(&cross_mode), S_OK);
  EXPECT_EQ(cross_mode, 1u);
  VARIANT_BOOL flag = VARIANT_FALSE;
  EXPECT_EQ(software->get_IsSoftware(&flag), S_OK);
  EXPECT_NE(flag, VARIANT_FALSE);
  // A marker address that is never dereferenced. It sits in a raw pointer because a CComPtr would
  // try to release it.
  IVideoInputEncoder *untouched = reinterpret_cast<IVideoInputEncoder *>(0x1);
  BSTR junk = SysAllocString(u"not a class");
  // S_FALSE is a success code, so a caller that tests with SUCCEEDED alone would take a miss for a
  // hit and use a pointer that was never set.
  EXPECT_EQ(encoders->FindEncoder(junk, empty, &untouched), S_FALSE);
  EXPECT_EQ(untouched, reinterpret_cast<IVideoInputEncoder *>(0x1));
  SysFreeString(junk);
  SysFreeString(clsid);
  SysFreeString(empty);
}

// The enumerator walks the visible list in order, the same objects get_Item
// gives, and keeps them alive once every other reference is gone.
TEST_F(VideoInputEncodersTest, EnumeratorWalksTheVisibleListAndHoldsItsItems) {
  CComPtr<IVideoInputs> inputs;
  auto input = FirstInput(inputs);
  CComPtr<IVideoInputEncoders> encoders;
  ASSERT_EQ(input->get_Encoders(&encoders), S_OK);
  LONG count = 0;
  ASSERT_EQ(encoders->get_Count(&count), S_OK);
  ASSERT_EQ(count, 2);
  std::vector<IVideoInputEncoder *> by_index;
  // Keeps bare addresses: the reference from ItemAt ends with the statement. They serve for
  // comparison only and add nothing to the lifetime of the items, which would spoil the check
  // below.
  for (LONG i = 0; i < count; ++i) by_index.push_back(ItemAt(encoders, i));
  EXPECT_EQ(encoders->get__NewEnum(nullptr), E_POINTER);
  CComPtr<IUnknown> unknown;
  ASSERT_EQ(encoders->get__NewEnum(&unknown), S_OK);
  CComPtr<IEnumVARIANT> items;
  ASSERT_EQ(unknown->QueryInterface(uuid_of<IEnumVARIANT>(), reinterpret_cast<void **>(&items)), S_OK);
  // From here on, the enumerator is the only thing the test still holds. If it kept no references
  // of its own, the loop would touch destroyed items.
  unknown.Release();
  encoders.Release();
  input.Release();
  inputs.Release();

  // The second pass shows that Reset goes back to the start and that walking the list does not use
  // up the items.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    std::vector<std::u16string> clsids;
    for (std::size_t i = 0;; ++i) {
      VARIANT item;
      VariantInit(&item);
      if (items->Next(1, &item, nullptr) != S_OK) break;
      ASSERT_EQ(item.vt, VT_DISPATCH);
      CComPtr<IVideoInputEncoder> encoder;
      ASSERT_EQ(item.pdispVal->QueryInterface(uuid_of<IVideoInputEncoder>(), reinterpret_cast<void **>(&encoder)),
                S_OK);
      // Drops the variant's reference; the encoder pointer got its own from QueryInterface and
      // stays valid.
      VariantClear(&item);
      // Guards the index into by_index in case the enumerator yields more items than get_Count
      // promised.
      ASSERT_LT(i, by_index.size());
      EXPECT_EQ(encoder.p, by_index[i]);
      BSTR clsid = nullptr;
      ASSERT_EQ(encoder->get_ClassIdentifier(&clsid), S_OK);
      clsids.push_back(Text(clsid));
    }
    EXPECT_EQ(clsids, (std::vector<std::u16string>{kNvenc, kSoftware}));
    ASSERT_EQ(items->Reset(), S_OK);
  }
}

// Both encoders of the default machine, NVENC through the engine's own
// transform and the system's software encoder.
class EncoderVariants : public VideoInputEncodersTest, public ::testing::WithParamInterface<const char16_t *> {};

TEST_P(EncoderVariants, CarryFourByteLengthCodecData) {
  CComPtr<IVideoInputs> inputs;
  auto input = FirstInput(inputs);
  CComPtr<IVideoInputEncoders> encoders;
  ASSERT_EQ(input->get_Encoders(&encoders), S_OK);
  CComPtr<IVideoInputEncoder> encoder;
  VARIANT by_clsid = Bstr(GetParam());
  // A class identifier as text picks the entry here, where other tests pass a position.
  ASSERT_EQ(encoders->get_Item(by_clsid, &encoder), S_OK);
  VariantClear(&by_clsid);
  CComPtr<IVideoInputEncoderMode> mode;
  ASSERT_EQ(encoder->CreateMode(&mode), S_OK);
  // Zero width and a negative frame rate are refused by the setters themselves, before an encoder
  // is involved. The valid values below must still be accepted afterwards.
  EXPECT_EQ(mode->put_Width(0), E_INVALIDARG);
  EXPECT_EQ(mode->put_FrameRate(-1.0), E_INVALIDARG);
  ASSERT_EQ(mode->put_Width(1280), S_OK);
  ASSERT_EQ(mode->put_Height(720), S_OK);
  ASSERT_EQ(mode->put_FrameRate(59.94), S_OK);

  // The index runs on over both calls instead of starting again. Its first value is taken as
  // found, and the rest follow from it: the last variant of the second round has first_index + 1 *
  // 3 + 2, that is first_index + 5.
  ULONG first_index = 0;
  for (int round = 0; round < 2; ++round) {
    VARIANT variants;
    ASSERT_EQ(encoder->GetCodecDataVariants(mode, &variants), S_OK);
    ASSERT_EQ(variants.vt, VT_ARRAY | VT_VARIANT);
    VARIANT *elements = nullptr;
    ASSERT_EQ(SafeArrayAccessData(variants.parray, reinterpret_cast<void **>(&elements)), S_OK);
    const struct {
      const char16_t *name;
      // The profile_idc values of the H.264 standard, compared below with the byte that follows
      // the SPS header byte.
      BYTE profile;
    } expected[] = {{u"H.264 High", 100}, {u"H.264 Main", 77}, {u"H.264 Baseline", 66}};
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      CComPtr<IVideoInputEncoderCodecDataVariant> variant;
      ASSERT_EQ(elements[i].vt, VT_DISPATCH);
      ASSERT_EQ(elements[i].pdispVal->QueryInterface(uuid_of<IVideoInputEncoderCodecDataVariant>(),
                                                     reinterpret_cast<void **>(&variant)),
                S_OK);
      BSTR name = nullptr;
      variant->get_Name(&name);
      EXPECT_EQ(Text(name), expected[i].name);
      ULONG index = 0;
      variant->get_Index(&index);
      if (round == 0 && i == 0) first_index = index;
      EXPECT_EQ(index, first_index + static_cast<ULONG>(round * 3 + i));
      VARIANT data;
      ASSERT_EQ(variant->get_CodecData(&data), S_OK);
      ASSERT_EQ(data.vt, VT_ARRAY | VT_UI1);
      BYTE *bytes = nullptr;
      SafeArrayAccessData(data.parray, reinterpret_cast<void **>(&bytes));
      const ULONG size = data.parray->rgsabound[0].cElements;
      // SPS then PPS, each behind its 4-byte length, no start codes.
      ASSERT_GT(size, 8u);
      // The length is big-endian and does not count its own four bytes: 0, 0, 0, 25 means that a
      // unit of 25 bytes starts at offset 4 and the next length at offset 29.
      const ULONG sps = (ULONG{bytes[0]} << 24) | (ULONG{bytes[1]} << 16) | (ULONG{bytes[2]} << 8) | bytes[3];
      // The low five bits of a unit's first byte give its type; 7 is a sequence parameter set.
      EXPECT_EQ(bytes[4] & 0x1F, 7);
      EXPECT_EQ(bytes[5], expected[i].profile);
      // Has to hold before the next reads: it puts the four bytes of the second length and the
      // header byte at 8 + sps inside the array.
      ASSERT_LT(4 + sps + 4, size);
      const ULONG pps = (ULONG{bytes[4 + sps]} << 24) | (ULONG{bytes[5 + sps]} << 16) | (ULONG{bytes[6 + sps]} << 8) |
                        bytes[7 + sps];
      // Type 8 is a picture parameter set.
      EXPECT_EQ(bytes[8 + sps] & 0x1F, 8);
      // Both lengths and both units must account for the whole array, so a third unit or stray
      // padding would fail here.
      EXPECT_EQ(4 + sps + 4 + pps, size);
      // The lock must go before VariantClear, since a locked safe array cannot be destroyed.
      SafeArrayUnaccessData(data.parray);
      VariantClear(&data);
      CComPtr<IVideoInputEncoderMode> made_for;
      EXPECT_EQ(variant->get_Mode(&made_for), S_OK);
      // The variant gives back the caller's own mode object, not a copy with the same settings.
      EXPECT_EQ(made_for.p, mode.p);
    }
    SafeArrayUnaccessData(variants.parray);
    VariantClear(&variants);
  }
  // 640 would be a valid width; it is refused because the mode has been used for codec data by
  // now. Changing it would leave the existing variants describing a different mode.
  EXPECT_EQ(mode->put_Width(640), E_ACCESSDENIED);
  VARIANT none;
  EXPECT_EQ(encoder->GetCodecDataVariants(nullptr, &none), E_INVALIDARG);
  // An interface pointer that is not null but belongs to something other than an encoder mode must
  // be rejected as well, so the argument's type is checked.
  EXPECT_EQ(encoder->GetCodecDataVariants(input, &none), E_INVALIDARG);
}

// The fixture's kSoftware and kNvenc hold the same texts, but they are protected members and
// cannot be named at namespace scope.
INSTANTIATE_TEST_SUITE_P(DefaultMachine, EncoderVariants,
                         ::testing::Values(u"{6CA50344-051A-4DED-9779-A43305165E35}",
                                           u"{4E498B6F-7DCA-403E-A523-912A73943341}"));

TEST_F(VideoInputEncodersTest, TwoNvidiaAdaptersAndEnumeratedTransforms) {
  // A copy of the default adapter, so it has the same vendor; the LUID and the instance identifier
  // have to differ for it to count as a second one.
  sim::Adapter second = sim::default_adapter();
  second.description = u"Simulated Second NVIDIA Adapter";
  second.luid = {0x0000D001, 0};
  second.instance_id = "PCI\\VEN_10DE&DEV_2484&SUBSYS_146B10DE&REV_A1\\4&0&0&0010";
  sim::set_adapters({sim::default_adapter(), second});
  // The second adapter's transform list repeats the engine's own class (listed
  // once) and brings one of its own, which the HEVC pass reports again.
  sim::set_hardware_encoders(second.luid, {{"Engine duplicate", CLSID_CNvcEncoderTransform, "url1",
                                            MFVideoFormat_H264},
                                           {"Vendor H.264", kEnumeratedEncoder, "url2", MFVideoFormat_H264},
                                           {"Vendor H.265", kEnumeratedEncoder, "url2", MFVideoFormat_HEVC}});
  CComPtr<IVideoInputs> inputs;
  auto input = FirstInput(inputs);
  auto encoders = Discover(input, AlwaysFound());
  const std::u16string on = u" on Simulated Second NVIDIA Adapter";
  auto seen = List(encoders);
  // The filters in their initial state hide the HEVC entries and the enumerated transform, leaving
  // NVENC on each adapter and the software encoder.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].clsid, kNvenc);
  EXPECT_FALSE(seen[0].cross);
  EXPECT_EQ(seen[0].probe_identifier, 1u);
  EXPECT_EQ(seen[0].mode, 0u);
  EXPECT_EQ(seen[1].clsid, kNvenc);
  EXPECT_TRUE(seen[1].cross);
  EXPECT_EQ(seen[1].display_name, on);
  EXPECT_EQ(seen[1].probe_identifier, 2u);
  EXPECT_EQ(seen[2].clsid, kSoftware);

  // All of them: HEVC engine entries and the enumerated transform (once,
  // recorded as H.264 whichever pass reported it).
  ASSERT_EQ(encoders->put_ExcludeHevc(VARIANT_FALSE), S_OK);
  // The filters act on the existing collection: no new discovery runs, yet the next List shows the
  // entries that were hidden.
  ASSERT_EQ(encoders->put_IncludeEnumeratedTransforms(VARIANT_TRUE), S_OK);
  seen = List(encoders);
  std::vector<std::u16string> order;
  // A plus sign marks a cross-adapter entry, so a single comparison covers both the order and the
  // flag. Entries on the input's own adapter come first, then those of the other adapter with its
  // enumerated transform last, and the software encoder closes the list.
  for (const auto &s : seen) order.push_back(s.clsid + (s.cross ? u"+" : u""));
  EXPECT_EQ(order, (std::vector<std::u16string>{kNvenc, kNvencHevc, std::u16string(kNvenc) + u"+",
                                                std::u16string(kNvencHevc) + u"+",
                                                u"{11112222-3333-4444-5555-666677778888}+", kSoftware}));
  EXPECT_EQ(seen[4].display_name, u"Vendor H.264" + on);

  // A text that is a number picks by position; a hidden class's text is no
  // number.
  ASSERT_EQ(encoders->put_ExcludeHevc(VARIANT_TRUE), S_OK);
  // Puts the filters back to the three-entry list, so position 1 below is NVENC on the second
  // adapter.
  ASSERT_EQ(encoders->put_IncludeEnumeratedTransforms(VARIANT_FALSE), S_OK);
  CComPtr<IVideoInputEncoder> second_visible;
  VARIANT one = Bstr(u"1");
  ASSERT_EQ(encoders->get_Item(one, &second_visible), S_OK);
  BSTR identifier = nullptr;
  second_visible->get_EncoderInstanceIdentifier(&identifier);
  EXPECT_EQ(Text(identifier), u"PCI\\VEN_10DE&DEV_2484&SUBSYS_146B10DE&REV_A1\\4&1A2B3C4D&0&0008");
  second_visible->get_EncoderAdapterIdentifier(&identifier);
  // Built from the second adapter's LUID: the high part 0, a dot, then the low part 0xD001 as
  // eight hexadecimal digits.
  EXPECT_EQ(Text(identifier), u"0.0x0000D001");
  VARIANT hidden = Bstr(u"{0F81CAE9-76E1-489C-B3FA-8EEE6B569B91}");
  CComPtr<IVideoInputEncoder> none;
  // The HEVC class is in the collection but filtered out, and looking it up by its text must not
  // get round the filter.
  EXPECT_TRUE(FAILED(encoders->get_Item(hidden, &none)));
  // One past the end: three entries are visible, at positions 0 to 2.
  VARIANT far = Bstr(u"3");
  EXPECT_EQ(encoders->get_Item(far, &none), E_INVALIDARG);
  VariantClear(&one);
  VariantClear(&hidden);
  VariantClear(&far);

  // The cross-adapter probe copies a frame through Direct3D 12: mode 2,
  // once. Its waits for the transform's events end after 200 ms of tick
  // count; the manual clock holds the count, so that no load can end them.
  sim::set_manual_clock(true);
  EXPECT_EQ(encoders->ProbeCrossAdapter(), S_OK);
  // Turned off again as soon as the probe returns, so that the rest of the run has a moving clock.
  sim::set_manual_clock(false);
  seen = List(encoders);
  // The entry on the input's own adapter needs no cross-adapter copy, so the probe leaves its mode
  // at 0.
  EXPECT_EQ(seen[0].mode, 0u);
  EXPECT_EQ(seen[1].mode, 2u);
}

TEST_F(VideoInputEncodersTest, ADisplayOnAnotherVendorsAdapterGetsCrossAdapterEntriesOnly) {
  sim::Adapter basic = sim::default_adapter();
  basic.description = u"Simulated Basic Render Driver";
  // With a vendor other than NVIDIA's, the adapter that drives the display must not get an NVENC
  // entry of its own.
  basic.vendor_id = 0x1414;
  basic.luid = {0x0000E001, 0};
  basic.instance_id = "PCI\\VEN_1414&DEV_008C&SUBSYS_00000000&REV_00\\3&0&0&0018";
  sim::set_adapters({basic, sim::default_adapter()});
  // The adapter number is a position in the list set just before, so 0 ties the only monitor to
  // the basic adapter and leaves the NVIDIA one without a display.
  sim::set_monitors({{.rect = {0, 0, 1920, 1080}, .primary = true, .adapter = 0}});
  CComPtr<IVideoInputs> inputs;
  auto input = FirstInput(inputs);
  auto seen = List(Discover(input, AlwaysFound()));
  // Nothing is listed for the basic adapter itself, although the probe judges by no more than the
  // device it is given.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].clsid, kNvenc);
  EXPECT_TRUE(seen[0].cross);
  EXPECT_EQ(seen[0].display_name, u" on Simulated NVIDIA Adapter");
  // Numbering starts at 1 with the first engine entry found, even if that is a cross-adapter one;
  // on the machine with two NVIDIA adapters the same kind of entry had 2.
  EXPECT_EQ(seen[0].probe_identifier, 1u);
  EXPECT_EQ(seen[1].clsid, kSoftware);
}

// Needs no fixture, since ExtractCodecData works on plain bytes without an engine or a simulated
// machine.
TEST(CodecData, BothHeaderFormsBecomeFourByteLengths) {
  // Each output unit is its length in four big-endian bytes followed by its content. In the second
  // row the zeros before the next start code belong to that code, so the first unit is 0x67, 0xA
  // with length 2, while the zero at the very end has no code after it and counts towards the last
  // unit. In the fifth row the length 1 yields 'a'; the next one claims 9 bytes where one is left,
  // so the output ends with what is complete.
  struct Case {
    const char *what;
    std::vector<BYTE> header;
    std::vector<BYTE> codec_data;
  } cases[] = {
      {"four-byte start codes",
       {0, 0, 0, 1, 0x67, 0xA, 0xB, 0, 0, 0, 1, 0x68, 0xC},
       {0, 0, 0, 3, 0x67, 0xA, 0xB, 0, 0, 0, 2, 0x68, 0xC}},
      {"three-byte start codes, trailing zeros of the last kept",
       {0, 0, 1, 0x67, 0xA, 0, 0, 1, 0x68, 0},
       {0, 0, 0, 2, 0x67, 0xA, 0, 0, 0, 2, 0x68, 0}},
      {"an empty unit is dropped", {0, 0, 0, 1, 0, 0, 0, 1, 0x68}, {0, 0, 0, 1, 0x68}},
      {"two-byte lengths", {0, 4, 'a', 'b', 'c', 'd', 0, 2, 'e', 'f'},
       {0, 0, 0, 4, 'a', 'b', 'c', 'd', 0, 0, 0, 2, 'e', 'f'}},
      {"a length past the end stops", {0, 1, 'a', 0, 9, 'b'}, {0, 0, 0, 1, 'a'}},
      {"empty", {}, {}},
  };
  for (const auto &c : cases) {
    // In the last row the vector is empty and data() may be null, so a size of 0 has to be handled
    // without reading through the pointer.
    EXPECT_EQ(ExtractCodecData(c.header.data(), c.header.size()), c.codec_data) << c.what;
  }
}

}  // namespace
