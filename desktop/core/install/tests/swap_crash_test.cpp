// A real process doing the swap is killed with SIGKILL between two steps; the recovery in this process
// must then find exactly the old build or exactly the new one.

#include <signal.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "swap_fixture.hpp"
#include "tarvel/download/queue_file.hpp"
#include "tarvel/install/game_lock.hpp"
#include "tarvel/install/installed_state.hpp"
#include "tarvel/install/safe_path.hpp"
#include "tarvel/install/swap.hpp"
#include "tarvel/testing/build_maker.hpp"
#include "tarvel/testing/ed25519.hpp"
#include "tarvel/testing/process.hpp"
#include "tarvel/testing/strace_log.hpp"
#include "tarvel/testing/temp_dir.hpp"

namespace tarvel::install {
namespace {

namespace fs = std::filesystem;
using swap::RecoveryOutcome;
using test::Tree;
using testing::strace::at;
using testing::strace::below;
using testing::strace::Call;
using testing::strace::read_calls;
// A folder deleted under an open descriptor is no folder a flush or a change could reach.
using testing::strace::live_fd_path;

// Starts the swap in a child, lets it run `steps` steps and kills it there.
void kill_after(const testing::TempDir& dir, const fs::path& game, const swap::Journal& journal,
                std::uint64_t steps) {
  const auto journal_file = dir.write("journal-for-child.json", swap::journal_text(journal));
  auto child =
      testing::ChildProcess::start({.program = TARVEL_SWAP_CRASH_CHILD,
                                    .args = {game.string(), journal_file.string(), std::to_string(steps)}});
  ASSERT_TRUE(child) << child.error();
  const auto line = child->read_line();
  ASSERT_EQ(line, "step " + std::to_string(steps));
  const auto ended = child->kill(SIGKILL);
  EXPECT_EQ(ended.signal, SIGKILL);
  EXPECT_TRUE(fs::exists(swap::journal_path(game)));
}

TEST(SwapCrash, KilledAfterEachStepRecoversToOneBuild) {
  const Tree old_tree = {{"a", {"old a bytes", false}}, {"b", {"bbbb", true}}, {"d/x", {"kept", false}}};
  const Tree new_tree = {
      {"a", {"new a, longer than before", true}}, {"c/y", {"brand new", false}}, {"d/x", {"kept", false}}};
  for (std::uint64_t steps = 0; steps <= 6; ++steps) {
    SCOPED_TRACE("killed after " + std::to_string(steps) + " steps");
    const testing::TempDir dir;
    const auto game = dir / "game";
    const auto prepared = test::prepare_swap(game, old_tree, new_tree);
    ASSERT_EQ(swap::swap_step_count(prepared.journal), 7u);
    kill_after(dir, game, prepared.journal, steps);

    const auto recovered = swap::recover_swap(game);
    ASSERT_TRUE(recovered);
    EXPECT_EQ(*recovered, steps <= 5 ? RecoveryOutcome::RolledBack : RecoveryOutcome::Committed);
    EXPECT_EQ(test::read_tree(game), steps <= 5 ? old_tree : new_tree);
    EXPECT_FALSE(fs::exists(swap::journal_path(game)));
    EXPECT_FALSE(fs::exists(swap::backup_dir(game)));
  }
}

TEST(SwapCrash, LargeSwapKilledAtRandomStepsEndsOnOneBuild) {
  Tree old_tree;
  Tree new_tree;
  for (int i = 0; i < 5000; ++i) {
    const auto path = "data/" + std::to_string(i % 50) + "/file" + std::to_string(i) + ".bin";
    old_tree[path] = {"old " + std::to_string(i), i % 11 == 0};
    if (i % 7 == 0) continue;  // removed by the update
    new_tree[path] = i % 3 == 0 ? test::Entry{"new " + std::to_string(i), i % 5 == 0} : old_tree[path];
  }
  for (int i = 0; i < 500; ++i)
    new_tree["added/" + std::to_string(i % 20) + "/n" + std::to_string(i)] = {"added", false};
  // Entries that change kind: folders (one of them an empty folder of the old build) become files and
  // files become folders, at depth; and files whose executable flag alone flips.
  std::vector<std::string> old_dirs;
  for (int i = 0; i < 40; ++i) {
    const auto n = std::to_string(i);
    old_tree["shape/" + n + "/y/z.bin"] = {"z " + n, false};
    new_tree["shape/" + n + "/y"] = {"y " + n, i % 2 == 0};
    old_tree["turn/" + n + "/y"] = {"y " + n, false};
    new_tree["turn/" + n + "/y/d/z.bin"] = {"y " + n, false};
    old_dirs.push_back("hollow/" + n + "/x/deeper");
    new_tree["hollow/" + n + "/x"] = {"x " + n, false};
    if (const auto kept = new_tree.find("data/" + n + "/file" + n + ".bin"); kept != new_tree.end())
      kept->second.executable = !kept->second.executable;
  }

  std::mt19937_64 random(20261214);
  for (int round = 0; round < 4; ++round) {
    const testing::TempDir dir;
    const auto game = dir / "game";
    const auto prepared = test::prepare_swap(game, old_tree, new_tree, old_dirs);
    const auto old_folders = test::read_folders(game);
    const auto total = swap::swap_step_count(prepared.journal);
    const auto commit_step = total - 1;  // the steps before it and the commit itself
    // Half the rounds kill before the commit, half at or after it.
    const auto steps = round % 2 == 0
                           ? std::uniform_int_distribution<std::uint64_t>(0, commit_step - 1)(random)
                           : std::uniform_int_distribution<std::uint64_t>(commit_step, total - 1)(random);
    SCOPED_TRACE("killed after " + std::to_string(steps) + " of " + std::to_string(total) + " steps");
    kill_after(dir, game, prepared.journal, steps);

    const auto recovered = swap::recover_swap(game);
    ASSERT_TRUE(recovered);
    const bool committed = steps >= commit_step;
    EXPECT_EQ(*recovered, committed ? RecoveryOutcome::Committed : RecoveryOutcome::RolledBack);
    const auto tree = test::read_tree(game);
    EXPECT_TRUE(tree == (committed ? new_tree : old_tree)) << tree.size() << " files";
    EXPECT_EQ(test::read_folders(game), committed ? test::folders_of(new_tree) : old_folders);
  }
}

// A first install has nothing to go back to: a roll back at any step must leave the game folder with
// only ".tarvel" in it, or the job run again refuses the folder as not empty.
TEST(SwapCrash, FirstInstallKilledAtEveryStepLeavesNoFolderBehind) {
  const Tree new_tree = {{"bin/game", {"run me", true}},
                         {"data/maps/one/a.map", {"first map", false}},
                         {"data/maps/two/b.map", {"second map", false}},
                         {"data/base.pak", {"base", false}},
                         {"readme", {"hello", false}}};
  const testing::TempDir dir;
  const auto game = dir / "game";
  const auto prepared = test::prepare_swap(game, {}, new_tree);
  const auto total = swap::swap_step_count(prepared.journal);
  for (std::uint64_t steps = 0; steps + 1 < total; ++steps) {
    SCOPED_TRACE("killed after " + std::to_string(steps) + " steps");
    kill_after(dir, game, prepared.journal, steps);
    const auto recovered = swap::recover_swap(game);
    ASSERT_TRUE(recovered);
    EXPECT_EQ(*recovered, RecoveryOutcome::RolledBack);
    EXPECT_TRUE(test::read_tree(game).empty());
    EXPECT_TRUE(test::read_folders(game).empty());
    EXPECT_TRUE(folder_is_empty(game).value());
  }
}

// Killed after the fresh backup folder is made and before a byte of the journal is written: nothing was
// moved, and the start-up recovery leaves nothing of the swap behind, neither the backup folder nor the
// journal's temporary file.
TEST(SwapCrash, KilledBeforeTheJournalLeavesNothingAfterStartUpRecovery) {
  const testing::TempDir dir;
  const auto library = dir / "library";
  const auto game = library / "demo";
  const Tree old_tree = {{"a", {"old a bytes", false}}, {"d/x", {"kept", false}}};
  const Tree new_tree = {{"a", {"new a", true}}, {"c/y", {"brand new", false}}};
  const auto prepared = test::prepare_swap(game, old_tree, new_tree);
  const auto journal_file = dir.write("journal-for-child.json", swap::journal_text(prepared.journal));
  auto child = testing::ChildProcess::start(
      {.program = TARVEL_SWAP_CRASH_CHILD, .args = {game.string(), journal_file.string(), "journal"}});
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(child->wait().signal, SIGXFSZ);
  ASSERT_TRUE(fs::is_directory(swap::backup_dir(game)));
  ASSERT_FALSE(fs::exists(swap::journal_path(game)));

  const std::vector<fs::path> libraries = {library};
  recover_library(libraries);
  EXPECT_FALSE(fs::exists(swap::backup_dir(game)));
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(game / ".tarvel")) left.insert(entry.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"installed.json", "staging"}));
  EXPECT_EQ(test::read_tree(game), old_tree);
  EXPECT_EQ(swap::read_state_swap_id(game), "old-swap");
}

