#include "tarvel/saves/backups.hpp"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarvel/saves/archive.hpp"
#include "tarvel/testing/temp_dir.hpp"

namespace tarvel::saves {
namespace {

const std::vector<std::string> kNoFilter;

std::vector<std::string> ids(const std::vector<SaveBackup>& backups) {
  std::vector<std::string> out;
  for (const SaveBackup& b : backups) out.push_back(b.id);
  return out;
}

class BackupsTest : public ::testing::Test {
 protected:
  BackupsTest() { saves_.write("slot.sav", "saved"); }
  LocalSaveScan scan() { return *scan_save_folder(saves_.path(), kNoFilter, kNoFilter); }
  // Each backup of its own saves: an unchanged folder is not backed up again.
  std::optional<SaveBackup> create(std::int64_t now, BackupReason reason = BackupReason::BeforeDownload,
                                   const std::optional<std::string>& spare = std::nullopt) {
    if (saves_.exists("slot.sav")) saves_.write("slot.sav", "saved " + std::to_string(++saved_));
    return create_unchanged(now, reason, spare);
  }
  std::optional<SaveBackup> create_unchanged(std::int64_t now,
                                             BackupReason reason = BackupReason::BeforeDownload,
                                             const std::optional<std::string>& spare = std::nullopt) {
    auto made = create_save_backup(folder_, scan(), reason, now, spare);
    EXPECT_TRUE(made) << (made ? "" : made.error().message);
    return made ? *made : std::nullopt;
  }

  int saved_ = 0;
  testing::TempDir saves_;
  testing::TempDir play_;
  std::filesystem::path folder_ = backups_folder(play_.path(), "game");
};

TEST_F(BackupsTest, ABackupIsTheScanPackedUnderItsTimeAndReason) {
  EXPECT_EQ(folder_, play_ / "backups/game");
  const auto made = create(1709632800000, BackupReason::BeforeKeepCloud);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->id, "1709632800000-before-keep-cloud.zip");
  EXPECT_EQ(made->created_at, "2024-03-05T10:00:00.000Z");
  EXPECT_EQ(made->reason, "before-keep-cloud");
  auto bytes = find_save_backup(folder_, made->id);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(made->size, bytes->size());
  EXPECT_EQ(*bytes, *pack_saves(scan()));
  std::filesystem::remove_all(folder_);
  EXPECT_EQ(create(-5)->id, "0000000000000-before-download.zip");
}

TEST_F(BackupsTest, NothingToBackUpWritesNothing) {
  std::filesystem::remove(saves_ / "slot.sav");
  EXPECT_EQ(create(1000), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(folder_));
}

TEST_F(BackupsTest, TwoInOneMillisecondGetNeighbouringNames) {
  EXPECT_EQ(create(1000)->id, "0000000001000-before-download.zip");
  EXPECT_EQ(create(1000)->id, "0000000001001-before-download.zip");
  EXPECT_EQ(ids(list_save_backups(folder_)), (std::vector<std::string>{"0000000001001-before-download.zip",
                                                                       "0000000001000-before-download.zip"}));
}

// A restore that fails again and again backs the same saves up each time: the newest backup already
// holds them, so it is the answer, and the older saves are not pushed out of the five.
TEST_F(BackupsTest, AnUnchangedFolderIsNotBackedUpAgain) {
  for (std::int64_t t = 1; t <= 4; ++t) create(t * 1000);
  const auto newest = create(5000, BackupReason::BeforeDownload);
  for (std::int64_t t = 6; t <= 12; ++t) {
    EXPECT_EQ(create_unchanged(t * 1000, BackupReason::BeforeKeepCloud), newest);
  }
  const auto listed = list_save_backups(folder_);
  ASSERT_EQ(listed.size(), 5U);
  EXPECT_EQ(listed.front(), *newest);
  EXPECT_EQ(listed.back().id, "0000000001000-before-download.zip");
  // Only the newest counts: saves like an older backup's are backed up anew.
  saves_.write("slot.sav", "saved 1");
  EXPECT_EQ(create_unchanged(13000)->id, "0000000013000-before-download.zip");
}

TEST_F(BackupsTest, TheSixthDeletesTheOldestAndFiveRemain) {
  for (std::int64_t t = 1; t <= 6; ++t) create(t * 1000);
  const auto listed = list_save_backups(folder_);
  ASSERT_EQ(listed.size(), 5U);
  EXPECT_EQ(listed.back().id, "0000000002000-before-download.zip");
  EXPECT_FALSE(std::filesystem::exists(folder_ / "0000000001000-before-download.zip"));
}

// The clock was ahead while five backups were made, then put right: the next backup is still the newest
// and survives the pruning, named past the others, and a restore's spared backup still stays.
TEST_F(BackupsTest, ABackupMadeAfterTheClockWentBackIsKept) {
  constexpr std::int64_t kRight = 1709632800000;
  for (const std::int64_t ahead : {std::int64_t{60'000}, std::int64_t{8 * 3600'000}}) {
    SCOPED_TRACE(ahead);
    std::filesystem::remove_all(folder_);
    for (std::int64_t i = 0; i < 5; ++i) create(kRight + ahead + i * 1000);
    const std::string spared = list_save_backups(folder_).back().id;
    for (const BackupReason reason : {BackupReason::BeforeDownload, BackupReason::BeforeRestore}) {
      const auto made = create(kRight + 2000, reason, spared);
      ASSERT_TRUE(made);
      const auto listed = list_save_backups(folder_);
      ASSERT_EQ(listed.size(), 5U);
      EXPECT_EQ(listed.front(), *made);
      EXPECT_EQ(listed.back().id, spared);
      EXPECT_EQ(*find_save_backup(folder_, made->id), *pack_saves(scan()));
    }
    // Named one past the newest before it each time.
    EXPECT_EQ(list_save_backups(folder_).front().id,
              std::to_string(kRight + ahead + 4002) + "-before-restore.zip");
  }
}

// A clock so far ahead that the time no longer fits the 13 digits names a file that is never listed: the
// saves it was to hold are not kept, and the overwrite must not go ahead.
TEST_F(BackupsTest, ABackupThatIsNotKeptIsBackupFailed) {
  auto made = create_save_backup(folder_, scan(), BackupReason::BeforeRestore, 10'000'000'000'000);
  ASSERT_FALSE(made) << (*made ? (*made)->id : "none");
  EXPECT_EQ(made.error().code, "backup-failed");
}

TEST_F(BackupsTest, TheSparedBackupSurvivesThePruning) {
  for (std::int64_t t = 1; t <= 5; ++t) create(t * 1000);
  const std::string oldest = "0000000001000-before-download.zip";
  create(9000, BackupReason::BeforeRestore, oldest);
  EXPECT_EQ(ids(list_save_backups(folder_)),
            (std::vector<std::string>{"0000000009000-before-restore.zip", "0000000005000-before-download.zip",
                                      "0000000004000-before-download.zip",
                                      "0000000003000-before-download.zip", oldest}));
}

TEST_F(BackupsTest, OtherShapesAreNeverListedPrunedOrFound) {
  std::filesystem::create_directories(folder_);
  const std::vector<std::string> strangers = {"000000000001-before-download.zip",
                                              "00000000000001-before-download.zip",
                                              "0000000000001-Before.zip",
                                              "0000000000001-before2.zip",
                                              "0000000000001-.zip",
                                              "0000000000001-before.ZIP",
                                              ".0000000000001-before.zip.tmp-1-1",
                                              "0000000000001-before-link.zip",
                                              "0000000000001-folder.zip"};
  for (const std::string& name : strangers) {
    if (name.find("link") != std::string::npos) {
      std::filesystem::create_symlink(saves_ / "slot.sav", folder_ / name);
    } else if (name.find("folder") != std::string::npos) {
      std::filesystem::create_directory(folder_ / name);
    } else {
      std::ofstream(folder_ / name) << "x";
    }
  }
  for (std::int64_t t = 1; t <= 6; ++t) create(t * 1000);
  EXPECT_EQ(list_save_backups(folder_).size(), 5U);
  for (const std::string& name : strangers) {
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(folder_ / name))) << name;
    EXPECT_EQ(find_save_backup(folder_, name).error().message, "There is no such backup.") << name;
  }
}

