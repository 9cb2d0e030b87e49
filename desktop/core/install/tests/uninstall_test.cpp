#include "tarvel/install/uninstall.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>

#include "swap_fixture.hpp"
#include "tarvel/install/kept_files.hpp"
#include "tarvel/json/codec.hpp"
#include "tarvel/json/text_writer.hpp"
#include "tarvel/testing/build_maker.hpp"
#include "tarvel/testing/ed25519.hpp"
#include "tarvel/testing/recording_sink.hpp"
#include "tarvel/testing/temp_dir.hpp"

namespace tarvel::install {
namespace {

namespace fs = std::filesystem;
using errors::CoreErrorKind;

const testing::BuildRecipe kRecipe = [] {
  testing::BuildRecipe recipe;
  recipe.files = {{"bin/game", "#!/bin/sh\n", true},
                  {"data/a/one.pak", "one", false},
                  {"data/two.pak", "two", false},
                  {"readme.txt", "hello", false}};
  recipe.empty_dirs = {"logs"};
  recipe.chunk_size = 4;
  return recipe;
}();

std::vector<std::string> sorted(std::vector<std::string> list) {
  std::sort(list.begin(), list.end());
  return list;
}

// Of ".tarvel" only the record of what the uninstall kept stays, naming exactly `leftovers`; with none
// ".tarvel" is gone.
void expect_only_kept(const fs::path& game, const std::vector<std::string>& leftovers) {
  if (leftovers.empty()) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(game / ".tarvel")));
    return;
  }
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(game / ".tarvel")) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"kept.json"});
  EXPECT_EQ(read_kept_files(game), std::set<std::string>(leftovers.begin(), leftovers.end()));
}

struct UninstallFixture {
  testing::TempDir dir;
  fs::path game = dir / "game";
  testing::Ed25519KeyPair key = testing::generate_ed25519_key_pair();
  contracts::TrustedKeyMap keys = testing::trust(key, "k1");
  std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>();
  download::ProgressTracker tracker{sink, "demo", ""};
  download::JobControl control;
  std::uint64_t total_size = 0;

  // The build's files and folders, and an "installed.json" signed by `signer`.
  void install(const testing::Ed25519KeyPair& signer) {
    const auto made = testing::make_build(kRecipe, signer, "k1");
    total_size = made.total_size;
    test::install_build(game, kRecipe, made);
  }
  void install() { install(key); }

  Result<UninstallReport> uninstall() { return uninstall_game(game, keys, control, tracker); }
};