// Two launcher processes on one library folder: while one of them swaps a game folder, the other one's
// start-up recovery and cancel leave the folder alone and its jobs are refused, so the swap ends whole.
TEST(SwapCrash, AnotherProcessNeverSettlesASwapThatIsStillRunning) {
  const testing::TempDir dir;
  const auto library = dir / "library";
  const auto game = library / "demo";
  const Tree old_tree = {{"a", {"old a bytes", false}}, {"b", {"bbbb", true}}, {"d/x", {"kept", false}}};
  const Tree new_tree = {
      {"a", {"new a, longer than before", true}}, {"c/y", {"brand new", false}}, {"d/x", {"kept", false}}};
  const auto prepared = test::prepare_swap(game, old_tree, new_tree);
  const auto journal_file = dir.write("journal-for-child.json", swap::journal_text(prepared.journal));
  auto child = testing::ChildProcess::start(
      {.program = TARVEL_SWAP_CRASH_CHILD, .args = {game.string(), journal_file.string(), "3", "lock"}});
  ASSERT_TRUE(child) << child.error();
  ASSERT_EQ(child->read_line(), "step 3");

  const std::vector<fs::path> libraries = {library};
  recover_library(libraries);
  frontend::Job job;
  job.kind = frontend::JobKind::Install;
  job.game_slug = "demo";
  job.library = library;
  discard_staging(job);
  EXPECT_TRUE(fs::exists(swap::journal_path(game)));
  const auto refused = lock_game_folder(game, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "game folder is in use by another launcher: " + game.string());

  ASSERT_TRUE(child->write("c"));
  EXPECT_EQ(child->read_line(), "done");
  EXPECT_TRUE(child->wait().exited_ok());
  EXPECT_EQ(test::read_tree(game), new_tree);
  EXPECT_EQ(swap::read_state_swap_id(game), prepared.journal.swap_id);
  EXPECT_FALSE(fs::exists(swap::journal_path(game)));
  // Let go with the process: the next one takes the lock.
  EXPECT_TRUE(lock_game_folder(game, false));
}

