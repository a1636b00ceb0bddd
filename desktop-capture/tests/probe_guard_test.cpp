// The cross-adapter probe's registry guard on the manual clock: what it
// writes before and after the probe, when it skips, and the texts it reads.
#include <limits>
#include <stdexcept>
#include <string>

#include "DesktopCapture/FormatString.h"
#include "DesktopCapture/ProbeGuard.h"
#include "engine_fixture.h"
#include "sim/graphics.h"
#include "sim/machine.h"
#include "win/advapi32.h"

namespace {

using namespace DesktopCapture;

// Drives the probe guard with a simulated registry and a clock that moves only when told to, and
// compares the stored text before, during and after each run. The fixture supplies two adapters
// whose descriptions form the value name, plus helpers that read and write the value as
// "count,time". A run raises the count before it calls the probe and sets it to 0 once the probe
// returns, so a probe that never returns normally leaves its mark. The last two tests check the
// field and number parsing that such a record depends on, without the fixture.
constexpr const char *kKey = "SOFTWARE\\Zephane\\Server\\DesktopCapture\\CrossAdapterProbe Failure";
// A day in FILETIME units of 100 ns: 86,400 s times 10,000,000.
constexpr LONGLONG kDay = 864'000'000'000LL;
// 2026-01-01 as a FILETIME.
constexpr std::uint64_t kNow = 134'116'992'000'000'000ULL;

// Cuts each UTF-16 unit down to one char, which keeps the text intact only for ASCII.
std::string Narrow(const std::u16string &text) { return std::string(text.begin(), text.end()); }

// Registry string data is counted in bytes and includes the terminator: "3,0" has four units with
// its null and so takes 8 bytes.
sim::RegistryValue Sz(const std::u16string &text) {
  sim::RegistryValue value{REG_SZ, {}};
  const auto *bytes = reinterpret_cast<const BYTE *>(text.c_str());
  value.data.assign(bytes, bytes + (text.size() + 1) * sizeof(char16_t));
  return value;
}

// Two adapters, both taken from one factory, and a clock stopped at kNow, so that the times in the
// records can be compared exactly.
class ProbeGuard : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    sim::Adapter second = sim::default_adapter();
    // The quotes in this description make the value name need escaping; a plain one would leave
    // the doubling of quotes untested.
    second.description = u"Second \"Test\" Adapter";
    second.luid = {0x0000D000, 0};
    second.instance_id = "PCI\\VEN_10DE&DEV_2484&SUBSYS_146B10DE&REV_A1\\4&1A2B3C4D&0&0010";
    sim::set_adapters({sim::default_adapter(), second});
    CComPtr<IDXGIFactory1> factory;
    ASSERT_EQ(CreateDXGIFactory1(uuid_of<IDXGIFactory1>(), reinterpret_cast<void **>(&factory)), S_OK);
    ASSERT_EQ(factory->EnumAdapters1(0, &source_), S_OK);
    ASSERT_EQ(factory->EnumAdapters1(1, &encoder_), S_OK);
    sim::set_manual_clock(true);
    sim::set_system_time(kNow);
  }

  // Both descriptions have blanks, the second a quote: quoted, quote doubled.
  static std::string Name() { return "\"Simulated NVIDIA Adapter\",\"Second \"\"Test\"\" Adapter\""; }

  // Gives nullopt for a missing value, which the tests tell apart from an empty text. The byte
  // count is halved to get UTF-16 units, and trailing nulls are dropped so that the result
  // compares equal to a plain literal.
  static std::optional<std::u16string> Record() {
    const auto value = sim::registry_value(sim::RegistryRoot::CurrentUser, kKey, Name());
    if (!value) return std::nullopt;
    std::u16string text(reinterpret_cast<const char16_t *>(value->data.data()), value->data.size() / 2);
    while (!text.empty() && text.back() == u'\0') text.pop_back();
    return text;
  }
  static void SetRecord(const std::u16string &text) {
    sim::set_registry_value(sim::RegistryRoot::CurrentUser, kKey, Name(), Sz(text));
  }
  // The arguments are in the opposite order to the text: At(kNow, 1) gives "1,134116992000000000".
  static std::u16string At(LONGLONG time, unsigned count) {
    const std::string text = std::to_string(count) + "," + std::to_string(static_cast<std::uint64_t>(time));
    return std::u16string(text.begin(), text.end());
  }

  CComPtr<IDXGIAdapter1> source_;
  CComPtr<IDXGIAdapter1> encoder_;
};

