// The engine's root object: the input collections it keeps, sessions on
// engine inputs only, the hardware encoder list per vendor, the small slots,
// and root objects from side libraries: only bare names, loaded from the
// engine's own folder.
#include <dlfcn.h>

#include <filesystem>
#include <string>
#include <vector>

#include "DesktopCapture/DesktopCapture.h"
#include "DesktopCapture/Session.h"
#include "DesktopCapture/SideLibraries.h"
#include "engine_fixture.h"
#include "sim/graphics.h"
#include "sim/machine.h"
#include "win/com/oleauto.h"

using namespace DesktopCapture;

namespace {

// Built next to this test's executable (the engine's module here).
constexpr char16_t kSideLibrary[] = u"zp_side_engine.so";
constexpr char16_t kSideLibraryWithoutExport[] = u"zp_side_engine_no_export.so";

std::u16string Text(BSTR text) { return text == nullptr ? u"" : std::u16string(text, SysStringLen(text)); }

// The elements of a VT_ARRAY | VT_VARIANT.
std::vector<VARIANT *> Items(const VARIANT &array) {
  EXPECT_EQ(array.vt, VT_ARRAY | VT_VARIANT);
  if (array.vt != (VT_ARRAY | VT_VARIANT)) return {};
  LONG upper = -1;
  EXPECT_EQ(SafeArrayGetUBound(array.parray, 1, &upper), S_OK);
  VARIANT *data = nullptr;
  EXPECT_EQ(SafeArrayAccessData(array.parray, reinterpret_cast<void **>(&data)), S_OK);
  EXPECT_EQ(SafeArrayUnaccessData(array.parray), S_OK);
  std::vector<VARIANT *> items;
  for (LONG i = 0; i <= upper; ++i) items.push_back(&data[i]);
  return items;
}

std::vector<std::u16string> Texts(const VARIANT &array) {
  std::vector<std::u16string> texts;
  for (VARIANT *item : Items(array)) {
    EXPECT_EQ(item->vt, VT_BSTR);
    texts.push_back(item->vt == VT_BSTR ? Text(item->bstrVal) : u"?");
  }
  return texts;
}

class VariantValue {
 public:
  VariantValue() { VariantInit(&value); }
  explicit VariantValue(const std::u16string &text) : VariantValue() {
    value.vt = VT_BSTR;
    value.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  }
  ~VariantValue() { VariantClear(&value); }
  VariantValue(const VariantValue &) = delete;
  VariantValue &operator=(const VariantValue &) = delete;
  VARIANT value;
};

class DesktopCaptureTest : public Engine {
 protected:
  static CComPtr<IDesktopCapture> MakeRoot() {
    CComPtr<IDesktopCapture> root;
    EXPECT_EQ(CDesktopCapture::CreateInstance(nullptr, IID_IDesktopCapture, reinterpret_cast<void **>(&root)), S_OK);
    return root;
  }

