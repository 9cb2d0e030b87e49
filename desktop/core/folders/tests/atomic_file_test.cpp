/*
 * Runs the atomic file writer in a real temporary folder and checks content, modes, links and the
 * names left behind. The fixture gives each test a folder of its own, and the tests look at the
 * disk after each write. Several work out the next temporary name from the process id and
 * peek_atomic_counter and plant something there, so no other write may come between the peek and
 * the write under test. The sweep test makes up names for an ended and a live process instead.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "tarvel/folders/atomic_file.hpp"
#include "tarvel/folders/read_file.hpp"
#include "tarvel/testing/temp_dir.hpp"

namespace tarvel::folders {
namespace {

namespace fs = std::filesystem;

class AtomicFile : public ::testing::Test {
 protected:
  // A file that can't be read comes back as empty text, so a test that expects an empty file has
  // to check that it exists as well.
  static std::string read(const fs::path& path) { return tarvel::testing::read_file(path).value_or(""); }
  static std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
      names.push_back(entry.path().filename().string());
    // A directory iterator promises no order; sorting lets the tests compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }
  static unsigned mode_of(const fs::path& path) {
    struct stat info {};
    // stat follows links, so this gives the mode of what a link leads to; a test that cares about
    // links checks is_symlink separately.
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 0777;
  }
  // A folder (with a file inside, so it cannot be removed as a file) where a temporary file will go.
  static void trap(const fs::path& at) {
    fs::create_directories(at);
    std::ofstream(at / "keep") << "x";
  }

  // Must stay declared before root_, which is initialised from it; members are built in the order
  // they are declared.
  tarvel::testing::TempDir dir_;
  const fs::path root_ = dir_.path();
};

TEST(AtomicTemporaryPath, NamesAreDotNameTmpPidCounter) {
  struct Case {
    fs::path target;
    long pid;
    std::uint64_t counter;
    fs::path expected;
  };
  // A bare name gets "./" in front. A target with no usable file name (a trailing slash, or "..")
  // takes "file" instead. The byte FF can't be UTF-8 and turns into U+FFFD, and the largest 64-bit
  // counter is printed in full.
  const Case cases[] = {
      {"/data/settings.json", 4242, 0, "/data/.settings.json.tmp-4242-0"},
      {"bare.txt", 7, 12, "./.bare.txt.tmp-7-12"},
      {"/data/sub/", 1, 18446744073709551615u, "/data/sub/.file.tmp-1-18446744073709551615"},
      {"/data/..", 1, 3, "/data/.file.tmp-1-3"},
      {"/data/\xFFx.json", 9, 2, "/data/.\xEF\xBF\xBDx.json.tmp-9-2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(atomic_temporary_path(c.target, c.pid, c.counter), c.expected);
  }
}

TEST_F(AtomicFile, CreatesMissingPrivateFoldersThenThePrivateFile) {
  const fs::path target = root_ / "a" / "b" / "settings.json";
  ASSERT_TRUE(write_file_atomic(target, std::string_view("{}")));
  EXPECT_EQ(read(target), "{}");
  // Both levels were missing, so both must come out closed to other users, not just the innermost
  // one.
  EXPECT_EQ(mode_of(root_ / "a"), 0700u);
  EXPECT_EQ(mode_of(root_ / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(names_in(root_ / "a" / "b"), std::vector<std::string>{"settings.json"});
}

TEST_F(AtomicFile, ReplacesWholeContentAndWritesEmptyFiles) {
  const fs::path target = root_ / "f.bin";
  // 3145735 bytes, an odd length, so the content can't be made up of equal chunks of an even size
  // and a short last piece has to be written too.
  const std::vector<std::uint8_t> big(3 * 1024 * 1024 + 7, 0xAB);
  ASSERT_TRUE(write_file_atomic(target, big));
  EXPECT_EQ(fs::file_size(target), big.size());
  ASSERT_TRUE(write_file_atomic(target, std::string_view()));
  // Writing nothing still has to replace the big file: the target stays, with a size of 0.
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(fs::file_size(target), 0u);
  EXPECT_EQ(names_in(root_), std::vector<std::string>{"f.bin"});
}

TEST_F(AtomicFile, BareFileNameGoesThroughTheCurrentFolder) {
  const fs::path before = fs::current_path();
  fs::current_path(root_);
  const auto result = write_file_atomic("bare.txt", std::string_view("x"));
  // The current folder belongs to the whole process, so it is put back before the assertion, which
  // would leave the test at once on failure.
  fs::current_path(before);
  ASSERT_TRUE(result);
  EXPECT_EQ(read(root_ / "bare.txt"), "x");
  EXPECT_EQ(names_in(root_), std::vector<std::string>{"bare.txt"});
}

TEST_F(AtomicFile, RenameOntoAFolderFailsAndLeavesNoTemporaryFile) {
  const fs::path target = root_ / "settings.json";
  // A file can't be renamed over a folder, so the target itself is what makes the write fail. The
  // checks below want the folder and its content unharmed and the temporary file gone.
  trap(target);
  const auto result = write_file_atomic(target, std::string_view("{}"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().category(), std::system_category());
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(names_in(root_), std::vector<std::string>{"settings.json"});
  EXPECT_EQ(names_in(target), std::vector<std::string>{"keep"});
}

TEST_F(AtomicFile, FileWhereAFolderShouldBeFailsWithoutUsingANumber) {
  std::ofstream(root_ / "plain") << "x";
  // A failure while the folders are being made must come before a number is taken, so the counter
  // has to read the same afterwards. A failure at the create step does use one up, as the next
  // test shows.
  const std::uint64_t before = peek_atomic_counter();
  const auto result = write_file_atomic(root_ / "plain" / "sub" / "f.json", std::string_view("{}"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::error_code(ENOTDIR, std::system_category()));
  EXPECT_EQ(peek_atomic_counter(), before);
  EXPECT_EQ(read(root_ / "plain"), "x");
}

TEST_F(AtomicFile, CounterRunsAcrossTargetsAndFailedWrites) {
  const long pid = static_cast<long>(::getpid());
  // The numbers run like this: one.json takes first, the trapped two.json first + 1, the trapped
  // three.json first + 2 and its second try first + 3, which leaves the counter at first + 4.
  const std::uint64_t first = peek_atomic_counter();

  ASSERT_TRUE(write_file_atomic(root_ / "one.json", std::string_view("1")));
  EXPECT_EQ(peek_atomic_counter(), first + 1);

  // The folder exists, the create step fails: the number is used up and the target untouched.
  std::ofstream(root_ / "two.json") << "old";
  trap(atomic_temporary_path(root_ / "two.json", pid, first + 1));
  ASSERT_FALSE(write_file_atomic(root_ / "two.json", std::string_view("new")));
  EXPECT_EQ(read(root_ / "two.json"), "old");

  // The next call of the process, whatever its target, takes the following number: a trap on that
  // name makes it fail, and the one after succeeds past it.
  trap(atomic_temporary_path(root_ / "three.json", pid, first + 2));
  ASSERT_FALSE(write_file_atomic(root_ / "three.json", std::string_view("3")));
  ASSERT_TRUE(write_file_atomic(root_ / "three.json", std::string_view("3")));
  EXPECT_EQ(read(root_ / "three.json"), "3");
  EXPECT_EQ(peek_atomic_counter(), first + 4);
}

TEST_F(AtomicFile, LeftoverTemporaryOfTheSameNameIsOverwritten) {
  const fs::path target = root_ / "t.json";
  // The leftover is longer than the new text on purpose: if it were written over without being
  // cut, "ok" would be followed by the rest of the old words.
  std::ofstream(atomic_temporary_path(target, static_cast<long>(::getpid()), peek_atomic_counter()))
      << "stale leftover that is longer";
  ASSERT_TRUE(write_file_atomic(target, std::string_view("ok")));
  EXPECT_EQ(read(target), "ok");
  EXPECT_EQ(names_in(root_), std::vector<std::string>{"t.json"});
}

// Only regular files named by the writer for a process that has ended go; a folder swept "below" is
// walked without following links.
TEST_F(AtomicFile, SweepsRemoveOnlyTheTemporariesOfEndedWriters) {
  // pid 99999999 is above any pid limit, so never a live process; this process is.
  const auto ended = [](const fs::path& folder) {
    return atomic_temporary_path(folder / "s.json", 99999999, 1).filename().string();
  };
  // The same form of name as an ended writer's, but with the id of this running process, so the
  // sweep must leave it alone.
  const std::string live = atomic_temporary_path("s.json", ::getpid(), 1).filename().string();
  const auto outside = root_ / "outside";
  const auto tree = root_ / "tree";
  for (const auto& folder : {outside, tree, tree / "deep"}) {
    fs::create_directories(folder);
    // Each of the three folders gets four files: a temporary of an ended process, one of this
    // process, a plain file, and a name whose pid part is no number. Only the first may ever go.
    for (const auto& name : {ended(folder), live, std::string("s.json"), std::string(".s.json.tmp-x-1")})
      std::ofstream(folder / name) << "x";
  }
  // This folder and the link after it have names that match an ended writer's, but they aren't
  // regular files, so both must outlast every sweep.
  fs::create_directory(tree / ".s.json.tmp-99999999-2");
  fs::create_symlink(outside / ended(outside), tree / ".l.json.tmp-99999999-3");
  fs::create_directory_symlink(outside, tree / "linked");
  std::vector<std::string> kept = {".s.json.tmp-x-1", live, "s.json"};
  std::sort(kept.begin(), kept.end());
  // All that was put in the top folder except its one regular file from an ended writer.
  std::vector<std::string> kept_at_top = {".l.json.tmp-99999999-3",
                                          ".s.json.tmp-99999999-2",
                                          ".s.json.tmp-x-1",
                                          live,
                                          "deep",
                                          "linked",
                                          "s.json"};
  std::sort(kept_at_top.begin(), kept_at_top.end());

  // Refuse stops at the linked folder, so all four files behind it stay.
  remove_ended_temporaries(tree / "linked", FolderLink::Refuse);
  EXPECT_EQ(names_in(outside).size(), 4U);
  // The plain sweep clears the named folder alone: deep still has its four files afterwards.
  remove_ended_temporaries(tree);
  EXPECT_EQ(names_in(tree), kept_at_top);
  EXPECT_EQ(names_in(tree / "deep").size(), 4U);
  // This sweep goes down into deep, where three files are left, but not through the link, so
  // outside still has four.
  remove_ended_temporaries_below(tree);
  EXPECT_EQ(names_in(tree), kept_at_top);
  EXPECT_EQ(names_in(tree / "deep"), kept);
  EXPECT_EQ(names_in(outside).size(), 4U);
  // A folder the user linked is swept where it leads.
  remove_ended_temporaries(tree / "linked");
  EXPECT_EQ(names_in(outside).size(), 3U);
  EXPECT_FALSE(fs::exists(outside / ended(outside)));
  // A missing folder must be passed over quietly; the call only has to return.
  remove_ended_temporaries(root_ / "missing");
}

// A link planted at the predictable temporary name, or at the target, never receives the bytes: the
// outside file keeps its content, a dangling link's target is never created, the target ends up a plain
// private file and nothing is left over.
TEST_F(AtomicFile, LinksAtTheTemporaryNameOrTheTargetAreNeverWrittenThrough) {
  enum class Plant { Symlink, DanglingSymlink, HardLink };
  struct Case {
    const char* name;
    Plant plant;
    bool at_temporary;
  };
  const Case cases[] = {
      {"symlink at the temporary", Plant::Symlink, true},
      {"dangling symlink at the temporary", Plant::DanglingSymlink, true},
      {"hard link at the temporary", Plant::HardLink, true},
      {"symlink at the target", Plant::Symlink, false},
      {"hard link at the target", Plant::HardLink, false},
  };
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = root_ / "data";
    // Every case starts with an empty folder and a new victim, so what one case did can't hide or
    // cause a failure in the next. For the dangling link the victim must not exist at all.
    fs::remove_all(folder);
    fs::create_directories(folder);
    const fs::path target = folder / "settings.json";
    const fs::path victim = outside / "victim";
    fs::remove(victim);
    if (c.plant != Plant::DanglingSymlink) std::ofstream(victim) << "untouched";
    // Worked out anew in each case, since every write moves the counter on and a name from an
    // earlier case would no longer be the one used.
    const fs::path at =
        c.at_temporary ? atomic_temporary_path(target, static_cast<long>(::getpid()), peek_atomic_counter())
                       : target;
    if (c.plant == Plant::HardLink) {
      fs::create_hard_link(victim, at);
    } else {
      fs::create_symlink(victim, at);
    }

    ASSERT_TRUE(write_file_atomic(target, std::string_view("token")));
    EXPECT_EQ(read(target), "token");
    EXPECT_FALSE(fs::is_symlink(target));
    // One link shows that the target is a new file; had the planted hard link been kept, victim
    // would share it and the count would be 2.
    EXPECT_EQ(fs::hard_link_count(target), 1u);
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"settings.json"});
    if (c.plant == Plant::DanglingSymlink) {
      // Creating a file through the dangling link would have made victim appear here.
      EXPECT_FALSE(fs::exists(victim));
    } else {
      EXPECT_EQ(read(victim), "untouched");
    }
  }
}

TEST_F(AtomicFile, ALinkInPlaceOfTheFolderIsFollowedOrRefusedAsAskedAndLinksAboveItAreFollowed) {
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  fs::create_directories(root_ / "data");
  fs::create_directory_symlink(outside, root_ / "data" / "updates");

  // Both calls have to refuse with the same error, and the checks after them make sure that
  // nothing reached outside and that the link itself wasn't replaced.
  const auto made = create_private_folders(root_ / "data" / "updates", FolderLink::Refuse);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), std::error_code(ELOOP, std::system_category()));
  const auto written =
      write_file_atomic(root_ / "data" / "updates" / "x.part", std::string_view("x"), FolderLink::Refuse);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), std::error_code(ELOOP, std::system_category()));
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_TRUE(fs::is_symlink(root_ / "data" / "updates"));

  // Followed, the link stays a link and the file lands where it leads.
  ASSERT_TRUE(create_private_folders(root_ / "data" / "updates"));
  ASSERT_TRUE(write_file_atomic(root_ / "data" / "updates" / "x.part", std::string_view("x")));
  EXPECT_TRUE(fs::is_symlink(root_ / "data" / "updates"));
  EXPECT_EQ(read(outside / "x.part"), "x");
  EXPECT_EQ(names_in(outside), std::vector<std::string>{"x.part"});

  // A linked folder higher up is the user's own choice (a linked home or data folder), either way.
  fs::create_directory_symlink(root_ / "data", root_ / "linked-home");
  // Refuse looks at the last folder, play, not at linked-home above it. play doesn't exist yet, so
  // it is also created through the link, and must be private there too.
  ASSERT_TRUE(write_file_atomic(root_ / "linked-home" / "play" / "sessions.json", std::string_view("{}"),
                                FolderLink::Refuse));
  EXPECT_EQ(read(root_ / "data" / "play" / "sessions.json"), "{}");
  EXPECT_EQ(mode_of(root_ / "data" / "play"), 0700u);
}

TEST_F(AtomicFile, ReadFileGivesBackWhatWasWrittenAndTheSystemsErrors) {
  // The length is given because the text has a zero byte inside: without it the string would end
  // after "a". The zero and the lone FF show that bytes pass through unchanged.
  const std::string bytes("a\0b\xff", 4);
  ASSERT_TRUE(write_file_atomic(root_ / "r.bin", bytes));
  EXPECT_EQ(read_file(root_ / "r.bin"), bytes);
  EXPECT_EQ(read_file(root_ / "missing").error(), std::error_code(ENOENT, std::system_category()));
  // A folder can be opened for reading, so this error comes from the check that read_file makes
  // after the open.
  EXPECT_EQ(read_file(root_).error(), std::error_code(EISDIR, std::system_category()));
}

}  // namespace
}  // namespace tarvel::folders
