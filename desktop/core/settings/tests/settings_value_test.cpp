/*
 * Checks how JSON values become settings, and how the smaller update settings are read, written
 * and applied, without touching a settings file. Two tests run tables whose rows give JSON text
 * and either the expected result or the exact error text. parse turns that text into a value
 * first, so the errors compared come from the conversion and not from the parser.
 */
#include <gtest/gtest.h>

#include "tarvel/contracts/json_value.hpp"
#include "tarvel/settings/settings.hpp"

namespace tarvel::settings {
namespace {

// Uses EXPECT because a fatal ASSERT needs a function returning void; on a parse failure it marks
// the test failed and returns a null value, so the caller carries on.
nlohmann::json parse(std::string_view text) {
  auto value = contracts::parse_json_value(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : nlohmann::json();
}

TEST(SettingsFromValue, MemberRules) {
  struct Case {
    const char* json;
    std::string error;  // empty: reads, and `check` holds
    // A plain function pointer, so the lambdas can't capture anything. Error rows leave it null,
    // and it is not called for them.
    bool (*check)(const Settings&);
  };
  // An enum is read from its lower-case name or from an object whose single key is that name with
  // null as its value. Numbers fail in two ways: 1.5 has the wrong type, while -1 and 4294967296
  // are integers outside 0 to 4294967295. null clears the optional folder and limit, whereas an
  // empty string is a folder that is set but empty. Version 7 is accepted here, though reading a
  // file refuses versions above 1.
  const Case cases[] = {
      {R"({"theme": "dark"})", "", [](const Settings& s) { return s.theme == Theme::Dark; }},
      {R"({"theme": {"dark": null}})", "", [](const Settings& s) { return s.theme == Theme::Dark; }},
      {R"({"theme": "Dark"})", "unknown variant `Dark`, expected one of `system`, `light`, `dark`", nullptr},
      {R"({"theme": {"dark": 1}})", "invalid type: integer `1`, expected unit", nullptr},
      {R"({"theme": {}})", "invalid value: map, expected map with a single key", nullptr},
      {R"({"theme": {"dark": null, "light": null}})", "invalid value: map, expected map with a single key",
       nullptr},
      {R"({"theme": null})", "invalid type: null, expected string or map", nullptr},
      {R"({"updateChannel": "beta"})", "",
       [](const Settings& s) { return s.update_channel == Channel::Beta; }},
      {R"({"updateChannel": "nightly"})", "unknown variant `nightly`, expected `stable` or `beta`", nullptr},
      {R"({"libraryDir": null})", "", [](const Settings& s) { return !s.library_dir; }},
      {R"({"libraryDir": ""})", "",
       [](const Settings& s) { return s.library_dir == std::filesystem::path(); }},
      {R"({"libraryDir": 5})", "invalid type: integer `5`, expected a string", nullptr},
      {R"({"downloadLimitKib": null})", "", [](const Settings& s) { return !s.download_limit_kib; }},
      {R"({"downloadLimitKib": 4294967295})", "",
       [](const Settings& s) { return s.download_limit_kib == 4294967295u; }},
      {R"({"downloadLimitKib": 1.5})", "invalid type: floating point `1.5`, expected u32", nullptr},
      {R"({"downloadConnections": 0})", "", [](const Settings& s) { return s.download_connections == 0; }},
      {R"({"downloadConnections": null})", "invalid type: null, expected u32", nullptr},
      {R"({"downloadConnections": -1})", "invalid value: integer `-1`, expected u32", nullptr},
      {R"({"downloadConnections": 4294967296})", "invalid value: integer `4294967296`, expected u32",
       nullptr},
      {R"({"downloadConnections": "4"})", "invalid type: string \"4\", expected u32", nullptr},
      {R"({"checkForUpdates": false, "closeToTray": true})", "",
       [](const Settings& s) { return !s.check_for_updates && s.close_to_tray; }},
      {R"({"checkForUpdates": "yes"})", "invalid type: string \"yes\", expected a boolean", nullptr},
      {R"({"closeToTray": null})", "invalid type: null, expected a boolean", nullptr},
      {R"({"schemaVersion": 7})", "", [](const Settings& s) { return s.schema_version == 7; }},
      {R"({"zzz": null, "account": [1]})", "",
       [](const Settings& s) { return s.tail.size() == 2 && s.tail.at("zzz").is_null(); }},
      {R"({})", "", [](const Settings& s) { return s == Settings{}; }},
      {R"([])", "invalid type: sequence, expected struct Settings", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto settings = settings_from_value(parse(c.json));
    if (c.error.empty()) {
      ASSERT_TRUE(settings) << settings.error();
      EXPECT_TRUE(c.check(*settings));
    } else {
      ASSERT_FALSE(settings);
      EXPECT_EQ(settings.error(), c.error);
    }
  }
}

TEST(UpdateSettings, ReadFromObjectOrPair) {
  struct Case {
    const char* json;
    std::optional<UpdateSettings> expected;
    std::string error;
  };
  // The array form holds the check flag, then the channel, and needs exactly two elements. The
  // object form takes its members in either order and ignores unknown ones. When both are missing,
  // checkForUpdates is the one named.
  const Case cases[] = {
      {R"([true, "beta"])", UpdateSettings{true, Channel::Beta}, ""},
      {R"({"channel": {"stable": null}, "checkForUpdates": false, "other": 1})",
       UpdateSettings{false, Channel::Stable}, ""},
      {R"([true])", std::nullopt, "invalid length 1, expected struct UpdateSettings with 2 elements"},
      {R"([true, "beta", 1])", std::nullopt,
       "invalid length 3, expected struct UpdateSettings with 2 elements"},
      {R"({"channel": "beta"})", std::nullopt, "missing field `checkForUpdates`"},
      {R"({})", std::nullopt, "missing field `checkForUpdates`"},
      {R"({"checkForUpdates": true})", std::nullopt, "missing field `channel`"},
      {R"({"checkForUpdates": 1, "channel": "beta"})", std::nullopt,
       "invalid type: integer `1`, expected a boolean"},
      {R"("beta")", std::nullopt, "invalid type: string \"beta\", expected struct UpdateSettings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto update = update_settings_from_value(parse(c.json));
    if (c.expected) {
      ASSERT_TRUE(update) << update.error();
      EXPECT_EQ(*update, *c.expected);
    } else {
      ASSERT_FALSE(update);
      EXPECT_EQ(update.error(), c.error);
    }
  }
}

TEST(UpdateSettings, WrittenCheckFirstAndAppliedToTheTwoFieldsOnly) {
  EXPECT_EQ(update_settings_json_text({false, Channel::Beta}),
            R"({"checkForUpdates":false,"channel":"beta"})");
  Settings settings;
  settings.close_to_tray = true;
  settings.tail["gameOptions"] = nlohmann::json::object();
  // Copied before the call, so the comparison fails if close_to_tray or the tail is disturbed.
  // Both applied values differ from the defaults, true and stable, so a field that was skipped
  // shows up too.
  Settings expected = settings;
  apply_update_settings({false, Channel::Beta}, settings);
  expected.check_for_updates = false;
  expected.update_channel = Channel::Beta;
  EXPECT_EQ(settings, expected);
  EXPECT_EQ(update_settings_of(settings), (UpdateSettings{false, Channel::Beta}));
}

}  // namespace
}  // namespace tarvel::settings
