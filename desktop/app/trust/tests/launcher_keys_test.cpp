// Built twice: against the shipped flavour (TARVEL_EXPECT_TEST_KEYS 0) and the test flavour (1).
#include "tarvel/trust/launcher_keys.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tarvel/testing/ed25519.hpp"
#include "tarvel/testing/temp_dir.hpp"

namespace tarvel::trust {
namespace {

using contracts::Purpose;

// Turns the build's 0 or 1 into a bool, so the same test bodies state the expected result for both
// flavours.
constexpr bool kExpectTestKeys = TARVEL_EXPECT_TEST_KEYS;

// Gives each test its own key list on disk and two fresh key pairs. The third entry reuses the
// built-in kid "build-2026-1" with a generated key, so a lookup that let the file win would return
// a different key for it.
class LauncherKeys : public ::testing::Test {
 protected:
  LauncherKeys() {
    file_ = dir_.write("keys.json", R"([{"kid":"local-build","key":")" + build_.public_base64() +
                                        R"(","purposes":["build-manifest"]},)"
                                        R"({"kid":"local-update","key":")" +
                                        update_.public_base64() +
                                        R"(","purposes":["launcher-update"]},)"
                                        R"({"kid":"build-2026-1","key":")" +
                                        build_.public_base64() + R"(","purposes":["build-manifest"]}])");
  }
  // Answers for the one expected variable only; a lookup under another name sees it as unset. The
  // lambda holds its own copy of `value`.
  EnvLookup env(std::optional<std::string> value) const {
    return [value](std::string_view name) { return name == kTestKeysVariable ? value : std::nullopt; };
  }

  testing::TempDir dir_;
  testing::Ed25519KeyPair build_ = testing::generate_ed25519_key_pair();
  testing::Ed25519KeyPair update_ = testing::generate_ed25519_key_pair();
  std::filesystem::path file_;
};

TEST_F(LauncherKeys, TheNamedKeysCountOnlyInATestBuildAndOnlyForTheirPurpose) {
  EXPECT_EQ(test_keys_honoured(), kExpectTestKeys);
  const auto build = launcher_keys(Purpose::BuildManifest, env(file_.string()));
  const auto update = launcher_keys(Purpose::LauncherUpdate, env(file_.string()));
  EXPECT_EQ(build.contains("local-build"), kExpectTestKeys);
  EXPECT_EQ(update.contains("local-update"), kExpectTestKeys);
  // Both keys sit in the same file, so in a test build these two checks prove the filter by
  // purpose.
  EXPECT_FALSE(build.contains("local-update"));
  EXPECT_FALSE(update.contains("local-build"));
  // The built-in anchors stay, and a listed key never takes a built-in kid.
  EXPECT_EQ(build.at("build-2026-1"), contracts::trusted_keys_for(Purpose::BuildManifest).at("build-2026-1"));
  EXPECT_TRUE(update.contains("update-2026-1"));

  // Through the process environment as well.
  ::setenv(std::string(kTestKeysVariable).c_str(), file_.c_str(), 1);
  const auto from_process = launcher_keys(Purpose::BuildManifest);
  ::unsetenv(std::string(kTestKeysVariable).c_str());
  // Compared after the variable is unset, so a failure here leaves nothing behind in the
  // environment.
  EXPECT_EQ(from_process, build);
}

// In a test build the four values stop the lookup at different steps: unset and empty before a
// file is opened, the missing path at the stream check, and "[{" at the JSON reader.
TEST_F(LauncherKeys, NoUsableFileLeavesTheBuiltInKeys) {
  const auto builtin = contracts::trusted_keys_for(Purpose::BuildManifest);
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>((dir_ / "missing.json").string()),
        std::optional<std::string>(dir_.write("broken.json", "[{").string())}) {
    EXPECT_EQ(launcher_keys(Purpose::BuildManifest, env(value)), builtin) << value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace tarvel::trust