TEST(Uninstall, RemovesTheBuildAndListsWhatElseIsThere) {
  struct Case {
    const char* name;
    std::function<void(const testing::TempDir&)> add;  // after the install, inside "game"
    std::uint64_t files_removed;
    std::vector<std::string> leftovers;  // sorted
  };
  const std::vector<Case> cases = {
      {"nothing else", [](const testing::TempDir&) {}, 4, {}},
      {"a save",
       [](const testing::TempDir& d) { d.write("game/saves/slot1.sav", "progress"); },
       4,
       {"saves/slot1.sav"}},
      {"a user's file in a manifest folder",
       [](const testing::TempDir& d) { d.write("game/data/a/mine", "x"); },
       4,
       {"data/a/mine"}},
      {"an empty folder of its own",
       [](const testing::TempDir& d) { fs::create_directories(d / "game/x"); },
       4,
       {"x/"}},
      {"a folder at a file's place",
       [](const testing::TempDir& d) {
         fs::remove(d / "game/readme.txt");
         fs::create_directories(d / "game/readme.txt");
       },
       3,
       {"readme.txt/"}},
      {"a link to a folder outside",
       [](const testing::TempDir& d) {
         d.write("outside/keep.me", "mine");
         fs::create_directory_symlink(d / "outside", d / "game/mods");
       },
       4,
       {"mods"}},
      {"a link at a file's place",
       [](const testing::TempDir& d) {
         d.write("outside/keep.me", "mine");
         fs::remove(d / "game/data/two.pak");
         fs::create_symlink(d / "outside/keep.me", d / "game/data/two.pak");
       },
       3,
       {"data/two.pak"}},
      {"a name that is not UTF-8",
       [](const testing::TempDir& d) { d.write("game/bad\xff.txt", "x"); },
       4,
       {"bad\xEF\xBF\xBD.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UninstallFixture f;
    f.install();
    c.add(f.dir);
    const auto report = f.uninstall();
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_TRUE(report->state_trusted);
    EXPECT_EQ(report->files_removed, c.files_removed);
    EXPECT_EQ(sorted(report->leftovers), c.leftovers);
    EXPECT_EQ(report->folder_removed, c.leftovers.empty());
    EXPECT_EQ(fs::exists(f.game), !c.leftovers.empty());
    expect_only_kept(f.game, c.leftovers);
    EXPECT_FALSE(fs::exists(f.game / "data/two.pak") &&
                 fs::is_regular_file(fs::symlink_status(f.game / "data/two.pak")));
    if (f.dir.exists("outside/keep.me")) {
      EXPECT_EQ(f.dir.read("outside/keep.me"), "mine");
    }
    EXPECT_EQ(f.tracker.done(), f.total_size);
    EXPECT_EQ(f.tracker.total(), f.total_size);
  }
}

TEST(Uninstall, UntrustedStateDeletesOnlyTheLauncherFolder) {
  UninstallFixture f;
  // Signed by a key that is not the trusted "k1".
  f.install(testing::generate_ed25519_key_pair());
  const auto report = f.uninstall();
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_FALSE(report->state_trusted);
  EXPECT_EQ(report->files_removed, 0u);
  EXPECT_EQ(sorted(report->leftovers),
            (std::vector<std::string>{"bin/game", "data/a/one.pak", "data/two.pak", "logs/", "readme.txt"}));
  EXPECT_FALSE(report->folder_removed);
  expect_only_kept(f.game, report->leftovers);
  EXPECT_EQ(f.dir.read("game/data/two.pak"), "two");
}

TEST(Uninstall, ListsAtMostTwoHundredLeftoversAndRecordsThemAll) {
  UninstallFixture f;
  f.install();
  for (int i = 0; i < 250; ++i) f.dir.write("game/stray/" + std::to_string(i), "x");
  const auto report = f.uninstall();
  ASSERT_TRUE(report);
  ASSERT_EQ(report->leftovers.size(), kMaxLeftovers);
  for (const auto& path : report->leftovers) EXPECT_TRUE(f.dir.exists("game/" + path)) << path;
  auto distinct = sorted(report->leftovers);
  EXPECT_EQ(std::unique(distinct.begin(), distinct.end()), distinct.end());
  // The record a later install reads holds them all.
  const auto kept = read_kept_files(f.game);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 250U);
  for (const auto& path : report->leftovers) EXPECT_TRUE(kept->contains(path)) << path;
}

TEST(Uninstall, RefusesWhatIsNotAnInstalledGame) {
  {
    UninstallFixture f;
    f.dir.write("game/readme.txt", "hello");
    const auto report = f.uninstall();
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().display(), "game is not installed");
    EXPECT_EQ(f.dir.read("game/readme.txt"), "hello");
  }
  {
    UninstallFixture f;
    const auto report = f.uninstall();
    ASSERT_TRUE(report);
    EXPECT_EQ(*report, UninstallReport{});
  }
  {
    UninstallFixture f;
    f.dir.write("real/readme.txt", "hello");
    fs::create_directory_symlink(f.dir / "real", f.game);
    const auto report = f.uninstall();
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().display(), "unsafe path: " + f.game.string() + " is a symlink");
    EXPECT_EQ(f.dir.read("real/readme.txt"), "hello");
  }
}

TEST(Uninstall, PauseBeforeTheFirstFileDeletesNothingAndResumesWhole) {
  UninstallFixture f;
  f.install();
  f.control.request_pause();
  const auto paused = f.uninstall();
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().kind(), CoreErrorKind::Paused);
  EXPECT_EQ(f.dir.read("game/readme.txt"), "hello");
  EXPECT_TRUE(state_file_exists(f.game));

  download::JobControl resumed;
  const auto report = uninstall_game(f.game, f.keys, resumed, f.tracker);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->files_removed, 4u);
  EXPECT_TRUE(report->folder_removed);
}

// Sets or clears the immutable flag of a folder (root may: the test runs as root).
bool set_immutable(const fs::path& dir, bool on) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return done;
}