// --- The power-cut model -------------------------------------------------------------------------------
// A file system that does not order metadata keeps, after a power cut, any subset of the folder changes
// not yet flushed. The swap and its roll-back are safe only if, when the journal (or a backup) first goes
// away, every folder changed before has been flushed (fsync) since its last change. The model reads the
// calls a real process made, in order, from strace.

// The model's verdicts over the calls of one process working on `game`: each names a folder changed and
// not flushed when the journal or a backup first went away. `journal_at_start`: the process found one.
std::vector<std::string> power_cut_violations(const std::vector<Call>& calls, const fs::path& game,
                                              bool journal_at_start) {
  const fs::path journal = swap::journal_path(game);
  const fs::path backup = swap::backup_dir(game);
  std::map<fs::path, std::string> dirty;  // folder -> the change not flushed yet
  std::vector<std::string> violations;
  bool journal_live = journal_at_start;
  bool checked = false;
  const auto change = [&](const fs::path& path, const std::string& how) {
    dirty[path.parent_path()] = how + " " + path.lexically_relative(game).string();
  };
  // A rename out of the backup folder is the roll-back itself; deleting there or the journal ends it.
  const auto removal = [&](const fs::path& path, const std::string& how) {
    const bool deletes = how != "rename of";
    if (deletes && journal_live && !checked && (path == journal || below(path, backup))) {
      checked = true;
      for (const auto& [dir, what] : dirty) {
        // The backup folder goes away with the journal; what it held needs no flush.
        if (below(dir, backup)) continue;
        violations.push_back(dir.lexically_relative(game).string() + " (" + what + ") not flushed before " +
                             how + " " + path.lexically_relative(game).string());
      }
    }
    if (path == journal) journal_live = false;
    dirty.erase(path);
    change(path, how);
  };
  for (const auto& call : calls) {
    if (!call.ok) continue;
    const auto& a = call.args;
    if (call.name == "fsync" || call.name == "fdatasync") {
      if (const auto dir = a.empty() ? std::nullopt : live_fd_path(a[0])) dirty.erase(*dir);
    } else if (call.name == "rename" && a.size() == 2) {
      removal(at(std::nullopt, a[0]), "rename of");
      change(at(std::nullopt, a[1]), "rename to");
      if (at(std::nullopt, a[1]) == journal) journal_live = true, checked = false;
    } else if ((call.name == "renameat" || call.name == "renameat2") && a.size() >= 4) {
      removal(at(live_fd_path(a[0]), a[1]), "rename of");
      const auto to = at(live_fd_path(a[2]), a[3]);
      change(to, "rename to");
      if (to == journal) journal_live = true, checked = false;
    } else if (call.name == "mkdir" && !a.empty()) {
      change(at(std::nullopt, a[0]), "mkdir");
    } else if (call.name == "mkdirat" && a.size() >= 2) {
      change(at(live_fd_path(a[0]), a[1]), "mkdir");
    } else if ((call.name == "rmdir" || call.name == "unlink") && !a.empty()) {
      removal(at(std::nullopt, a[0]), call.name);
    } else if (call.name == "unlinkat" && a.size() >= 2) {
      removal(at(live_fd_path(a[0]), a[1]), "unlink");
    } else if ((call.name == "open" || call.name == "creat") && !a.empty() &&
               (call.name == "creat" || (a.size() > 1 && a[1].find("O_CREAT") != std::string::npos))) {
      change(at(std::nullopt, a[0]), "create");
    } else if (call.name == "openat" && a.size() > 2 && a[2].find("O_CREAT") != std::string::npos) {
      change(at(live_fd_path(a[0]), a[1]), "create");
    }
  }
  return violations;
}

