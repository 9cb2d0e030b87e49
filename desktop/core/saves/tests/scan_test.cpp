/*
 * Exercises the save-folder scan against real temporary folders: which files it lists, in what
 * order, and what fingerprint it computes for them. Most tests go through the scan helper, which
 * expects success; those that change files while a scan runs call scan_save_folder directly,
 * because there a "save-changing" refusal is a valid answer. These concurrent tests pair the scan
 * with a second thread and check that a successful result matches a state the folder really had.
 * One of them follows the scan into packing and unpacking, so that the archive is held to what the
 * scan recorded.
 */
#include "tarvel/saves/scan.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tarvel/saves/archive.hpp"
#include "tarvel/saves/transfer.hpp"
#include "tarvel/testing/temp_dir.hpp"

namespace tarvel::saves {
namespace {

using std::filesystem::path;

// SHA-256 of no bytes, as HexTest confirms: with no files listed, nothing goes into the hash.
constexpr const char* kEmptyFingerprint = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// An empty list means no restriction as the include argument and no exclusions as the exclude
// argument.
const std::vector<std::string> kAll;

std::vector<std::string> paths_of(const LocalSaveScan& scan) {
  std::vector<std::string> paths;
  for (const LocalSaveFile& f : scan.files) paths.push_back(f.path);
  return paths;
}

// A failed scan is reported without stopping the test, and an empty scan is returned in its place,
// so callers check that a list has entries or index it with at().
LocalSaveScan scan(const path& root, const std::vector<std::string>& include = kAll,
                   const std::vector<std::string>& exclude = kAll) {
  auto result = scan_save_folder(root, include, exclude);
  EXPECT_TRUE(result) << (result ? "" : result.error().message);
  return result ? *result : LocalSaveScan{};
}

// Sets access and modification time alike. The ASSERT leaves only this helper when it fails; the
// calling test runs on.
void set_mtime(const path& file, std::int64_t sec, long nsec) {
  const timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(ScanTest, RootsWithoutAFolderScanEmpty) {
  testing::TempDir dir;
  dir.write("file", "x");
  std::filesystem::create_symlink(dir / "missing", dir / "dangling");
  // "missing" is never created, so it serves both as an absent root and as the dangling link's
  // target. All three cases succeed with nothing listed instead of failing.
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

  // The whole relative path is compared, not name by name within each folder: '.' (0x2E) sorts
  // before '/' (0x2F), so slot.sav comes before slot/b.sav, although the folder name "slot" alone
  // would sort before "slot.sav".
  dir.write("root/slot.sav", "s");
  EXPECT_EQ(paths_of(scan(dir / "root")), (std::vector<std::string>{"a.sav", "slot.sav", "slot/b.sav"}));
}

TEST(ScanTest, PatternsPickFilesButNeverPruneFolders) {
  testing::TempDir dir;
  dir.write("a.sav", "1");
  dir.write("slot/b.sav", "2");
  dir.write("slot/tmp/c.sav", "3");
  dir.write("notes.txt", "4");
  // A single * does not cross a slash, so slot/b.sav is left out.
  EXPECT_EQ(paths_of(scan(dir.path(), {"*.sav"})), (std::vector<std::string>{"a.sav"}));
  EXPECT_EQ(paths_of(scan(dir.path(), {"**/*.sav"}, {"**/tmp/**"})),
            (std::vector<std::string>{"a.sav", "slot/b.sav"}));
  // The order of the patterns has no effect on the order of the list.
  EXPECT_EQ(paths_of(scan(dir.path(), {"notes.txt", "*.sav"})),
            (std::vector<std::string>{"a.sav", "notes.txt"}));
}

TEST(ScanTest, FilesDownTo33LevelsAreListed) {
  testing::TempDir dir;
  std::string deep;
  // 32 folders plus the file name make 33 levels, the deepest that is listed. One folder more
  // makes 34, and that file is left out without failing the scan.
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
  // Same name and same three-byte size, so only the content can move the fingerprint here. Writing
  // "abc" back must restore it, whatever the file's new modified time.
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
  // 123999999 ns is 123.999999 ms; rounding would give 124, truncation gives 123.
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
  // One bad byte in a folder's name hides everything below it, even a file whose own name is
  // valid.
  dir.write("bad\xFF/inside.sav", "x");
  dir.write("bad\xFE.sav", "x");
  std::filesystem::create_symlink(elsewhere.path(), dir / "linked");
  std::filesystem::create_symlink(elsewhere / "stolen.sav", dir / "link.sav");
  // Opening a pipe for reading normally blocks until a writer appears, so a scan that opened this
  // one like a regular file could hang.
  ASSERT_EQ(mkfifo((dir / "pipe.sav").c_str(), 0600), 0);
  // A restore's own files, beside the saves only while it runs; names that merely look alike are saves.
  dir.write(".tarvel-restore-1709632800000-n0", "staged");
  dir.write("slot/.tarvel-restore-7-o12", "set aside");
  dir.write(".tarvel-restore-7-r3", "removed");
  dir.write(".tarvel-restore-7-m0", "");
  dir.write(".tarvel-restore-7-d2/region/chunk.sav", "a new folder, staged whole");
  // This name has no digits after its last letter and the next has no number after "restore-", so
  // neither fits the restore pattern and both are listed.
  dir.write(".tarvel-restore-7-n", "x");
  dir.write(".tarvel-restore-x-n0", "x");
  EXPECT_EQ(paths_of(scan(dir.path())),
            (std::vector<std::string>{".tarvel-restore-7-n", ".tarvel-restore-x-n0", "real.sav"}));
}

// Files that go while the folder is read (a game rewriting its saves, a restore moving them): a scan
// either reads the folder again and lists what is there, or says the files kept changing; it never
// fails with an I/O error over one of them.
TEST(ScanTest, FilesGoingWhileTheFolderIsReadAreReadAgainOrRefusedInWords) {
  testing::TempDir dir;
  std::vector<path> files;
  for (int i = 0; i < 3000; ++i) {
    files.push_back(dir.write(path(std::to_string(i % 7)) / std::to_string(i).append(".sav"), "x"));
  }
  std::atomic<bool> removed{false};
  // Declared after everything it uses, so it is joined before those are destroyed. The error_code
  // overloads keep a failed removal from throwing out of the thread. Folders go last because
  // remove only deletes empty ones.
  std::jthread remover([&] {
    std::error_code error;
    for (const path& file : files) std::filesystem::remove(file, error);
    for (int i = 0; i < 7; ++i) std::filesystem::remove(dir / std::to_string(i), error);
    removed = true;
  });
  int scans = 0;
  // Scans at least once, even if the remover has already finished, and keeps going until all
  // removals were attempted.
  do {
    const auto result = scan_save_folder(dir.path(), kAll, kAll);
    if (!result) {
      ASSERT_EQ(result.error().code, "save-changing") << "scan " << scans << ": " << result.error().message;
    }
    ++scans;
  } while (!removed);
  EXPECT_TRUE(scan(dir.path()).files.empty());
}

// A game replaces a save file after the scan listed it and while it reads the others (told by the scan
// opening the first, large file): by renaming a new file over it, or by removing it and writing it anew.
// The scan gives the folder as it was before or as it is after, whole (or says it kept changing); it
// never drops the file nor records its old size with its new content.
TEST(ScanTest, AFileReplacedAfterTheListingIsReadAgainNeverLeftOut) {
  struct Replace {
    const char* name;
    std::function<void(const path&)> replace;
  };
  const std::vector<Replace> replaces = {
      {"renamed over",
       [](const path& dir) {
         // The temporary stream is closed at the end of this statement, so the content is complete
         // before the rename puts it in place.
         std::ofstream(dir / ".new") << "new content";
         std::filesystem::rename(dir / ".new", dir / "z.sav");
       }},
      {"removed and written anew",
       [](const path& dir) {
         std::filesystem::remove(dir / "z.sav");
         std::ofstream(dir / "z.sav") << "new content";
       }},
  };
  for (const Replace& game : replaces) {
    SCOPED_TRACE(game.name);
    testing::TempDir dir;
    // 48 MiB takes long enough to read that the replacement can land while the scan is still busy
    // with this file, after z.sav was listed.
    dir.write("a.sav", std::string(std::size_t{48} << 20, 'a'));
    dir.write("z.sav", "old");
    const std::string before = scan(dir.path()).fingerprint;
    std::expected<LocalSaveScan, errors::CommandError> result = std::unexpected(errors::CommandError{});
    {
      // The watch is set after the "before" scan, whose opens must not trigger the replacement,
      // and before the next scan starts, so that its open of a.sav is queued even if the thread is
      // slow to read.
      const int watch = inotify_init1(IN_CLOEXEC);
      ASSERT_GE(watch, 0);
      ASSERT_GE(inotify_add_watch(watch, dir.path().c_str(), IN_OPEN), 0);
      std::jthread replacer([&] {
        alignas(inotify_event) char buffer[4096];
        for (bool opened = false; !opened;) {
          const ssize_t got = read(watch, buffer, sizeof buffer);
          if (got <= 0) break;
          for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // Events about the watched folder itself carry no name and have len 0, so name is read
            // only when len is positive.
            opened = opened || (event->len > 0 && std::string_view(event->name) == "a.sav");
            // Records vary in length: a fixed header followed by len bytes of name and padding.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
          }
        }
        game.replace(dir.path());
      });
      result = scan_save_folder(dir.path(), kAll, kAll);
      // Joining first keeps the descriptor open while the thread may still read it, and makes sure
      // the replacement is finished before the "after" scan.
      replacer.join();
      close(watch);
    }
    const std::string after = scan(dir.path()).fingerprint;
    if (!result) {
      EXPECT_EQ(result.error().code, "save-changing") << result.error().message;
      continue;
    }
    EXPECT_EQ(paths_of(*result), (std::vector<std::string>{"a.sav", "z.sav"}));
    // A mixed record, such as the old size 3 with the 11 bytes of "new content", would match
    // neither fingerprint.
    EXPECT_TRUE(result->fingerprint == before || result->fingerprint == after)
        << "the scan recorded a state the folder never had";
  }
}

// A game rewriting its save in place while the launcher reads it and packs it for the cloud: each
// reading either is refused in words ("save-changing") or packs both files whole, the save with one
// version's content throughout, exactly what the scan recorded.
TEST(ScanTest, AFileRewrittenInPlaceIsNeverPackedTorn) {
  constexpr std::size_t kSize = 32768;
  // Each version is one letter repeated, so any mix of two neighbouring versions shows as two
  // letters. Versions repeat after 26: version(26) is all 'a' again, like version(0).
  const auto version = [](int n) { return std::string(kSize, static_cast<char>('a' + n % 26)); };
  // The fingerprints of the folder with each whole version of the file.
  std::set<std::string> whole_fingerprints;
  for (int n = 0; n < 26; ++n) {
    testing::TempDir still;
    still.write("other.sav", "still");
    still.write("slot.sav", version(n));
    whole_fingerprints.insert(scan(still.path()).fingerprint);
  }
  testing::TempDir dir;
  const testing::TempDir play;
  dir.write("other.sav", "still");
  const path file = dir.write("slot.sav", version(0));
  int refused = 0;
  {
    std::atomic<bool> done{false};
    std::jthread game([&] {
      // Opened without truncation and overwritten from offset 0 with the same length, so the size
      // never changes and cannot give a rewrite away.
      const int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
      for (int n = 1; fd >= 0 && !done; ++n) {
        const std::string content = version(n);
        if (pwrite(fd, content.data(), content.size(), 0) != static_cast<ssize_t>(content.size())) break;
      }
      if (fd >= 0) close(fd);
    });
    for (int trial = 0; trial < 60; ++trial) {
      const auto result = scan_save_folder(dir.path(), kAll, kAll);
      std::expected<PackedSave, errors::CommandError> packed =
          std::unexpected(errors::CommandError::make("save-changing", "not packed"));
      // Packing works from the scan's result while the game keeps writing, so it can be refused
      // even after a scan that succeeded.
      if (result) packed = pack_for_upload(play.path(), *result);
      if (!result || !packed) {
        const auto& error = result ? packed.error() : result.error();
        EXPECT_EQ(error.code, "save-changing") << "trial " << trial << ": " << error.message;
        ++refused;
        continue;
      }
      ASSERT_EQ(paths_of(*result), (std::vector<std::string>{"other.sav", "slot.sav"})) << "trial " << trial;
      EXPECT_TRUE(whole_fingerprints.contains(result->fingerprint)) << "trial " << trial << ": read torn";
      std::string archive(packed->size, '\0');
      ASSERT_EQ(pread(packed->file.fd(), archive.data(), archive.size(), 0),
                static_cast<ssize_t>(archive.size()));
      const auto unpacked = unpack_saves(archive, {}, {});
      ASSERT_TRUE(unpacked && unpacked->size() == 2) << "trial " << trial;
      EXPECT_EQ((*unpacked)[0], (UnpackedSaveFile{"other.sav", "still"}));
      const std::string& slot = (*unpacked)[1].bytes;
      // Compares the file with its own first letter repeated, which holds for any whole version
      // and fails for a mix.
      EXPECT_TRUE(slot.size() == kSize && slot == std::string(kSize, slot.front()))
          << "trial " << trial << ": packed torn";
    }
    // Must be set before the block ends: the thread's destructor joins it, and the writing loop
    // runs until it sees this flag or a write fails.
    done = true;
  }
  // Still, the folder reads at once.
  EXPECT_EQ(paths_of(scan(dir.path())), (std::vector<std::string>{"other.sav", "slot.sav"}));
  // How many trials are refused depends on timing, so the count is recorded, not checked.
  RecordProperty("refused of 60", refused);
}

// A link is followed when it is the root itself, unlike links inside the folder, and the scan
// reports the resolved path as its root.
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
  // The starting "x" shows that append_hex adds to the text instead of replacing it; 0x00 and 0x0F
  // show that leading zeros are kept.
  std::string text = "x";
  const std::uint8_t bytes[] = {0x00, 0x0F, 0xA0, 0xFF};
  append_hex(bytes, text);
  EXPECT_EQ(text, "x000fa0ff");
}

}  // namespace
}  // namespace tarvel::saves
