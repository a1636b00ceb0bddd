// The engine's property bag: conversions on read, replacement, and the
// iteration order that pipeline texts expose.
#include <functional>
#include <string>
#include <vector>

#include "DesktopCapture/PropertyMap.h"
#include "engine_fixture.h"

using namespace DesktopCapture;

namespace {

// Fixture for the map tests; the setters wrap a value in a VARIANT and go through SetValue, so the
// tests exercise the same storing path whatever the type.
class PropertyMap : public Engine {
 protected:
  static void SetText(CPropertyMap &map, const WCHAR *name, const WCHAR *text) {
    CComVariant value(text);
    map.SetValue(name, value);
  }
  // The type tag is set by hand so the stored variant is exactly VT_I4, which gives the conversion
  // checks a known starting type.
  static void SetNumber(CPropertyMap &map, const WCHAR *name, LONG number) {
    CComVariant value;
    value.vt = VT_I4;
    value.lVal = number;
    map.SetValue(name, value);
  }
  // Names are copied out in the order ForEach visits them and left unsorted, because that order is
  // what the callers compare.
  static std::vector<std::u16string> Names(const CPropertyMap &map) {
    std::vector<std::u16string> names;
    map.ForEach([&](const CStringW &name, const VARIANT &) { names.push_back(name.str()); });
    return names;
  }
};

TEST_F(PropertyMap, ReadersConvertOrReportAbsence) {
  CPropertyMap map;
  SetText(map, u"Twelve", u"12");
  SetText(map, u"Word", u"abc");
  SetNumber(map, u"Seven", 7);
  SetNumber(map, u"VideoTimeScaleFactor", 2);

  LONG number = 0;
  EXPECT_TRUE(map.GetInt32(u"Twelve", &number));
  EXPECT_EQ(number, 12);
  // A value that cannot become a number raises; false is kept for a name that is not in the map.
  EXPECT_EQ(Thrown([&] { map.GetInt32(u"Word", &number); }), DISP_E_TYPEMISMATCH);
  EXPECT_FALSE(map.GetInt32(u"twelve", &number)) << "names are case-sensitive";
  EXPECT_EQ(Thrown([&] { map.GetInt32(nullptr, &number); }), E_FAIL);
  EXPECT_EQ(map.GetInt32OrDefault(u"Seven", 1), 7);
  EXPECT_EQ(map.GetInt32OrDefault(u"Absent", 1), 1);

  CStringW text;
  EXPECT_TRUE(map.GetString(u"Seven", &text));
  EXPECT_EQ(text, CStringW(u"7"));
  EXPECT_FALSE(map.GetString(u"Absent", &text));
  EXPECT_EQ(Thrown([&] { map.GetString(nullptr, &text); }), E_FAIL);

  double factor = 0;
  // The reader takes no name: it finds the entry stored above under VideoTimeScaleFactor and
  // widens the VT_I4 2 to the double 2.0.
  EXPECT_TRUE(map.GetVideoTimeScaleFactor(&factor));
  EXPECT_EQ(factor, 2.0);

  CComVariant copy;
  // GetValue hands back the stored type without converting it, so the text arrives as a VT_BSTR.
  EXPECT_TRUE(map.GetValue(u"Word", &copy));
  ASSERT_EQ(copy.vt, VT_BSTR);
  EXPECT_EQ(std::u16string(copy.bstrVal), u"abc");
  EXPECT_FALSE(map.GetValue(u"Absent", &copy));
}

TEST_F(PropertyMap, SetReplacesAndRemoveAllEmpties) {
  CPropertyMap map;
  SetText(map, u"Name", u"first");
  SetText(map, u"Name", u"second");
  EXPECT_EQ(map.GetCount(), 1u);
  CStringW text;
  EXPECT_TRUE(map.GetString(u"Name", &text));
  EXPECT_EQ(text, CStringW(u"second"));
  map.RemoveAll();
  EXPECT_EQ(map.GetCount(), 0u);
  EXPECT_FALSE(map.GetString(u"Name", &text));
  // The map must stay usable after RemoveAll, and the name may come back with another type.
  SetNumber(map, u"Name", 3);
  EXPECT_EQ(map.GetInt32OrDefault(u"Name", 0), 3);
}

// "a" (97) and "r" (114) share bin 12 of 17, "b" is 13, "c" 14: bins in
// ascending order, the newer entry first inside a bin.
TEST_F(PropertyMap, IterationFollowsTheBins) {
  CPropertyMap map;
  // "c" goes in first but must come out last, so insertion order cannot pass for bin order.
  for (const WCHAR *name : {u"c", u"a", u"b", u"r"}) SetNumber(map, name, 0);
  EXPECT_EQ(Names(map), (std::vector<std::u16string>{u"r", u"a", u"b", u"c"}));
  EXPECT_EQ(map.GetBinCount(), 17u);
}

// Past 2.25 entries a bin the map grows to 53 bins (the first prime of its
// ladder at or above 39 / 0.75); the order follows the new bins.
TEST_F(PropertyMap, GrowthRebinsAndKeepsEverything) {
  CPropertyMap map;
  std::vector<std::u16string> names;
  for (int i = 0; i < 39; ++i) {
    names.push_back(u"Property" + std::u16string(1, static_cast<char16_t>(u'A' + i)));
    SetNumber(map, names.back().c_str(), i);
    // 17 bins * 2.25 = 38.25, so 38 entries still fit and the 39th (i = 38) triggers the growth;
    // 39 / 0.75 = 52 then leads to 53.
    EXPECT_EQ(map.GetBinCount(), i < 38 ? 17u : 53u);
  }
  // The default of -1 equals no stored value, so an entry lost while rebinning shows up.
  for (int i = 0; i < 39; ++i) EXPECT_EQ(map.GetInt32OrDefault(names[i].c_str(), -1), i);

  auto bin = [](const std::u16string &name) {
    ULONG h = 0;
    // Recomputes the hash the map is expected to use; the unsigned arithmetic wraps on these
    // nine-character names, and the map's has to wrap alike.
    for (char16_t c : name) h = h * 33 + c;
    return h % 53;
  };
  const auto order = Names(map);
  ASSERT_EQ(order.size(), 39u);
  // Only a step down to a lower bin fails; the order inside one bin is not checked here.
  for (std::size_t i = 1; i < order.size(); ++i) EXPECT_LE(bin(order[i - 1]), bin(order[i])) << i;
}

}  // namespace
