// Texts of results, GUIDs, FourCCs, variant types and values. Message texts
// are set through the control face; no test asserts the platform's wording.
#include <cstring>
#include <string>

#include "DesktopCapture/FormatString.h"
#include "DesktopCapture/MessageModules.h"
#include "DesktopCapture/ResultNames.h"
#include "engine_fixture.h"
#include "sim/machine.h"

namespace {

using namespace DesktopCapture;
using ResultNamesTest = Engine;

std::u16string S(const CStringW &text) { return text.str(); }

// A FourCC-based subtype GUID of four characters.
GUID FourCc(DWORD data1) { return {data1, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}}; }
constexpr DWORD kNv12 = 0x3231564E;

TEST_F(ResultNamesTest, FormatStringFollowsMsvcWidePrintf) {
  const char16_t wide[] = u"wide";
  EXPECT_EQ(S(FormatString(u"%s|%ls|%hs", wide, wide, "narrow")), u"wide|wide|narrow");
  EXPECT_EQ(S(FormatString(u"%I64d %I64u", static_cast<LONGLONG>(-5), static_cast<ULONGLONG>(1) << 40)),
            u"-5 1099511627776");
  EXPECT_EQ(S(FormatString(u"%zu", static_cast<std::size_t>(42))), u"42");
  EXPECT_EQ(S(FormatString(u"0x%p", reinterpret_cast<void *>(0xABCDEF))), u"0x0000000000ABCDEF");
  EXPECT_EQ(S(FormatString(u"%08X %04x %.3f", 0xBEEFu, 0xAu, 1.5)), u"0000BEEF 000a 1.500");
  EXPECT_EQ(JoinStrings({"A", "B", "C"}), "A | B | C");
}