// The backups folder may be its user's link to a folder of their own: a file shaped like a backup but
// of a reason the launcher never writes is listed, and is neither counted among the five nor pruned.
TEST_F(BackupsTest, OnlyTheLaunchersOwnBackupsArePruned) {
  std::filesystem::create_directories(folder_);
  const std::string theirs = "0000000000500-holiday-photos.zip";
  std::ofstream(folder_ / theirs) << "the user's archive";
  for (std::int64_t t = 1; t <= 6; ++t) create(t * 1000);
  EXPECT_EQ(
      ids(list_save_backups(folder_)),
      (std::vector<std::string>{"0000000006000-before-download.zip", "0000000005000-before-download.zip",
                                "0000000004000-before-download.zip", "0000000003000-before-download.zip",
                                "0000000002000-before-download.zip", theirs}));
  EXPECT_EQ(*find_save_backup(folder_, theirs), "the user's archive");
}

TEST_F(BackupsTest, OnlyListedIdsAreOpened) {
  create(1000);
  play_.write("backups/x.zip", "outside");
  play_.write("backups/0000000000001-escape.zip", "outside");
  for (const char* id : {"../x.zip", "../0000000000001-escape.zip", "/etc/passwd", "", "nothing.zip"}) {
    auto found = find_save_backup(folder_, id);
    ASSERT_FALSE(found) << id;
    EXPECT_EQ(found.error(), errors::CommandError::from_texts("not-found", "There is no such backup.")) << id;
  }
  EXPECT_TRUE(list_save_backups(play_ / "backups/missing").empty());
}

TEST_F(BackupsTest, AFolderThatCannotBeMadeIsBackupFailed) {
  play_.write("backups", "a file where the folder goes");
  auto made = create_save_backup(folder_, scan(), BackupReason::BeforeDownload, 1000);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().code, "backup-failed");
  EXPECT_TRUE(made.error().message.starts_with("The local saves couldn't be backed up: "))
      << made.error().message;
}

}  // namespace
}  // namespace tarvel::saves