// Runs the swap child under strace: its calls, in order. `answer`: what it says as it ends.
std::vector<Call> traced(const testing::TempDir& dir, const std::vector<std::string>& child_args,
                         const std::string& answer) {
  const auto log = dir / "strace.log";
  const auto run = testing::strace::run_traced(log, TARVEL_SWAP_CRASH_CHILD, child_args);
  EXPECT_TRUE(run) << (run ? "" : run.error());
  if (!run) return {};
  EXPECT_FALSE(run->timed_out);
  EXPECT_EQ(run->out, answer + "\n") << run->err;
  const auto text = dir.read("strace.log");
  EXPECT_TRUE(text);
  return read_calls(text.value_or(""));
}

// The model itself, on calls of its own: a change flushed before the journal goes passes, one that is
// not is named, and changes after the first removal (the clean-up) are not judged.
TEST(PowerCutModel, NamesEveryFolderChangedAndNotFlushedWhenTheJournalGoes) {
  const auto calls = read_calls(
      "7 rename(\"/g/a\", \"/g/.tarvel/staging/a\") = 0\n"
      "7 renameat(5</g/.tarvel/backup>, \"o0\", 6</g/d>, \"x\") = 0\n"
      "7 mkdirat(AT_FDCWD</w>, \"/g/e\", 0755) = 0\n"
      "7 fsync(3</g/.tarvel/staging>) = 0\n"
      "7 fsync(3</g/d> <unfinished ...>\n"
      "8 rename(\"/g/no\", \"/g/n\") = -1 ENOENT (No such file or directory)\n"
      "7 <... fsync resumed>) = 0\n"
      "7 unlinkat(4</g/.tarvel>, \"backup\", AT_REMOVEDIR) = 0\n"
      "7 unlink(\"/g/.tarvel/journal.json\") = 0\n");
  EXPECT_EQ(power_cut_violations(calls, "/g", true),
            std::vector<std::string>{". (mkdir e) not flushed before unlink .tarvel/backup"});
  // Without a journal there is nothing a removal could end.
  EXPECT_EQ(power_cut_violations(calls, "/g", false), std::vector<std::string>{});
}

