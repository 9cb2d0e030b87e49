#include "tarvel/saves/scan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tarvel/testing/temp_dir.hpp"

namespace tarvel::saves {
namespace {

using std::filesystem::path;

constexpr const char* kEmptyFingerprint = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::vector<std::string> kAll;

std::vector<std::string> paths_of(const LocalSaveScan& scan) {
  std::vector<std::string> paths;
  for (const LocalSaveFile& f : scan.files) paths.push_back(f.path);
  return paths;
}

LocalSaveScan scan(const path& root, const std::vector<std::string>& include = kAll,
                   const std::vector<std::string>& exclude = kAll) {
  auto result = scan_save_folder(root, include, exclude);
  EXPECT_TRUE(result) << (result ? "" : result.error().message);
  return result ? *result : LocalSaveScan{};
}

void set_mtime(const path& file, std::int64_t sec, long nsec) {
  const timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(ScanTest, RootsWithoutAFolderScanEmpty) {
  testing::TempDir dir;
  dir.write("file", "x");
  std::filesystem::create_symlink(dir / "missing", dir / "dangling");
  for (const char* root : {"missing", "file", "dangling"}) {
    const LocalSaveScan s = scan(dir / root);
    EXPECT_TRUE(s.files.empty()) << root;
    EXPECT_EQ(s.fingerprint, kEmptyFingerprint) << root;
  }
}

TEST(ScanTest, ListsInByteOrderAndPinsTheFingerprintLayout) {
  testing::TempDir dir;
  dir.write("root/slot/b.sav", "bee");
  dir.write("root/a.sav", "hi");
  const LocalSaveScan s = scan(dir / "root");
  EXPECT_EQ(paths_of(s), (std::vector<std::string>{"a.sav", "slot/b.sav"}));
  EXPECT_EQ(s.files[0].size, 2U);
  // path, NUL, size as 8 little-endian bytes, SHA-256 of the content; per file, in order.
  EXPECT_EQ(s.fingerprint, "ac9ba1df22beb73dfe264f7f390d6babb9325d58164d22c0c9966cf77e47cb0b");

  dir.write("root/slot.sav", "s");
  EXPECT_EQ(paths_of(scan(dir / "root")), (std::vector<std::string>{"a.sav", "slot.sav", "slot/b.sav"}));
}

TEST(ScanTest, PatternsPickFilesButNeverPruneFolders) {
  testing::TempDir dir;
  dir.write("a.sav", "1");
  dir.write("slot/b.sav", "2");
  dir.write("slot/tmp/c.sav", "3");
  dir.write("notes.txt", "4");
  EXPECT_EQ(paths_of(scan(dir.path(), {"*.sav"})), (std::vector<std::string>{"a.sav"}));
  EXPECT_EQ(paths_of(scan(dir.path(), {"**/*.sav"}, {"**/tmp/**"})),
            (std::vector<std::string>{"a.sav", "slot/b.sav"}));
  EXPECT_EQ(paths_of(scan(dir.path(), {"notes.txt", "*.sav"})),
            (std::vector<std::string>{"a.sav", "notes.txt"}));
}

TEST(ScanTest, FilesDownTo33LevelsAreListed) {
  testing::TempDir dir;
  std::string deep;
  for (int i = 0; i < 32; ++i) deep += "d/";
  dir.write(deep + "33.sav", "x");
  dir.write(deep + "d/34.sav", "x");
  const LocalSaveScan s = scan(dir.path());
  EXPECT_EQ(paths_of(s), (std::vector<std::string>{deep + "33.sav"}));
}

TEST(ScanTest, OnlyContentNameAndSizeMoveTheFingerprint) {
  testing::TempDir dir;
  const path file = dir.write("a.sav", "abc");
  const std::string first = scan(dir.path()).fingerprint;
  set_mtime(file, 1000, 0);
  EXPECT_EQ(scan(dir.path()).fingerprint, first);
  dir.write("a.sav", "abd");
  EXPECT_NE(scan(dir.path()).fingerprint, first);
  dir.write("a.sav", "abc");
  EXPECT_EQ(scan(dir.path()).fingerprint, first);
  std::filesystem::rename(file, dir / "b.sav");
  EXPECT_NE(scan(dir.path()).fingerprint, first);
}

TEST(ScanTest, ModifiedTimeIsTruncatedToMillisecondsAndZeroBefore1970) {
  testing::TempDir dir;
  const path file = dir.write("a.sav", "x");
  set_mtime(file, 1700000000, 123999999);
  EXPECT_EQ(scan(dir.path()).files.at(0).modified_ms, 1700000000123U);
  set_mtime(file, -5, 0);
  EXPECT_EQ(scan(dir.path()).files.at(0).modified_ms, 0U);
}

TEST(ScanTest, LinksSpecialFilesRestoreFilesAndNonUtf8NamesInsideAreSkipped) {
  testing::TempDir dir;
  testing::TempDir elsewhere;
  elsewhere.write("stolen.sav", "x");
  dir.write("real.sav", "x");
  dir.write("bad\xFF/inside.sav", "x");
  dir.write("bad\xFE.sav", "x");
  std::filesystem::create_symlink(elsewhere.path(), dir / "linked");
  std::filesystem::create_symlink(elsewhere / "stolen.sav", dir / "link.sav");
  ASSERT_EQ(mkfifo((dir / "pipe.sav").c_str(), 0600), 0);
  // A restore's own files, beside the saves only while it runs; names that merely look alike are saves.
  dir.write(".tarvel-restore-1709632800000-n0", "staged");
  dir.write("slot/.tarvel-restore-7-o12", "set aside");
  dir.write(".tarvel-restore-7-r3", "removed");
  dir.write(".tarvel-restore-7-m0", "");
  dir.write(".tarvel-restore-7-n", "x");
  dir.write(".tarvel-restore-x-n0", "x");
  EXPECT_EQ(paths_of(scan(dir.path())),
            (std::vector<std::string>{".tarvel-restore-7-n", ".tarvel-restore-x-n0", "real.sav"}));
}

// Files that go while the folder is read (a game rewriting its saves, a restore moving them) are left out;
// the scan never fails on one of them.
TEST(ScanTest, AFileThatGoesWhileTheFolderIsReadIsLeftOut) {
  testing::TempDir dir;
  std::vector<path> files;
  for (int i = 0; i < 3000; ++i) {
    files.push_back(dir.write(path(std::to_string(i % 7)) / std::to_string(i).append(".sav"), "x"));
  }
  std::atomic<bool> removed{false};
  std::jthread remover([&] {
    std::error_code error;
    for (const path& file : files) std::filesystem::remove(file, error);
    for (int i = 0; i < 7; ++i) std::filesystem::remove(dir / std::to_string(i), error);
    removed = true;
  });
  int scans = 0;
  do {
    const auto result = scan_save_folder(dir.path(), kAll, kAll);
    ASSERT_TRUE(result) << "scan " << scans << ": " << result.error().message;
    ++scans;
  } while (!removed);
  EXPECT_TRUE(scan(dir.path()).files.empty());
}

TEST(ScanTest, ALinkedRootIsResolvedOnceAndScannedThere) {
  testing::TempDir home;
  home.write("RealSaves/slot.sav", "1");
  std::filesystem::create_symlink(home / "RealSaves", home / "Saves");
  const LocalSaveScan s = scan(home / "Saves");
  EXPECT_EQ(paths_of(s), (std::vector<std::string>{"slot.sav"}));
  EXPECT_EQ(s.root, std::filesystem::canonical(home / "RealSaves"));
}

TEST(HexTest, Sha256HexIsLowerCase) {
  EXPECT_EQ(sha256_hex(""), kEmptyFingerprint);
  std::string text = "x";
  const std::uint8_t bytes[] = {0x00, 0x0F, 0xA0, 0xFF};
  append_hex(bytes, text);
  EXPECT_EQ(text, "x000fa0ff");
}

}  // namespace
}  // namespace tarvel::saves
