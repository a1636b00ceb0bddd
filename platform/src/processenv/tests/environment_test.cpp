/*
 * Checks GetEnvironmentVariableW on a simulated machine: which source answers a name, how bytes
 * that are not UTF-8 come out as UTF-16, and what the call returns for different buffer sizes.
 * Scoped guards change the real environment, while sim calls change the machine's defaults. The
 * first two tests mostly read through the get helper, which wraps the probe-then-read pair of
 * calls; the last one makes those calls directly.
 */
#include "win/processenv.h"

#include <optional>
#include <string>

#include "fixture.h"

namespace {

// GetEnvironmentVariableW as a value: nullopt when unset.
std::optional<std::u16string> get(const char16_t *name) {
  // The probe counts the terminator, so an empty variable still gives 1 and a result of 0 can
  // stand for unset.
  const DWORD needed = GetEnvironmentVariableW(name, nullptr, 0);
  if (needed == 0) return std::nullopt;
  std::u16string value(needed, u'\0');
  const DWORD length = GetEnvironmentVariableW(name, value.data(), needed);
  // The second call leaves the terminator out: "abc" probes as 4 and reads as 3.
  EXPECT_EQ(length, needed - 1);
  value.resize(length);
  return value;
}

using Environment = Machine;

TEST_F(Environment, RealEnvironmentOverMachineDefaults) {
  ScopedEnv root("SYSTEMROOT", std::nullopt);
  ScopedEnv windir("WINDIR", std::nullopt);
  EXPECT_EQ(get(u"SYSTEMROOT"), u"C:\\Windows");
  EXPECT_EQ(get(u"SystemRoot"), u"C:\\Windows");  // names ignore case
  EXPECT_EQ(get(u"WINDIR"), u"C:\\Windows");
  {
    ScopedEnv real("SYSTEMROOT", "D:\\Host");
    EXPECT_EQ(get(u"SYSTEMROOT"), u"D:\\Host");
  }
  {
    // The outer guard still keeps the upper-case name unset, so only a case-blind search of the
    // real environment can find this one.
    ScopedEnv real("SystemRoot", "E:\\Mixed");
    EXPECT_EQ(get(u"SYSTEMROOT"), u"E:\\Mixed");
  }
  sim::set_default_env("systemroot", std::nullopt);
  EXPECT_EQ(GetEnvironmentVariableW(u"SYSTEMROOT", nullptr, 0), 0u);
  EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);
  sim::set_default_env("ZP_PLATFORM_DEFAULT", "x");
  EXPECT_EQ(get(u"ZP_PLATFORM_DEFAULT"), u"x");
  sim::reset();
  EXPECT_EQ(get(u"SYSTEMROOT"), u"C:\\Windows");
  EXPECT_EQ(get(u"ZP_PLATFORM_DEFAULT"), std::nullopt);
}

TEST_F(Environment, InvalidUtf8BecomesLoneSurrogates) {
  struct Case {
    const char *bytes;
    std::u16string expected;
  };
  // Each byte outside a valid sequence becomes 0xDC00 plus its value, so 0xFF gives U+DCFF, and
  // decoding resumes at the next byte. The split literals stop a hex escape from taking in the
  // letter after it.
  const Case cases[] = {
      {"plain", u"plain"},
      {"\xc3\xa9\xe2\x82\xac", u"\u00e9\u20ac"},
      {"\xf0\x9f\x98\x80", u"\U0001F600"},
      {"a\xff" "b", u"a\xdcff" u"b"},
      {"\xe2\x82" "x", u"\xdce2\xdc82x"},          // truncated sequence
      {"\xc0\xaf", u"\xdcc0\xdcaf"},               // overlong
      {"\xed\xa0\x80", u"\xdced\xdca0\xdc80"},     // an encoded surrogate
      {"\xf4\x90\x80\x80", u"\xdcf4\xdc90\xdc80\xdc80"},  // beyond U+10FFFF
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.bytes);
    ScopedEnv value("ZP_PLATFORM_TEXT", c.bytes);
    EXPECT_EQ(get(u"ZP_PLATFORM_TEXT"), c.expected);
  }
}

TEST_F(Environment, BufferSizes) {
  ScopedEnv value("ZP_PLATFORM_TEXT", "abc");
  char16_t buffer[8] = {u'-', u'-', u'-', u'-', u'-', u'-', u'-', u'-'};
  EXPECT_EQ(GetEnvironmentVariableW(u"ZP_PLATFORM_TEXT", nullptr, 0), 4u);
  // Three units cannot hold "abc" and its terminator, so the call reports 4 and leaves the buffer
  // alone.
  EXPECT_EQ(GetEnvironmentVariableW(u"ZP_PLATFORM_TEXT", buffer, 3), 4u);
  EXPECT_EQ(buffer[0], u'-');
  EXPECT_EQ(GetEnvironmentVariableW(u"ZP_PLATFORM_TEXT", buffer, 4), 3u);
  EXPECT_EQ(std::u16string(buffer), u"abc");

  ScopedEnv empty("ZP_PLATFORM_EMPTY", "");
  // An empty value and an unset name both return 0 when read into a buffer. Planting an error
  // first proves that the call itself resets it to ERROR_SUCCESS.
  SetLastError(ERROR_ENVVAR_NOT_FOUND);
  EXPECT_EQ(GetEnvironmentVariableW(u"ZP_PLATFORM_EMPTY", nullptr, 0), 1u);
  EXPECT_EQ(GetEnvironmentVariableW(u"ZP_PLATFORM_EMPTY", buffer, 8), 0u);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(buffer[0], u'\0');
}

}  // namespace