// Under the model, a swap that commits, a swap that fails at any step and rolls back, and a start's
// roll-back after a kill at any step, all leave nothing unflushed when the journal goes.
TEST(SwapCrash, EverySwapAndRollBackIsFlushedBeforeItsJournalGoes) {
  const Tree old_tree = {{"a", {"old a bytes", false}},
                         {"b", {"bbbb", true}},
                         {"d/x", {"kept", false}},
                         {"shape/y/z.bin", {"z", false}},
                         {"deep/er/still/f", {"f", false}}};
  const Tree new_tree = {{"a", {"new a, longer than before", true}},
                         {"c/y", {"brand new", false}},
                         {"d/x", {"kept", false}},
                         {"shape/y", {"now a file", false}},
                         {"deep/er/g", {"g", false}},
                         {"e/f/g", {"new deep", false}}};
  const std::vector<std::string> old_dirs = {"hollow/x"};
  const auto canonical_dir = [](const testing::TempDir& dir) { return fs::canonical(dir.path()); };
  std::size_t total = 0;
  {
    const testing::TempDir dir;
    const auto prepared = test::prepare_swap(canonical_dir(dir) / "game", old_tree, new_tree, old_dirs);
    total = swap::swap_step_count(prepared.journal);
  }
  const auto commit_step = total - 1;
  struct Run {
    std::string name;
    std::uint64_t step;
    bool killed;  // else failed there
  };
  std::vector<Run> runs = {{"a swap that commits", total + 1, false}};
  for (std::uint64_t step = 0; step < commit_step; ++step) {
    runs.push_back({"failed at step " + std::to_string(step), step, false});
    runs.push_back({"killed at step " + std::to_string(step), step, true});
  }
  for (const auto& run : runs) {
    SCOPED_TRACE(run.name);
    const testing::TempDir dir;
    const auto game = canonical_dir(dir) / "game";
    const auto prepared = test::prepare_swap(game, old_tree, new_tree, old_dirs);
    const auto old_folders = test::read_folders(game);
    std::vector<Call> calls;
    if (run.killed) {
      kill_after(dir, game, prepared.journal, run.step);
      calls = traced(dir, {game.string(), "recover"}, "done");
    } else {
      const auto journal_file = dir.write("journal-for-child.json", swap::journal_text(prepared.journal));
      const bool commits = run.step > total;
      calls = traced(dir,
                     {game.string(), journal_file.string(),
                      commits ? std::to_string(run.step) : "fail:" + std::to_string(run.step)},
                     commits ? "done" : "error io: Input/output error (os error 5)");
    }
    EXPECT_FALSE(calls.empty());
    EXPECT_EQ(power_cut_violations(calls, game, run.killed), std::vector<std::string>{});
    const bool committed = run.step > total;
    EXPECT_EQ(test::read_tree(game), committed ? new_tree : old_tree);
    if (!committed) {
      EXPECT_EQ(test::read_folders(game), old_folders);
    }
    EXPECT_FALSE(fs::exists(swap::journal_path(game)));
  }
}