TEST_F(ResultNamesTest, ResultTextComesFromTheRightTable) {
  sim::set_message_text("kernel32.dll", 87, "Argument text.\r\n");
  sim::set_message_text("mferror.dll", 0xC00D36B4, "Media type text.\r\n");
  sim::set_message_text("slc.dll", 0xC004F012, "Licence text.\r\n");
  sim::set_message_text("kernel32.dll", 0xC004C001, "System licence text.\r\n");
  sim::set_message_text("kernel32.dll", 0x887A0005, "Device gone text.\r\n");
  struct Case {
    DWORD code;
    std::u16string text;
  };
  const Case cases[] = {
      // Win32 facility: the system text, no symbolic name.
      {0x80070057, u"Argument text (0x80070057)"},
      {0xC00D36B4, u"Media type text (0xC00D36B4; MF_E_INVALIDMEDIATYPE)"},
      // A Media Foundation code nobody knows: the empty text, then the code.
      {0xC00D9999, u" (0xC00D9999)"},
      {0xC004F012, u"Licence text (0xC004F012)"},
      // No licensing text: the system's.
      {0xC004C001, u"System licence text (0xC004C001)"},
      {0x887A0005, u"Device gone text (0x887A0005; DXGI_ERROR_DEVICE_REMOVED)"},
      {0x887B0001, u" (0x887B0001; DXGI_DDI_ERR_WASSTILLDRAWING)"},
      // Unknown, and the system has no message: nothing.
      {0x8123ABCD, u""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(S(GetResultText(static_cast<HRESULT>(c.code))), c.text);
  }
}

TEST_F(ResultNamesTest, NameTablesAreInGroupOrderWithUniqueCodes) {
  const auto &results = ResultNameTable();
  ASSERT_GE(results.size(), 12u);
  EXPECT_STREQ(results[0].name, "S_OK");
  EXPECT_STREQ(results[11].name, "E_ACCESSDENIED");
  for (std::size_t i = 0; i < results.size(); ++i) {
    for (std::size_t j = i + 1; j < results.size(); ++j) EXPECT_NE(results[i].code, results[j].code) << results[j].name;
  }
  EXPECT_EQ(DxgiResultNameTable().size(), 40u);
  EXPECT_STREQ(GuidNameTable().front().name, "GUID_NULL");
}

TEST_F(ResultNamesTest, ResultNameOfAnUnknownCode) {
  EXPECT_EQ(S(GetResultName(E_POINTER, true)), u"E_POINTER");
  EXPECT_EQ(S(GetResultName(static_cast<HRESULT>(0x00001234), true)), u"");
  EXPECT_EQ(S(GetResultName(static_cast<HRESULT>(0x00001234), false)), u"0x1234");
}

TEST_F(ResultNamesTest, GuidNamesAndFourCcTexts) {
  const GUID unknown = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
  EXPECT_EQ(S(GuidToName(GUID_NULL, true)), u"GUID_NULL");
  EXPECT_EQ(S(GuidToName(IUnknown::iid, true)), u"IID_IUnknown");
  EXPECT_EQ(S(GuidToName(FourCc(kNv12), true)), u"FourCC NV12");
  EXPECT_EQ(S(GuidToName(unknown, false)), u"{12345678-9ABC-DEF0-0102-030405060708}");
  EXPECT_EQ(S(GuidToName(unknown, true)), u"");

  CStringW text;
  EXPECT_TRUE(FourCcToText(FourCc(0x00000001), &text));
  EXPECT_EQ(S(text), u"FourCC 0x00000001");  // a byte below 0x20
  EXPECT_TRUE(FourCcToText(FourCc(kNv12)));
  EXPECT_FALSE(FourCcToText(unknown, &text));
}

TEST_F(ResultNamesTest, TypeTexts) {
  EXPECT_EQ(S(VarTypeToText(0x1011)), u"VT_VECTOR | VT_UI1");
  EXPECT_EQ(S(VarTypeToText(0x0048)), u"VT_CLSID");
  EXPECT_EQ(S(VarTypeToText(0x0100)), u"0x100");
  EXPECT_EQ(S(VarTypeToText(0x8003)), u"0x8003");  // VT_RESERVED is no PROPVARIANT flag
  EXPECT_EQ(S(VariantTypeToText(0x8003)), u"VT_RESERVED | VT_I4");
  EXPECT_EQ(S(VariantTypeToText(0x3008)), u"VT_VECTOR | VT_ARRAY | VT_BSTR");
  EXPECT_EQ(S(AttributeTypeToText(4113)), u"MF_ATTRIBUTE_BLOB");
  EXPECT_EQ(S(AttributeTypeToText(3)), u"0x3");

  const std::vector<FlagName> with_zero = {{0, "NONE"}, {1, "ONE"}, {2, "TWO"}};
  const std::vector<FlagName> without_zero = {{1, "ONE"}, {6, "SIX"}};
  EXPECT_EQ(S(FlagsToText(with_zero, 0)), u"NONE");
  EXPECT_EQ(S(FlagsToText(without_zero, 0)), u"0");
  EXPECT_EQ(S(FlagsToText(with_zero, 3)), u"ONE | TWO");
  // A flag whose bits overlap takes all of its bits; the rest comes last.
  EXPECT_EQ(S(FlagsToText(without_zero, 0x13)), u"ONE | SIX | 0x10");
}

TEST_F(ResultNamesTest, VariantTexts) {
  VARIANT text;
  VariantInit(&text);
  text.vt = VT_BSTR;
  text.bstrVal = SysAllocString(u"abc");
  EXPECT_EQ(S(VariantToText(text)), u"VT_BSTR \"abc\"");
  VariantClear(&text);
  VARIANT empty;
  VariantInit(&empty);
  EXPECT_EQ(S(VariantToText(empty)), u"VT_EMPTY");
  VARIANT number;
  VariantInit(&number);
  number.vt = VT_I4;
  number.lVal = -7;
  EXPECT_EQ(S(VariantToText(number)), u"VT_I4 -7");
}

TEST_F(ResultNamesTest, PropVariantTexts) {
  PROPVARIANT size;
  PropVariantInit(&size);
  size.vt = VT_UI8;
  size.uhVal = (1920ull << 32) | 1080;
  EXPECT_EQ(S(PropVariantToText(size)), u"8246337209400 (Type VT_UI8, 0x00000780 0x00000438, 1920 1080)");

  PROPVARIANT negative;
  PropVariantInit(&negative);
  negative.vt = VT_UI4;
  negative.ulVal = 0xFFFFFFFE;
  EXPECT_EQ(S(PropVariantToText(negative)), u"4294967294 (Type VT_UI4, -2)");

  PROPVARIANT subtype;
  PropVariantInit(&subtype);
  subtype.vt = VT_CLSID;
  subtype.puuid = static_cast<CLSID *>(CoTaskMemAlloc(sizeof(CLSID)));
  *subtype.puuid = FourCc(kNv12);
  // The name (a FourCC-based GUID's name is its FourCC text), then the FourCC note.
  EXPECT_EQ(S(PropVariantToText(subtype)),
            u"{3231564E-0000-0010-8000-00AA00389B71} (Type VT_CLSID, FourCC NV12, FourCC NV12)");
  PropVariantClear(&subtype);

  PROPVARIANT blob;
  PropVariantInit(&blob);
  blob.vt = static_cast<VARTYPE>(VT_VECTOR | VT_UI1);
  blob.caub.cElems = 200;
  blob.caub.pElems = static_cast<BYTE *>(CoTaskMemAlloc(200));
  std::memset(blob.caub.pElems, 0xAB, 200);
  std::u16string shown;
  for (int i = 0; i < 128; ++i) shown += u"AB ";
  shown.pop_back();
  EXPECT_EQ(S(PropVariantToText(blob)), shown + u"... (Type VT_VECTOR | VT_UI1)");
  PropVariantClear(&blob);

  PROPVARIANT unknown_type;
  PropVariantInit(&unknown_type);
  unknown_type.vt = 64;  // VT_FILETIME: no conversion here
  EXPECT_EQ(S(PropVariantToText(unknown_type)), u"??? (Type VT_FILETIME)");
}

TEST_F(ResultNamesTest, MessageModulesAreLoadedOnceAndFailuresAreNotCached) {
  EXPECT_THROW(LoadMessageModule(nullptr), CAtlException);
  // A name no other text of the engine loads.
  sim::fail_call("LoadLibraryExW", ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(LoadMessageModule(u"user32.dll"), nullptr);
  const std::size_t loads = sim::module_load_count("user32.dll");
  HMODULE module = LoadMessageModule(u"USER32.DLL");
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(LoadMessageModule(u"user32.dll"), module);
  EXPECT_EQ(sim::module_load_count("user32.dll"), loads + 1);
}

}  // namespace