// Runs the uninstall in a child process as the user "nobody" (uid 65534), which owns the test folder;
// answers "ok" or the error's text.
std::string uninstall_as_nobody(UninstallFixture& f) {
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(f.dir.path()))
    (void)::lchown(entry.path().c_str(), 65534, 65534);
  (void)::lchown(f.dir.path().c_str(), 65534, 65534);
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::string answer = "cannot become nobody";
    if (::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
        ::setresuid(65534, 65534, 65534) == 0) {
      const auto report = f.uninstall();
      answer = report ? "ok" : report.error().display();
    }
    (void)!::write(pipe_fds[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string answer;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return answer;
}

// A file of the build that cannot be deleted stops the uninstall before it deletes anything: the error
// names the file, the game stays whole and its state verifies, and once the folder allows it the
// uninstall ends with the game gone.
TEST(Uninstall, AFileThatCannotBeRemovedStopsItBeforeAnythingIsDeleted) {
  struct Case {
    std::string name;
    std::function<std::string(UninstallFixture&)> lock_and_uninstall;
    std::function<void(UninstallFixture&)> unlock;
    std::string system_text;
  };
  const std::vector<Case> cases = {
      {"a read-only sub-folder, as an ordinary user",
       [](UninstallFixture& f) {
         fs::permissions(f.game / "data/a",
                         fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                         fs::perm_options::remove);
         return uninstall_as_nobody(f);
       },
       [](UninstallFixture& f) {
         fs::permissions(f.game / "data/a", fs::perms::owner_write, fs::perm_options::add);
       },
       "Permission denied (os error 13)"},
      {"an immutable sub-folder",
       [](UninstallFixture& f) {
         if (!set_immutable(f.game / "data/a", true)) return std::string("cannot set the immutable flag");
         const auto report = f.uninstall();
         return report ? std::string("ok") : report.error().display();
       },
       [](UninstallFixture& f) { EXPECT_TRUE(set_immutable(f.game / "data/a", false)); },
       "Operation not permitted (os error 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UninstallFixture f;
    f.install();
    const auto answer = c.lock_and_uninstall(f);
    c.unlock(f);
    EXPECT_EQ(answer, "io: cannot remove " + (f.game / "data/a/one.pak").string() + ": " + c.system_text);
    for (const auto& file : kRecipe.files)
      EXPECT_EQ(f.dir.read("game/" + file.path), file.content) << file.path;
    EXPECT_TRUE(read_installed_state(f.game, f.keys));

    const auto report = f.uninstall();
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->files_removed, 4u);
    EXPECT_TRUE(report->folder_removed);
  }
}

// A kept entry is in the way of a build where the swap would move it aside (and delete it with the
// backups), or where the build needs a folder in its place or puts a file in place of its folder.
TEST(KeptFiles, InTheWayOfABuildWhereTheSwapWouldTakeItsPlace) {
  auto manifest = test::manifest_of({{"bin/game", {"x", true}}, {"saves/default.cfg", {"y", false}}});
  manifest.empty_dirs = {"logs"};
  const std::vector<std::pair<std::string, bool>> cases = {
      {"saves/slot1.sav", false},   // beside the build's files in a folder they share
      {"screens/", false},          // an empty folder of its own
      {"logs/", false},             // an empty folder the build also makes
      {"saves/default.cfg", true},  // a file the build writes
      {"bin/game/", true},          // a folder where the build puts a file
      {"bin/game/mods.txt", true},  // below a file of the build
      {"bin", true},                // a file where the build needs a folder
      {"logs", true},               // a file where the build makes an empty folder
  };
  for (const auto& [entry, in_the_way] : cases) {
    EXPECT_EQ(kept_in_the_way({entry}, manifest),
              in_the_way ? std::optional<std::string>(entry) : std::nullopt)
        << entry;
  }
  EXPECT_EQ(kept_in_the_way({}, manifest), std::nullopt);
}

TEST(Uninstall, ReportKeysComeInByteOrder) {
  const UninstallReport report{3, {"saves/slot1.sav", "x/"}, false, true};
  EXPECT_EQ(
      json::value_to_text(json::to_json_value(report)),
      R"({"filesRemoved":3,"folderRemoved":false,"leftovers":["saves/slot1.sav","x/"],"stateTrusted":true})");
}

}  // namespace
}  // namespace tarvel::install