// --- A cancel while the start's roll-back runs ---------------------------------------------------------
// The player cancels the queued install of a game whose interrupted swap the start is still rolling back;
// the launcher is killed at each step around that cancel. At the next start the game folder is exactly
// the old build, and a cancel that was saved has left no staging behind.

struct CancelPoint {
  std::string name;
  // Where strace kills the child instead: the call it is killed at (all of its name before it, or those on
  // `path` below the test folder), and the text of that call in strace's log.
  std::string syscall;
  std::string when;
  std::string path;
  std::string killed_call;
  download::JobStatus status_after;  // what the queue file holds at the next start
  bool staging_after;                // the staging still there after the next start
};

TEST(SwapCrash, ACancelDuringTheStartsRollBackSurvivesAKillAtEveryStep) {
  const Tree old_tree = {{"a", {"old a bytes", false}}, {"b", {"bbbb", true}}, {"d/x", {"kept", false}}};
  const Tree new_tree = {
      {"a", {"new a, longer than before", true}}, {"c/y", {"brand new", false}}, {"d/x", {"kept", false}}};
  using download::JobStatus;
  // The child's renames: the queue file as the job is enqueued, the mark, the queue file as it is
  // cancelled. Once the mark stands, a kill before the cancel is saved costs the job its staging, which
  // it fetches again.
  const std::vector<CancelPoint> points = {
      {"mark", "", "", "", "", JobStatus::Queued, true},
      {"the mark's rename", "rename", "2", "", "/demo/.tarvel/discard-staging\"", JobStatus::Queued, true},
      {"the flush of the mark's folder", "fsync", "1", "library/demo/.tarvel", "fsync(", JobStatus::Queued,
       false},
      {"marked", "", "", "", "", JobStatus::Queued, false},
      {"the cancel's save", "rename", "3", "", "/downloads/queue.json\"", JobStatus::Queued, false},
      {"answered", "", "", "", "", JobStatus::Cancelled, false},
  };
  for (const auto& point : points) {
    SCOPED_TRACE("killed at " + point.name);
    const testing::TempDir dir;
    const auto root = fs::canonical(dir.path());
    const auto library = root / "library";
    const auto game = library / "demo";
    const auto downloads = root / "downloads";
    const auto prepared = test::prepare_swap(game, old_tree, new_tree);
    kill_after(dir, game, prepared.journal, 3);
    const std::vector<std::string> args = {library.string(), "cancel", downloads.string(), point.name};
    if (point.syscall.empty()) {
      auto child = testing::ChildProcess::start({.program = TARVEL_SWAP_CRASH_CHILD, .args = args});
      ASSERT_TRUE(child) << child.error();
      ASSERT_EQ(child->read_line(std::chrono::minutes(2)), "at " + point.name);
      EXPECT_EQ(child->kill(SIGKILL).signal, SIGKILL);
    } else {
      const auto log = root / "strace.log";
      std::vector<std::string> traced_args = {
          "-f", "-qq",
          "-o", log.string(),
          "-e", "trace=" + point.syscall,
          "-e", "inject=" + point.syscall + ":signal=KILL:when=" + point.when};
      if (!point.path.empty()) traced_args.insert(traced_args.end(), {"-P", (root / point.path).string()});
      traced_args.push_back(TARVEL_SWAP_CRASH_CHILD);
      traced_args.insert(traced_args.end(), args.begin(), args.end());
      const auto run = testing::run_process({.program = "strace",
                                             .args = std::move(traced_args),
                                             .env = {{"ASAN_OPTIONS", "detect_leaks=0"}},
                                             .timeout = std::chrono::minutes(2)});
      ASSERT_TRUE(run) << run.error();
      EXPECT_EQ(run->out, "") << run->err;
      // The last call traced is the one the kill stopped on its way in.
      const auto calls = dir.read("strace.log").value_or("");
      const auto last = calls.rfind(" " + point.syscall + "(");
      ASSERT_NE(last, std::string::npos) << calls;
      const auto line = calls.substr(last, calls.find('\n', last) - last);
      EXPECT_NE(line.find(point.killed_call), std::string::npos) << calls;
      EXPECT_EQ(line.find(") = 0"), std::string::npos) << calls;
    }

    const std::vector<fs::path> libraries = {library};
    recover_library(libraries);
    EXPECT_EQ(test::read_tree(game), old_tree);
    EXPECT_EQ(swap::read_state_swap_id(game), "old-swap");
    EXPECT_FALSE(fs::exists(swap::journal_path(game)));
    EXPECT_FALSE(fs::exists(swap::backup_dir(game)));
    std::set<std::string> launcher_files;
    for (const auto& entry : fs::directory_iterator(game / ".tarvel"))
      launcher_files.insert(entry.path().filename());
    std::set<std::string> expected_files = {"installed.json"};
    if (point.staging_after) expected_files.insert("staging");
    EXPECT_EQ(launcher_files, expected_files);
    const auto queue = download::read_queue_text(dir.read("downloads/queue.json").value_or(""));
    ASSERT_TRUE(queue);
    ASSERT_EQ(queue->jobs.size(), 1u);
    EXPECT_EQ(queue->jobs[0].status, point.status_after);
  }
}