TEST_F(ProbeGuard, RecordsAroundTheProbeAndSkipsAfterThreeLostAttempts) {
  const LONGLONG now = static_cast<LONGLONG>(kNow);
  // A row skips the probe when the count is 3 or more and less than 21 days have passed. At 21
  // days to the unit the count starts over, so the probe sees 1; one unit earlier the record is
  // still in force. A skipped run has no "during" and must leave the old text untouched, even in
  // odd spellings such as "7x", which counts as 7.
  struct Case {
    const char *what;
    std::optional<std::u16string> before;
    bool probed;
    std::optional<std::u16string> during;  // what the probe sees
    std::optional<std::u16string> after;
  } cases[] = {
      {"no value", std::nullopt, true, At(now, 1), At(now, 0)},
      {"two lost, a day ago", At(now - kDay, 2), true, At(now, 3), At(now, 0)},
      {"three lost, a day ago", At(now - kDay, 3), false, std::nullopt, At(now - kDay, 3)},
      {"five lost, 22 days ago", At(now - 22 * kDay, 5), true, At(now, 1), At(now, 0)},
      {"three lost, just under 21 days", At(now - 21 * kDay + 1, 3), false, std::nullopt, At(now - 21 * kDay + 1, 3)},
      {"three lost, 21 days to the unit", At(now - 21 * kDay, 3), true, At(now, 1), At(now, 0)},
      {"count of letters", u"abc," + At(now - kDay, 0).substr(2), true, At(now, 1), At(now, 0)},
      {"digits then text", u"7x," + At(now - kDay, 0).substr(2), false, std::nullopt, u"7x," + At(now - kDay, 0).substr(2)},
      {"time of 0", u"3,0", true, At(now, 1), At(now, 0)},
      {"time in the future", At(now + 5 * kDay, 3), false, std::nullopt, At(now + 5 * kDay, 3)},
      {"one field", u"3", true, At(now, 1), At(now, 0)},
      {"blanks and quotes", u" \"3\", \t" + At(now - kDay, 0).substr(2), false, std::nullopt,
       u" \"3\", \t" + At(now - kDay, 0).substr(2)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Writing some other value makes sure that the key exists, so the open for deletion below
    // succeeds even in the first row.
    sim::set_registry_value(sim::RegistryRoot::CurrentUser, kKey, "placeholder", Sz(u""));
    if (c.before) {
      SetRecord(*c.before);
    } else {
      // Start without the value.
      HKEY key = nullptr;
      ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, CrossAdapterProbeGuard::kKeyPath, 0, KEY_SET_VALUE, &key), 0);
      // The result is not checked, as the value may not be there yet.
      RegDeleteValueW(key, Widen(Name()));
      RegCloseKey(key);
    }
    bool probed = false;
    std::optional<std::u16string> during;
    const DWORD mode = CrossAdapterProbeGuard::Run(source_, encoder_, [&](IDXGIAdapter1 *s, IDXGIAdapter1 *e) {
      EXPECT_EQ(s, source_.p);
      EXPECT_EQ(e, encoder_.p);
      probed = true;
      // Read from within the probe, this shows that the raised count is stored before the probe
      // starts and not afterwards.
      during = Record();
      return kCrossAdapterWorks;
    });
    EXPECT_EQ(probed, c.probed);
    EXPECT_EQ(mode, c.probed ? kCrossAdapterWorks : kCrossAdapterUnusable);
    EXPECT_EQ(during, c.during);
    EXPECT_EQ(Record(), c.after);
  }
  EXPECT_EQ(sim::open_registry_key_count(), 0u);
}

TEST_F(ProbeGuard, AThrowingProbeCountsAsLostAndThreeOfThemStopTheProbe) {
  int attempts = 0;
  // The return type is spelled out because a body that only throws would be deduced as void.
  const auto crash = [&](IDXGIAdapter1 *, IDXGIAdapter1 *) -> DWORD {
    ++attempts;
    throw std::runtime_error("driver fault");
  };
  // The attempts fall on days 0, 1 and 2 and raise the count to 3. The fourth run, on day 3, is
  // skipped, so the record keeps the time of day 2 while the clock ends on day 4.
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(CrossAdapterProbeGuard::Run(source_, encoder_, crash), kCrossAdapterUnusable);
    sim::advance_system_time(kDay);
  }
  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(Record(), At(static_cast<LONGLONG>(kNow) + 2 * kDay, 3));
  // 21 days after the last attempt the count starts again: the real probe
  // copies a frame across the two adapters.
  sim::advance_system_time(19 * kDay);
  EXPECT_EQ(CrossAdapterProbeGuard::Run(source_, encoder_), kCrossAdapterWorks);
  EXPECT_EQ(Record(), At(static_cast<LONGLONG>(kNow) + 23 * kDay, 0));
}