  // Whether the library at the path is mapped in the process now.
  static bool Mapped(const std::u16string &path) {
    std::string narrow(path.begin(), path.end());
    void *handle = dlopen(narrow.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) dlclose(handle);
    return handle != nullptr;
  }
};

struct RefusedName {
  const char *what;
  std::u16string name;
};

TEST_F(DesktopCaptureTest, CreateInstanceFromLibraryRefusesAnythingButABareName) {
  // The engine's folder as this process names it (relative when the test
  // was started by a relative path), and its absolute form.
  const std::u16string path = SideLibraryPath(kSideLibrary);
  ASSERT_FALSE(path.empty());
  const std::string absolute = std::filesystem::absolute(std::string(path.begin(), path.end())).string();
  const std::u16string directory = path.substr(0, path.find_last_of(u'/'));
  const std::u16string last = directory.substr(directory.find_last_of(u'/') + 1);
  const std::u16string with_nul = std::u16string(kSideLibrary) + std::u16string(1, u'\0') + u"x";
  // Several of these name the side library itself: a refusal here is not a
  // missing file.
  const std::vector<RefusedName> refused = {
      {"empty", u""},
      {"absolute path of the library", std::u16string(absolute.begin(), absolute.end())},
      {"climbing back into the folder", u"../" + last + u"/" + kSideLibrary},
      {"backslash climb", u"..\\" + last + u"\\" + kSideLibrary},
      {"relative folder", u"./" + std::u16string(kSideLibrary)},
      {"dot-dot alone", u".."},
      {"dot-dot inside", u"zp_side..engine.so"},
      {"drive", u"C:zp_side_engine.so"},
      {"drive and root", u"C:\\Windows\\System32\\mfplat.dll"},
      {"stream colon", std::u16string(kSideLibrary) + u":stream"},
      {"NUL inside", with_nul},
  };
  CComPtr<IDesktopCapture> root = MakeRoot();
  for (const auto &name : refused) {
    SCOPED_TRACE(name.what);
    VariantValue library(name.name);
    IDesktopCapture *object = reinterpret_cast<IDesktopCapture *>(0x1);
    VARIANT_BOOL created = VARIANT_TRUE;
    EXPECT_EQ(root->CreateInstanceFromLibrary(library.value, &object, &created), E_INVALIDARG);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(created, VARIANT_FALSE);
  }
  EXPECT_FALSE(Mapped(path));

  // The arguments themselves.
  VariantValue number;
  number.value.vt = VT_I4;
  IDesktopCapture *object = nullptr;
  EXPECT_EQ(root->CreateInstanceFromLibrary(number.value, &object, nullptr), E_INVALIDARG);
  VariantValue good(kSideLibrary);
  EXPECT_EQ(root->CreateInstanceFromLibrary(good.value, nullptr, nullptr), E_INVALIDARG);
}

TEST_F(DesktopCaptureTest, BareNameLoadsFromTheEngineFolderAndStaysUntilTheRootGoes) {
  const std::u16string path = SideLibraryPath(kSideLibrary);
  CComPtr<IDesktopCapture> root = MakeRoot();
  VariantValue library(kSideLibrary);
  CComPtr<IDesktopCapture> side;
  VARIANT_BOOL created = VARIANT_FALSE;
  ASSERT_EQ(root->CreateInstanceFromLibrary(library.value, &side, &created), S_OK);
  ASSERT_NE(side, nullptr);
  EXPECT_EQ(created, VARIANT_TRUE);
  // The side library's object, not one of ours.
  EXPECT_EQ(side->Reserved(), S_OK);
  void *native = nullptr;
  EXPECT_EQ(side->QueryInterface(CLSID_DesktopCapture, &native), E_NOINTERFACE);
  EXPECT_TRUE(Mapped(path));

  // The created flag is optional.
  CComPtr<IDesktopCapture> second;
  ASSERT_EQ(root->CreateInstanceFromLibrary(library.value, &second, nullptr), S_OK);
  EXPECT_NE(second, nullptr);

  // The root keeps its own references and the library; going, it releases
  // the objects before it frees the library.
  side.Release();
  second.Release();
  EXPECT_TRUE(Mapped(path));
  root.Release();
  EXPECT_FALSE(Mapped(path));
}

TEST_F(DesktopCaptureTest, LibraryThatGivesNoRootObjectAnswersOkWithNothing) {
  CComPtr<IDesktopCapture> root = MakeRoot();
  for (const char16_t *name : {u"zp_no_such_library.so", kSideLibraryWithoutExport, u"mfplat.dll"}) {
    SCOPED_TRACE(std::string(name, name + std::char_traits<char16_t>::length(name)));
    VariantValue library(name);
    IDesktopCapture *object = reinterpret_cast<IDesktopCapture *>(0x1);
    VARIANT_BOOL created = VARIANT_TRUE;
    EXPECT_EQ(root->CreateInstanceFromLibrary(library.value, &object, &created), S_OK);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(created, VARIANT_FALSE);
  }
  // Nothing of a library that gave no object stays loaded.
  EXPECT_FALSE(Mapped(SideLibraryPath(kSideLibraryWithoutExport)));
}

TEST_F(DesktopCaptureTest, CollectionsAreKeptAndSessionsNeedAnEngineInput) {
  CComPtr<IDesktopCapture> root = MakeRoot();
  CComPtr<IVideoInputs> videos;
  CComPtr<IVideoInputs> videos_again;
  ASSERT_EQ(root->get_VideoInputs(&videos), S_OK);
  ASSERT_EQ(root->get_VideoInputs(&videos_again), S_OK);
  EXPECT_EQ(videos.p, videos_again.p);
  LONG count = 0;
  ASSERT_EQ(videos->get_Count(&count), S_OK);
  EXPECT_EQ(count, 1);

  CComPtr<IAudioInputs> audio;
  CComPtr<IAudioInputs> audio_again;
  ASSERT_EQ(root->get_AudioInputs(&audio), S_OK);
  ASSERT_EQ(root->get_AudioInputs(&audio_again), S_OK);
  EXPECT_EQ(audio.p, audio_again.p);
  ASSERT_EQ(audio->get_Count(&count), S_OK);
  EXPECT_EQ(count, 1);

  VARIANT first;
  VariantInit(&first);
  first.vt = VT_I4;
  first.lVal = 0;
  CComPtr<IVideoInput> input;
  ASSERT_EQ(videos->get_Item(first, &input), S_OK);
  CComPtr<ISession> session;
  ASSERT_EQ(root->CreateSession(input, &session), S_OK);
  ASSERT_NE(session, nullptr);
  void *native = nullptr;
  ASSERT_EQ(session->QueryInterface(CLSID_Session, &native), S_OK);
  static_cast<ISession *>(static_cast<CSession *>(native))->Release();

  // Argument order: the input is checked before the out-pointer. An object
  // that is no engine video input (here the collection) is refused.
  ISession *none = nullptr;
  EXPECT_EQ(root->CreateSession(nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(root->CreateSession(input, nullptr), E_POINTER);
  EXPECT_EQ(root->CreateSession(videos, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(root->get_VideoInputs(nullptr), E_POINTER);
  EXPECT_EQ(root->get_AudioInputs(nullptr), E_POINTER);
}

TEST_F(DesktopCaptureTest, EncodersListTheNvidiaAdaptersWhoseEncoderOpens) {
  sim::Adapter good = sim::default_adapter();
  sim::Adapter without = sim::default_adapter();
  without.description = u"Simulated NVIDIA Without Encoder";
  without.luid = {0x0000D002, 0};
  without.nvenc = false;
  without.instance_id = "PCI\\VEN_10DE&DEV_2484&SUBSYS_146B10DE&REV_A1\\4&0&0&0010";
  sim::set_adapters({without, good});

  CComPtr<IDesktopCapture> root = MakeRoot();
  VariantValue list;
  ASSERT_EQ(root->get_Encoders(&list.value), S_OK);
  const auto groups = Items(list.value);
  ASSERT_EQ(groups.size(), 1u);
  const auto group = Items(*groups[0]);
  ASSERT_EQ(group.size(), 4u);
  EXPECT_EQ(Text(group[0]->bstrVal), u"{4E498B6F-7DCA-403E-A523-912A73943341}");
  EXPECT_EQ(Text(group[1]->bstrVal), u"");
  EXPECT_EQ(Text(group[2]->bstrVal), u"VEN_10DE");
  const auto entries = Items(*group[3]);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(Texts(*entries[0]), (std::vector<std::u16string>{u"PCI\\VEN_10DE&DEV_2484&SUBSYS_146B10DE&REV_A1\\4&1A2B3C4D&0&0008",
                                                            u"Simulated NVIDIA Adapter", u"0.0x0000C3A1"}));
}

TEST_F(DesktopCaptureTest, EncodersStayEmptyWithoutAVendorAdapterAndNameTheMissingOut) {
  sim::Adapter other = sim::default_adapter();
  other.vendor_id = 0x1234;
  sim::set_adapters({other});
  CComPtr<IDesktopCapture> root = MakeRoot();
  VariantValue list;
  list.value.vt = VT_I4;  // overwritten, not cleared: an out-argument
  ASSERT_EQ(root->get_Encoders(&list.value), S_OK);
  EXPECT_EQ(list.value.vt, VT_EMPTY);

  EXPECT_EQ(root->get_Encoders(nullptr), E_POINTER);
  CStringW description;
  ASSERT_TRUE(GetThreadErrorDescription(description));
  const std::u16string text(description.GetString());
  EXPECT_NE(text.find(u"CDesktopCapture::get_Encoders"), std::u16string::npos) << std::string(text.begin(), text.end());
  EXPECT_NE(text.find(u"Expression: \"pvEncoders\""), std::u16string::npos);
}

TEST_F(DesktopCaptureTest, SmallSlots) {
  CComPtr<IDesktopCapture> root = MakeRoot();
  EXPECT_EQ(root->Reserved(), S_FALSE);
  EXPECT_EQ(root->SetHostEnvironment(nullptr, 0, nullptr), S_OK);

  // No version block: the path, then 0 and three empty texts.
  VariantValue version;
  ASSERT_EQ(root->GetVersionInformation(&version.value), S_OK);
  const auto items = Items(version.value);
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(Text(items[0]->bstrVal), EngineModulePath());
  EXPECT_FALSE(EngineModulePath().empty());
  EXPECT_EQ(items[1]->vt, VT_UI8);
  EXPECT_EQ(items[1]->ullVal, 0u);
  for (int i = 2; i < 5; ++i) EXPECT_EQ(Text(items[i]->bstrVal), u"") << i;
  EXPECT_EQ(root->GetVersionInformation(nullptr), E_POINTER);

  const std::size_t loads = sim::module_load_count("mfplat.dll");
  VARIANT_BOOL available = VARIANT_FALSE;
  ASSERT_EQ(root->get_MediaFoundationAvailable(&available), S_OK);
  EXPECT_EQ(available, VARIANT_TRUE);
  EXPECT_EQ(sim::module_load_count("mfplat.dll"), loads);
  sim::remove_module("mfplat.dll");
  ASSERT_EQ(root->get_MediaFoundationAvailable(&available), S_OK);
  EXPECT_EQ(available, VARIANT_FALSE);

  // The class identifier answers with the object; error information for
  // this interface only.
  void *native = nullptr;
  ASSERT_EQ(root->QueryInterface(CLSID_DesktopCapture, &native), S_OK);
  static_cast<IDesktopCapture *>(static_cast<CDesktopCapture *>(native))->Release();
  CComPtr<ISupportErrorInfo> support;
  ASSERT_EQ(root->QueryInterface(ISupportErrorInfo::iid, reinterpret_cast<void **>(&support)), S_OK);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IDesktopCapture), S_OK);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IVideoInputs), S_FALSE);
}

}  // namespace
