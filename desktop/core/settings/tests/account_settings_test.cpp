/*
 * Tests the account section in memory and through the file. The first test feeds JSON snippets to
 * `load_account_settings` by way of `with_account` and compares whole records, so one bad member
 * has to bring back all defaults. The second saves a section over an existing one, checks the
 * exact text on disk and loads it again.
 */
#include <gtest/gtest.h>

#include "tarvel/contracts/json_value.hpp"
#include "tarvel/settings/account_settings.hpp"
#include "tarvel/settings/settings_file.hpp"
#include "temp_folder.hpp"

namespace tarvel::settings {
namespace {

// Places `json` under "account" as if it had been read from the file. A snippet that does not
// parse fails the test and leaves the section out.
Settings with_account(std::string_view json) {
  Settings settings;
  auto value = contracts::parse_json_value(json);
  EXPECT_TRUE(value) << json;
  if (value) settings.tail["account"] = *value;
  return settings;
}

TEST(AccountSettings, ReadingIsAllOrDefaults) {
  const AccountSettings defaults;
  EXPECT_EQ(defaults.image_cache_mib, 200u);
  EXPECT_FALSE(defaults.offline_mode);
  EXPECT_EQ(defaults.client_id, "rof-to-mxfbop-vvlssokv-alroybw");
  // `rfind` with start position 0 can match only at the beginning, so this is a prefix test.
  EXPECT_EQ(defaults.issuer.rfind("https://", 0), 0u);
  EXPECT_EQ(defaults.api_url.rfind("https://", 0), 0u);
  EXPECT_EQ(load_account_settings(Settings{}), defaults);

  struct Case {
    const char* json;
    AccountSettings expected;
  };
  // Each expected record starts as a copy of the defaults and changes one field, so a stray change
  // to another field fails the comparison.
  AccountSettings offline = defaults;
  offline.offline_mode = true;
  AccountSettings no_client = defaults;
  no_client.client_id.reset();
  AccountSettings zero_cache = defaults;
  zero_cache.image_cache_mib = 0;
  // Three elements are given in the array case; the last three values here repeat the defaults
  // that must remain.
  AccountSettings by_position{"https://id.test", std::nullopt, "openid", defaults.api_url, false, 200};
  // The cache size is the largest unsigned 64-bit number, which must be read without loss.
  AccountSettings everything{"https://i", "cid", "a b", "https://a", true, 18446744073709551615u};
  const Case cases[] = {
      {R"({"offlineMode": true})", offline},
      {R"({"offlineMode": true, "unknown": [1, 2]})", offline},
      {R"({"offlineMode": "yes"})", defaults},
      {R"({"offlineMode": true, "issuer": null})", defaults},
      {R"({"clientId": null})", no_client},
      {R"({"clientId": 5})", defaults},
      {R"({"imageCacheMib": 0})", zero_cache},
      {R"({"imageCacheMib": -1})", defaults},
      {R"({"imageCacheMib": 1.5})", defaults},
      {R"({"imageCacheMib": "200"})", defaults},
      {R"("text")", defaults},
      {R"(null)", defaults},
      {R"(["https://id.test", null, "openid"])", by_position},
      {R"(["https://i", "cid", "a b", "https://a", true, 18446744073709551615])", everything},
      {R"(["https://i", "cid", "a b", "https://a", true, 1, 2])", defaults},
      {R"({"issuer": "https://i", "clientId": "cid", "scopes": "a b", "apiUrl": "https://a",
           "offlineMode": true, "imageCacheMib": 18446744073709551615})",
       everything},
  };
  // The trace adds the snippet to a failure message, since all the cases share one comparison.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(load_account_settings(with_account(c.json)), c.expected);
  }
}

class AccountSettingsFile : public testing_support::TempFolderTest {};

TEST_F(AccountSettingsFile, SavedSectionHoldsTheSixKeysInOrderAndReadsBack) {
  // "legacy" is not among the six keys, so the exact text expected below also shows that saving
  // drops it.
  Settings settings = with_account(R"({"offlineMode": false, "legacy": 1})");
  // Sorts after "account", so the expected text can cover the comma behind the section and the end
  // of the file.
  settings.tail["zzz"] = true;
  AccountSettings account;
  account.client_id.reset();
  account.offline_mode = true;
  save_account_settings(account, settings);
  const auto path = settings_path(root_);
  ASSERT_TRUE(save_settings(settings, path));
  const std::string text = read(path);
  // The inner keys are expected in alphabetical order, as the JSON object sorts them, and cleared
  // optional texts as null.
  EXPECT_NE(text.find("  \"account\": {\n"
                      "    \"apiUrl\": \"" +
                      account.api_url +
                      "\",\n"
                      "    \"clientId\": null,\n"
                      "    \"imageCacheMib\": 200,\n"
                      "    \"issuer\": \"" +
                      account.issuer +
                      "\",\n"
                      "    \"offlineMode\": true,\n"
                      "    \"scopes\": null\n"
                      "  },\n"
                      "  \"zzz\": true\n}"),
            std::string::npos)
      << text;
  // Closes the circle through the file: null must come back as an empty client id and not as the
  // default one.
  EXPECT_EQ(load_account_settings(load_settings(path)), account);
}

}  // namespace
}  // namespace tarvel::settings