// The probe itself: a 1920 x 1080 frame through the Direct3D 12 copy gives 2
// and leaves the count at 0; without "d3d12.dll" the copy cannot start: 1,
// also a completed attempt.
TEST_F(ProbeGuard, TheProbeCopiesAFrameThroughDirect3D12) {
  EXPECT_EQ(CrossAdapterProbeGuard::Run(source_, encoder_), kCrossAdapterWorks);
  EXPECT_EQ(Record(), At(static_cast<LONGLONG>(kNow), 0));
  const auto violations = sim::graphics_violations();
  // The streamed part is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(violations.empty()) << violations.front();
  EXPECT_EQ(sim::live_d3d12_object_count(), 0u);

  sim::remove_module("d3d12");
  // The run before left the count at 0, so this result comes from the probe and not from a skip;
  // the direct call below gives the same one.
  EXPECT_EQ(CrossAdapterProbeGuard::Run(source_, encoder_), kCrossAdapterUnusable);
  EXPECT_EQ(Record(), At(static_cast<LONGLONG>(kNow), 0));
  EXPECT_EQ(ProbeCrossAdapterEncoding(source_, encoder_), kCrossAdapterUnusable);
}

TEST_F(ProbeGuard, AKeyThatCannotBeOpenedLeavesTheProbeUnguarded) {
  // With read access only, no count can be stored. All four attempts run, one more than a working
  // record would allow.
  sim::restrict_registry_key(sim::RegistryRoot::CurrentUser, kKey, KEY_READ);
  int attempts = 0;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(CrossAdapterProbeGuard::Run(source_, encoder_,
                                          [&](IDXGIAdapter1 *, IDXGIAdapter1 *) -> DWORD {
                                            ++attempts;
                                            throw std::runtime_error("driver fault");
                                          }),
              kCrossAdapterUnusable);
  }
  EXPECT_EQ(attempts, 4);
  EXPECT_EQ(Record(), std::nullopt);
}

TEST(CommaSeparatedFields, JoinAndParse) {
  // Each row is checked both ways: joining gives the line, and parsing the line gives the fields
  // back. A blank, tab, comma or quote inside a field causes quoting. An empty line parses as one
  // empty field, not as none.
  struct Case {
    std::vector<CStringW> fields;
    std::u16string line;
  } cases[] = {
      {{u"a", u"b"}, u"a,b"},
      {{u"two words", u"x"}, u"\"two words\",x"},
      {{u"say \"hi\"", u"tab\there", u"a,b"}, u"\"say \"\"hi\"\"\",\"tab\there\",\"a,b\""},
      {{u""}, u""},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(JoinCsvFields(c.fields).str(), c.line);
    EXPECT_EQ(CrossAdapterProbeGuard::ParseRecord(c.line.c_str()), c.fields);
  }
  // Blanks before a field are dropped but those after an unquoted one stay, text after a closing
  // quote is ignored, and a final comma opens one more, empty field.
  EXPECT_EQ(CrossAdapterProbeGuard::ParseRecord(u"  a ,\t\"b\"c,"), (std::vector<CStringW>{u"a ", u"b", u""}));
}

TEST(StrictDecimal, NonZeroWithTrailingTextZeroOnlyWhole) {
  // Trailing text is accepted after a non-zero number but not after 0, so "0x" fails where "12abc"
  // gives 12. An empty text counts as 0, and values beyond the range of LONG stop at its limits.
  struct Case {
    const char16_t *text;
    bool ok;
    LONG value;
  } cases[] = {{u"12", true, 12},       {u"12abc", true, 12}, {u"0", true, 0},          {u"0x", false, 0},
               {u"", true, 0},          {u"abc", false, 0},   {u" -4", true, -4},       {u"99999999999", true, std::numeric_limits<LONG>::max()},
               {u"-99999999999", true, std::numeric_limits<LONG>::min()}};
  for (const auto &c : cases) {
    // Starts at 7, which no row expects, so that a failing parse is seen to write 0.
    LONG value = 7;
    EXPECT_EQ(TryParseDecimal(c.text, &value), c.ok) << Narrow(c.text);
    EXPECT_EQ(value, c.value) << Narrow(c.text);
  }
}

}  // namespace