// Under strace: the mark is renamed into place and its folder flushed before the cancel's queue file is
// renamed over the old one, so no power cut finds a saved cancel without its mark.
TEST(SwapCrash, ACancelsMarkIsOnTheDiskBeforeTheCancelIs) {
  const testing::TempDir dir;
  const auto library = fs::canonical(dir.path()) / "library";
  const auto game = library / "demo";
  const auto queue_file = fs::canonical(dir.path()) / "downloads" / "queue.json";
  const auto prepared = test::prepare_swap(game, {{"a", {"old", false}}}, {{"a", {"new", false}}});
  const auto calls =
      traced(dir, {library.string(), "cancel", queue_file.parent_path().string(), "run"}, "done");
  const auto mark = game / ".tarvel" / "discard-staging";
  std::optional<std::size_t> marked;
  std::optional<std::size_t> flushed;
  std::optional<std::size_t> saved;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& call = calls[i];
    if (!call.ok) continue;
    const auto& a = call.args;
    std::optional<fs::path> renamed_onto;
    if (call.name == "rename" && a.size() == 2) renamed_onto = at(std::nullopt, a[1]);
    if ((call.name == "renameat" || call.name == "renameat2") && a.size() >= 4)
      renamed_onto = at(live_fd_path(a[2]), a[3]);
    if (renamed_onto == mark) marked = i;
    if (renamed_onto == queue_file) saved = i;
    if (marked && !flushed && call.name == "fsync" && !a.empty() && live_fd_path(a[0]) == game / ".tarvel")
      flushed = i;
  }
  ASSERT_TRUE(marked);
  ASSERT_TRUE(flushed);
  ASSERT_TRUE(saved);
  EXPECT_LT(*flushed, *saved);
}

