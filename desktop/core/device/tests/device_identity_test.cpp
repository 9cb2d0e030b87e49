/*
 * Checks the shape of new ids, what happens to the stored id file, and how a computer name is
 * cleaned and chosen. The file tests share a fixture with a temporary folder: they plant a
 * "device-id" there, call `device_id` on the folder, then read the file back to see whether it was
 * kept or replaced. The name rules run on given candidates, while the last test changes
 * COMPUTERNAME for the whole test process and removes it again.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include "tarvel/contracts/encoding.hpp"
#include "tarvel/device/device_identity.hpp"
#include "tarvel/testing/temp_dir.hpp"

namespace tarvel::device {
namespace {

namespace fs = std::filesystem;

constexpr const char* kStoredId = "0f8e1b52-3c4d-4e5f-8a6b-7c8d9e0f1a2b";

class DeviceId : public ::testing::Test {
 protected:
  // A file that cannot be read gives empty text, so a comparison with an id fails instead of
  // stopping the test program.
  static std::string read(const fs::path& path) { return tarvel::testing::read_file(path).value_or(""); }
  void store(const std::string& content) const { dir_.write("device-id", content); }

  // Must stay declared before `root_`, which is initialized from it.
  tarvel::testing::TempDir dir_;
  const fs::path root_ = dir_.path();
};

TEST(NewUuidV4, CanonicalTextWithVersionAndVariantBits) {
  std::set<std::string> seen;
  for (int i = 0; i < 256; ++i) {
    const std::string id = new_uuid_v4();
    ASSERT_EQ(id.size(), 36u);
    ASSERT_TRUE(contracts::encoding::is_uuid(id)) << id;
    // Position 14 opens the third group (8 + 1 + 4 + 1 characters come before it) and position 19
    // the fourth.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  // With 122 random bits in an id, a repeat among 256 means the generator is not delivering fresh
  // bytes.
  EXPECT_EQ(seen.size(), 256u);
}

TEST_F(DeviceId, KeepsAStoredCanonicalIdAndLeavesTheFileAlone) {
  for (const std::string& content :
       {std::string(kStoredId) + "\n", "  " + std::string(kStoredId) + "\r\n\t"}) {
    store(content);
    EXPECT_EQ(device_id(root_), kStoredId);
    // A rewrite would have left the bare 36 characters, so the surviving white space shows the
    // file was not replaced.
    EXPECT_EQ(read(root_ / "device-id"), content);
  }
}

TEST_F(DeviceId, RepairsAnythingElseWithANewId) {
  const std::string upper = "0F8E1B52-3C4D-4E5F-8A6B-7C8D9E0F1A2B";
  // The bytes 0xFF 0xFE already fail at UTF-8 decoding; the other texts decode and are turned down
  // by the UUID check.
  for (const std::string& content :
       {upper, std::string(), std::string("not an id"), std::string("\xff\xfe"), std::string(kStoredId) + "x",
        std::string("{").append(kStoredId).append("}")}) {
    SCOPED_TRACE(::testing::PrintToString(content));
    store(content);
    const auto id = device_id(root_);
    ASSERT_TRUE(id);
    EXPECT_TRUE(contracts::encoding::is_uuid(*id));
    EXPECT_EQ((*id)[14], '4');
    EXPECT_EQ(read(root_ / "device-id"), *id) << "stored alone, no line feed";
    EXPECT_EQ(device_id(root_), *id) << "the next call keeps it";
  }
}

TEST_F(DeviceId, CreatesAMissingDataFolder) {
  // Neither level exists yet, so creating just the last folder would not be enough.
  const fs::path folder = root_ / "share" / "com.tarvel.launcher";
  const auto id = device_id(folder);
  ASSERT_TRUE(id);
  EXPECT_EQ(read(folder / "device-id"), *id);
}

TEST_F(DeviceId, WriteFailuresAreReturnedAndNothingIsKept) {
  // A folder where the file should be: unreadable, and the rename onto it fails.
  fs::create_directories(root_ / "device-id" / "inside");
  const auto onto_folder = device_id(root_);
  ASSERT_FALSE(onto_folder);
  EXPECT_EQ(onto_folder.error().category(), std::system_category());
  EXPECT_TRUE(fs::is_directory(root_ / "device-id"));

  // A file where the data folder should be.
  std::ofstream(root_ / "plain") << "x";
  // Error codes are equal only when value and category both match, so the same number under the
  // generic category would fail here.
  EXPECT_EQ(device_id(root_ / "plain").error(), std::error_code(ENOTDIR, std::system_category()));
}

TEST(DeviceName, CleaningRules) {
  // One character in two bytes: the 150 make 300 bytes and the expected 100 make 200, which a cut
  // by bytes would miss.
  const std::string e_acute = "\xC3\xA9";
  std::string accented_150;
  for (int i = 0; i < 150; ++i) accented_150 += e_acute;
  std::string accented_100;
  for (int i = 0; i < 100; ++i) accented_100 += e_acute;
  struct Case {
    const char* what;
    std::optional<std::string> computer;
    std::optional<std::string> host;
    std::string expected;
  };
  // "\xE3\x80\x80" is U+3000, a white space outside ASCII. U+0085 is both white space and a
  // control; inside a name trimming does not reach it, so the control filter has to drop it. The
  // literals are split there because a following B or C would be read as another hex digit.
  const Case cases[] = {
      {"both unset", std::nullopt, std::nullopt, "This computer"},
      {"empty and unset", "", std::nullopt, "This computer"},
      {"white space only", " \t\xE3\x80\x80 ", "", "This computer"},
      {"computer name wins", "  Desk-1 ", "host", "Desk-1"},
      {"unset falls back to the host name", std::nullopt, "buildbox", "buildbox"},
      {"blank falls back to the host name", "   ", "buildbox", "buildbox"},
      {"not UTF-8 counts as unset", "Desk\xff", "buildbox", "buildbox"},
      {"150 characters keep the first 100", std::string(150, 'a'), std::nullopt, std::string(100, 'a')},
      {"characters, not bytes", accented_150, std::nullopt, accented_100},
      {"tab inside is removed", "Living\tRoom", std::nullopt, "LivingRoom"},
      {"C1 controls are removed",
       "A\xC2\x85"
       "B\xC2\x9F"
       "C\x7F",
       std::nullopt, "ABC"},
      {"only controls", "\x01\x02", "\x1b", "This computer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(device_name_from(c.computer, c.host), c.expected);
  }
}

TEST(DeviceName, ReadsComputerNameFromTheEnvironment) {
  ::setenv("COMPUTERNAME", "  Study PC  ", 1);
  // The blanks around the value show that the variable goes through the same cleaning as the
  // candidates above.
  EXPECT_EQ(device_name(), "Study PC");
  ::unsetenv("COMPUTERNAME");
  const std::string name = device_name();
  EXPECT_FALSE(name.empty());
  // The name now depends on the machine, so just its bounds are checked: 100 characters of at most
  // 4 bytes.
  EXPECT_LE(name.size(), 400u);
}

}  // namespace
}  // namespace tarvel::device
