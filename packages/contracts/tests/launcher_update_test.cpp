/*
 * Checks the rules for a launcher update announcement, first on the bare JSON payload and then
 * inside a signed envelope. The rule table changes one valid payload at a time and compares the
 * error code and field path that LauncherUpdate::validate gives. The signed test makes its own key
 * pairs, narrows the trusted keys to those meant for launcher updates, and passes them with an
 * envelope to verify_signed, which applies the same payload rules once the signature holds.
 */
#include "tarvel/contracts/launcher_update.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tarvel/contracts/encoding.hpp"
#include "tarvel/testing/ed25519.hpp"

namespace tarvel::contracts {
namespace {

using nlohmann::json;

// A payload that passes as it stands, so a refusal in the table comes from the change made to it.
// The optional minimumVersion is left out.
json base_update() {
  return {
      {"format", "tarvel-launcher-update/1"},
      {"version", "1.4.0"},
      {"platform", "linux"},
      {"arch", "x64"},
      {"channel", "stable"},
      {"url", "https://downloads.example.test/launcher-1.4.0.tar.gz"},
      {"sha256", encoding::sha256_hex(std::string_view("installer"))},
      {"size", 1048576},
      {"notes", "Faster downloads."},
      {"pubDate", "2026-03-01T12:00:00.000Z"},
  };
}

// Folds the result into one text to compare, such as "invalid-url at url".
std::string outcome(const json& payload) {
  const auto update = LauncherUpdate::validate(payload);
  return update ? "ok" : update.error().code + " at " + update.error().path;
}

TEST(LauncherUpdateRules, EachRuleInOrder) {
  struct Case {
    std::string name;
    std::function<void(json&)> change;
    std::string expected;
  };
  // Ends in a space because a shape error carries an empty path: it concerns the payload as a
  // whole, even when a single field has the wrong type.
  const std::string bad = "invalid-shape at ";
  const Case cases[] = {
      {"base", [](json&) {}, "ok"},
      {"format first",
       [](json& m) {
         // Both the format and the URL are wrong here; only the format may be reported, which
         // fixes the order of the two checks.
         m["format"] = "tarvel-launcher-update/2";
         m["url"] = "ftp://x";
       },
       "format-unsupported at format"},
      {"extra key", [](json& m) { m["gameId"] = "x"; }, bad},
      {"platform case", [](json& m) { m["platform"] = "Windows"; }, bad},
      {"arch", [](json& m) { m["arch"] = "x86"; }, bad},
      {"size fraction", [](json& m) { m["size"] = 1.5; }, bad},
      {"size negative", [](json& m) { m["size"] = -1; }, bad},
      {"required null", [](json& m) { m["notes"] = nullptr; }, bad},
      {"version", [](json& m) { m["version"] = "1.4"; }, "invalid-version at version"},
      {"url http and one letter", [](json& m) { m["url"] = "http://a"; }, "ok"},
      {"url scheme only", [](json& m) { m["url"] = "https://"; }, "invalid-url at url"},
      {"url slash", [](json& m) { m["url"] = "https:///a"; }, "invalid-url at url"},
      {"url upper scheme", [](json& m) { m["url"] = "HTTPS://a"; }, "invalid-url at url"},
      {"url other scheme", [](json& m) { m["url"] = "ftp://a"; }, "invalid-url at url"},
      {"url text before", [](json& m) { m["url"] = " https://a"; }, "invalid-url at url"},
      {"url space", [](json& m) { m["url"] = "https:// a"; }, "invalid-url at url"},
      {"url non-ASCII", [](json& m) { m["url"] = "https://\xC3\xA9"; }, "invalid-url at url"},
      {"url 2048", [](json& m) { m["url"] = "https://" + std::string(2040, 'a'); }, "ok"},
      {"url 2049", [](json& m) { m["url"] = "https://" + std::string(2041, 'a'); }, "invalid-url at url"},
      {"sha256 upper",
       [](json& m) {
         auto sha = m["sha256"].get<std::string>();
         // The length stays 64, so only the upper-case digit can cause the refusal.
         sha[0] = 'A';
         m["sha256"] = sha;
       },
       "invalid-sha256 at sha256"},
      {"sha256 63", [](json& m) { m["sha256"] = m["sha256"].get<std::string>().substr(1); },
       "invalid-sha256 at sha256"},
      {"size 0", [](json& m) { m["size"] = 0; }, "invalid-size at size"},
      {"size 2^53-1", [](json& m) { m["size"] = 9007199254740991ull; }, "ok"},
      {"size 10.0", [](json& m) { m["size"] = 10.0; }, "ok"},
      {"pubDate", [](json& m) { m["pubDate"] = "2026-01-01T00:00:00Z"; }, "invalid-timestamp at pubDate"},
      {"minimumVersion null", [](json& m) { m["minimumVersion"] = nullptr; }, "ok"},
      {"minimumVersion empty", [](json& m) { m["minimumVersion"] = ""; },
       "invalid-version at minimumVersion"},
      {"minimumVersion short", [](json& m) { m["minimumVersion"] = "1.2"; },
       "invalid-version at minimumVersion"},
      {"minimumVersion above version", [](json& m) { m["minimumVersion"] = "9.0.0"; }, "ok"},
      {"notes empty", [](json& m) { m["notes"] = ""; }, "ok"},
  };
  for (const auto& c : cases) {
    // A fresh payload for each row, so that changes do not add up.
    json m = base_update();
    c.change(m);
    EXPECT_EQ(outcome(m), c.expected) << c.name;
  }

  json m = base_update();
  // Written as a float on purpose: validation must hand it back as the integer 10.
  m["size"] = 10.0;
  m["channel"] = "beta";
  m["minimumVersion"] = "1.0.0";
  const auto update = LauncherUpdate::validate(m);
  ASSERT_TRUE(update.has_value());
  EXPECT_EQ(update->size, 10u);
  EXPECT_EQ(update->channel, LauncherChannel::Beta);
  EXPECT_EQ(update->minimum_version, "1.0.0");
  EXPECT_EQ(as_str(update->platform), "linux");
}

TEST(LauncherUpdateSigned, VerifiesWithTheUpdateKeyOnly) {
  const auto build_key = testing::generate_ed25519_key_pair();
  const auto update_key = testing::generate_ed25519_key_pair();
  // Each key is trusted for one purpose only, so a valid signature by the build key must not carry
  // an update.
  const TrustedKey anchors[] = {{"build-k", build_key.public_base64(), {Purpose::BuildManifest}},
                                {"update-k", update_key.public_base64(), {Purpose::LauncherUpdate}}};
  // Only update-k is left after this; build-k is dropped because its purpose differs.
  const auto keys = keys_for_purpose(anchors, Purpose::LauncherUpdate);
  const std::string payload = base_update().dump();

  const auto update = LauncherUpdate::verify_signed(
      keys, testing::sign_envelope(update_key, "update-k", "launcher-update", payload).to_json_value());
  ASSERT_TRUE(update.has_value()) << update.error().fmt();
  EXPECT_EQ(update->version, "1.4.0");

  // The signature itself is genuine, but the key id is not among the filtered keys, so the error
  // names the missing key rather than a bad signature.
  const auto wrong_key = LauncherUpdate::verify_signed(
      keys, testing::sign_envelope(build_key, "build-k", "launcher-update", payload).to_json_value());
  ASSERT_FALSE(wrong_key.has_value());
  EXPECT_EQ(wrong_key.error().fmt(), "no trusted key build-k");

  // Signed with the right key, so the refusal can only come from the payload rules: a good
  // signature does not excuse a bad URL.
  json bad = base_update();
  bad["url"] = "file:///etc/passwd";
  const auto refused = LauncherUpdate::verify_signed(
      keys, testing::sign_envelope(update_key, "update-k", "launcher-update", bad.dump()).to_json_value());
  ASSERT_FALSE(refused.has_value());
  // The kind tells a payload refusal from a failure of the envelope or its key.
  EXPECT_EQ(refused.error().kind, ContractError::Kind::Update);
  EXPECT_EQ(refused.error().fmt(), "invalid-url at url");
}

}  // namespace
}  // namespace tarvel::contracts