// --- Uninstall under the power-cut model -----------------------------------------------------------------
// Once the state's removal reaches the disk, every removal of the build's files must have reached it
// before: a power cut never finds the game not installed with its files back. And everything is on the
// disk when the uninstall answers: never the game installed again with its files gone.
std::vector<std::string> uninstall_violations(const std::vector<Call>& calls, const fs::path& game) {
  const fs::path state = game / ".tarvel" / "installed.json";
  std::map<fs::path, std::string> dirty;
  std::vector<std::string> violations;
  bool state_gone = false;
  const auto change = [&](const fs::path& path, const std::string& how) {
    dirty[path.parent_path()] = how + " " + path.lexically_relative(game).string();
  };
  const auto removal = [&](const fs::path& path, const std::string& how) {
    if (path == state && !state_gone) {
      state_gone = true;
      for (const auto& [dir, what] : dirty) {
        if (below(dir, game / ".tarvel")) continue;
        violations.push_back(dir.lexically_relative(game).string() + " (" + what +
                             ") not flushed before the state went");
      }
    }
    dirty.erase(path);
    change(path, how);
  };
  for (const auto& call : calls) {
    if (!call.ok) continue;
    const auto& a = call.args;
    if (call.name == "fsync" || call.name == "fdatasync") {
      if (const auto dir = a.empty() ? std::nullopt : live_fd_path(a[0])) dirty.erase(*dir);
    } else if ((call.name == "rmdir" || call.name == "unlink") && !a.empty()) {
      removal(at(std::nullopt, a[0]), call.name);
    } else if (call.name == "unlinkat" && a.size() >= 2) {
      removal(at(live_fd_path(a[0]), a[1]), "unlink");
    } else if (call.name == "rename" && a.size() == 2) {
      removal(at(std::nullopt, a[0]), "rename of");
      change(at(std::nullopt, a[1]), "rename to");
    } else if ((call.name == "renameat" || call.name == "renameat2") && a.size() >= 4) {
      removal(at(live_fd_path(a[0]), a[1]), "rename of");
      change(at(live_fd_path(a[2]), a[3]), "rename to");
    } else if (call.name == "openat" && a.size() > 2 && a[2].find("O_CREAT") != std::string::npos) {
      change(at(live_fd_path(a[0]), a[1]), "create");
    } else if (call.name == "mkdir" && !a.empty()) {
      change(at(std::nullopt, a[0]), "mkdir");
    }
  }
  if (!state_gone) violations.push_back("the state never went");
  for (const auto& [dir, what] : dirty) {
    if (fs::exists(dir))
      violations.push_back(dir.string() + " (" + what + ") not flushed when the uninstall answered");
  }
  return violations;
}

TEST(UninstallCrash, TheFilesRemovalIsOnTheDiskBeforeTheStatesAndBothBeforeTheAnswer) {
  testing::BuildRecipe recipe;
  recipe.files = {{"bin/game", "#!/bin/sh\n", true},
                  {"data/a/one.pak", "one", false},
                  {"data/two.pak", "two", false},
                  {"readme.txt", "hello", false}};
  recipe.empty_dirs = {"logs/deep"};
  const auto key = testing::generate_ed25519_key_pair();
  const auto made = testing::make_build(recipe, key, "k1");
  for (const bool with_save : {false, true}) {
    SCOPED_TRACE(with_save ? "a save stays" : "nothing stays");
    const testing::TempDir dir;
    const auto game = fs::canonical(dir.path()) / "library" / "demo";
    ASSERT_NO_FATAL_FAILURE(test::install_build(game, recipe, made));
    if (with_save) test::write_tree(game, {{"saves/slot1.sav", {"progress", false}}});

    const auto calls = traced(dir, {game.string(), "uninstall", "k1", key.public_base64()}, "done");
    EXPECT_EQ(uninstall_violations(calls, game), std::vector<std::string>{});
    EXPECT_EQ(fs::exists(game), with_save);
    if (with_save) {
      EXPECT_EQ(test::read_tree(game), (Tree{{"saves/slot1.sav", {"progress", false}}}));
    }
  }
}

}  // namespace
}  // namespace tarvel::install
