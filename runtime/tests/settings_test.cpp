// Settings come from the environment at each call; ApiKey checks the public
// prefix that the settings name.
#include <gtest/gtest.h>

#include <cstdlib>

#include "zp/runtime/api_key.hpp"
#include "zp/runtime/settings.hpp"

namespace {

class SettingsTest : public ::testing::Test {
 protected:
  // Runs even after a failed assertion, so no override set by one test reaches a later one.
  void TearDown() override {
    for (const char *v : {zp::settings::kRestOriginVar, zp::settings::kPublicKeyPrefixVar,
                          zp::settings::kExtraCaFileVar, zp::settings::kStunHostVar})
      unsetenv(v);
  }
};

// The defaults are read before anything is set, so the variables must be unset when this test
// starts; the fixture clears them only afterwards.
TEST_F(SettingsTest, DefaultsAreProductionAndOverridesWin) {
  EXPECT_TRUE(zp::settings::rest_origin().starts_with("https://"));
  EXPECT_TRUE(zp::settings::default_gateway_url().starts_with("wss://"));
  EXPECT_EQ(zp::settings::public_key_prefix().size(), 3u);
  EXPECT_EQ(zp::settings::secret_key_prefix().size(), 2u);
  EXPECT_FALSE(zp::settings::extra_ca_file());

  // The origin loses its trailing slash, and the STUN host, given without a port, comes back with
  // 3478.
  setenv(zp::settings::kRestOriginVar, "http://127.0.0.1:8080/", 1);
  EXPECT_EQ(zp::settings::rest_origin(), "http://127.0.0.1:8080");
  setenv(zp::settings::kStunHostVar, "10.0.0.1", 1);
  EXPECT_EQ(zp::settings::stun_server(), "10.0.0.1:3478");
  setenv(zp::settings::kExtraCaFileVar, "", 1);
  EXPECT_FALSE(zp::settings::extra_ca_file());
}

// Setting a prefix here keeps the cases independent of the built-in one. The match is
// case-sensitive and asks for nothing after the prefix: "ab_" alone passes, "ab" and "AB_key" do
// not.
TEST_F(SettingsTest, ApiKeyNeedsThePublicPrefix) {
  setenv(zp::settings::kPublicKeyPrefixVar, "ab_", 1);
  struct Case {
    const char *key;
    bool ok;
  } cases[] = {{"ab_", true}, {"ab_key", true}, {"ab", false}, {"xy_key", false}, {"", false}, {"AB_key", false}};
  for (const auto &c : cases) {
    auto key = zp::ApiKey::try_from(c.key);
    EXPECT_EQ(key.ok(), c.ok) << c.key;
    if (key) {
      EXPECT_EQ(key->str(), c.key);
    } else {
      EXPECT_EQ(key.error().message(),
                "Invalid Zephane SDK public API key. (A valid public API key starts with \"ab_\".)");
    }
  }
}

}  // namespace
