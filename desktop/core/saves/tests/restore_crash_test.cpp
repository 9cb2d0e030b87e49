// A real process restoring a save (the sync before a launch, "keep the cloud's", "keep both", a local
// backup) is killed with SIGKILL before each file-system step of the restore, also after a step that
// failed; the next start, first with the save folder away and then with it back, must then find exactly
// the old save or exactly the new one, and the sync must say which.

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "fake_store.hpp"
#include "quiet_clock.hpp"
#include "read_only_folder.hpp"
#include "tarvel/clock/clock.hpp"
#include "tarvel/folders/atomic_file.hpp"
#include "tarvel/folders/read_file.hpp"
#include "tarvel/json/codec.hpp"
#include "tarvel/saves/archive.hpp"
#include "tarvel/saves/backups.hpp"
#include "tarvel/saves/restore.hpp"
#include "tarvel/saves/sync_run.hpp"
#include "tarvel/testing/process.hpp"
#include "tarvel/testing/strace_log.hpp"
#include "tarvel/testing/temp_dir.hpp"

namespace tarvel::saves {
namespace {

namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;
using testing::strace::at;
using testing::strace::below;
using testing::strace::Call;
using testing::strace::fd_path;
using testing::strace::read_calls;

constexpr const char* kGame = "game";
constexpr const char* kOwnPrefix = ".tarvel-restore-";

const Tree kOld = {{"a.sav", "old a"},
                   {"keep.sav", "same"},
                   {"sub/gone.sav", "removed"},
                   {"sub/more.sav", "old m"},
                   {"notes.txt", "not a save"}};
const Tree kNew = {{"a.sav", "new a, longer"},
                   {"keep.sav", "same"},
                   {"sub/more.sav", "new m"},
                   {"deep/x.sav", "made deep"},
                   {"notes.txt", "not a save"}};

// The files below `root`; the restore's own hidden files only with `own`.
Tree read_tree(const fs::path& root, bool own) {
  Tree tree;
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    if (!it->is_regular_file() || it->is_symlink()) continue;
    // The restore's own files, and what its own hidden folders hold.
    const fs::path relative = it->path().lexically_relative(root);
    if (!own && std::ranges::any_of(
                    relative, [](const fs::path& part) { return part.string().starts_with(kOwnPrefix); })) {
      continue;
    }
    // The folder's mark tells the folder apart; it is no save and no restore's leftover.
    if (is_folder_mark_name(it->path().filename().string())) continue;
    tree[it->path().lexically_relative(root).string()] = *testing::read_file(it->path());
  }
  return tree;
}

std::string archive_of(const Tree& tree) {
  const testing::TempDir dir;
  for (const auto& [path, bytes] : tree) dir.write(path, bytes);
  return *pack_saves(*scan_save_folder(dir.path(), std::vector<std::string>{"**/*.sav"}, {}));
}

// This computer: its play folder and home, with the old save synced at the cloud's first revision.
struct Computer {
  explicit Computer(test::FakeStore& store)
      : sync(play.path(), SaveRootFolders{home.path(), home / "Documents", RootStyle::Linux}, "Child-PC",
             clock::system_clock(), true) {
    sync.set_quiet(test::saves_left_alone());
    for (const auto& [path, bytes] : kOld) home.write("Saves/" + path, bytes);
    SyncState state;
    state.rules =
        records::CloudSaves{true, std::nullopt, {{"linux-x64", {"{home}/Saves", {"**/*.sav"}, {}}}}};
    state.platform = "linux-x64";
    state.base_revision_id = store.seed(kGame, "default", archive_of(kOld), "Other-PC").id;
    state.synced_fingerprint = scan().fingerprint;
    EXPECT_TRUE(sync::store_sync_state(sync, kGame, state));
    head = store.seed(kGame, "default", archive_of(kNew), "Other-PC");
  }
  [[nodiscard]] LocalSaveScan scan() const {
    return *scan_save_folder(home / "Saves", std::vector<std::string>{"**/*.sav"}, {});
  }
  [[nodiscard]] SyncState state() const { return sync::load_sync_state(sync, kGame); }
  [[nodiscard]] std::vector<SaveBackup> backups() const {
    return list_save_backups(backups_folder(play.path(), kGame));
  }
  [[nodiscard]] std::optional<RestoreJournal> journal() const {
    const auto text = folders::read_file(restore_journal_path(play.path(), kGame));
    if (!text) return std::nullopt;
    auto journal = json::from_json_text<RestoreJournal>(*text);
    return journal ? std::optional(*journal) : std::nullopt;
  }

  testing::TempDir play;
  testing::TempDir home;
  testing::TempDir drive;  // another drive the player may move the save folder to
  SaveSync sync;
  records::SaveRevision head;
};

// Readies the flow: a conflict for the resolutions (this computer's save changed too), a backup of the
// new save for a restore. Answers the child's flow argument.
std::string prepare(const std::string& flow, Computer& computer, test::FakeStore& store) {
  if (flow == "keep-cloud" || flow == "keep-both") {
    SyncState state = computer.state();
    state.synced_fingerprint = std::string(64, '0');
    EXPECT_TRUE(sync::store_sync_state(computer.sync, kGame, state));
    const auto found = sync::sync_before_launch(computer.sync, kGame, store.client());
    EXPECT_TRUE(found && std::holds_alternative<frontend::outcome::Conflict>(*found));
  }
  if (flow == "backup") {
    const std::string id = "0000000001000-before-download.zip";
    computer.play.write(fs::path("backups") / kGame / id, archive_of(kNew));
    return "backup:" + id;
  }
  return flow;
}

// The child's arguments: killed before step `step`, with step `fail` failing first if given.
std::vector<std::string> child_args(test::FakeStore& store, const Computer& computer, std::string flow,
                                    std::string step, std::optional<std::uint64_t> fail = std::nullopt) {
  std::vector<std::string> args{store.server().base_url(), computer.play.path().string(),
                                computer.home.path().string(), std::move(flow), std::move(step)};
  if (fail) args.push_back(std::to_string(*fail));
  return args;
}

// The steps of a whole restore of `flow`, counted by a child that is never stopped.
std::uint64_t steps_of(test::FakeStore& store, const std::string& flow) {
  Computer computer(store);
  const std::string arg = prepare(flow, computer, store);
  const auto run = testing::run_process({.program = TARVEL_RESTORE_CRASH_CHILD,
                                         .args = child_args(store, computer, arg, "1000000"),
                                         .timeout = std::chrono::minutes(2)});
  EXPECT_TRUE(run) << run.error();
  if (!run) return 0;
  EXPECT_TRUE(run->out.starts_with("done ")) << run->out << run->err;
  EXPECT_EQ(read_tree(computer.home / "Saves", true), kNew);
  return run->out.starts_with("done ") ? std::stoull(run->out.substr(5)) : 0;
}

// What stands at the save folder's path while its drive is away, at each start of the launcher then.
struct Away {
  const char* name;
  std::optional<Tree> stand_in;  // none: nothing stands there
};
const std::vector<Away> kAway = {
    {"nothing", std::nullopt},
    {"an empty mount point", Tree{}},
    // The game, started meanwhile, made a new save folder there with a file of the save's name.
    {"a new folder the game made", Tree{{"a.sav", "a fresh start"}}},
};

// The journal as written for a restore whose save folder sat on a drive of its own, now unplugged: no
// folder the tests can make at its path is on that drive.
void on_a_drive_of_its_own(const Computer& computer) {
  const fs::path path = restore_journal_path(computer.play.path(), kGame);
  auto journal = computer.journal();
  ASSERT_TRUE(journal);
  journal->folder = FolderIdentity{0xfffffff, "00000000deadbeef", std::nullopt, std::nullopt};
  ASSERT_TRUE(folders::write_file_atomic(path, json::to_indented_text(*journal)));
}

// Each start of the launcher while the save folder is away: the journal, the state, the cloud and what
// stands in the folder's place stay as they are, and the sync before a launch fails rather than run on a
// folder whose restore isn't settled.
void start_while_away(Computer& computer, test::FakeStore& store, const Away& away) {
  SCOPED_TRACE(std::string("away, in its place: ") + away.name);
  const fs::path saves = computer.home / "Saves";
  if (away.stand_in) {
    fs::create_directory(saves);
    for (const auto& [path, bytes] : *away.stand_in) computer.home.write("Saves/" + path, bytes);
  }
  const auto journal = folders::read_file(restore_journal_path(computer.play.path(), kGame));
  const SyncState state = computer.state();
  const std::size_t revisions = store.revisions().size();
  const std::vector<SaveBackup> backups = computer.backups();
  {
    const SyncLock::Guard guard = computer.sync.lock_for_user();
    recover_restores(computer.sync);
  }
  EXPECT_EQ(computer.backups(), backups);
  EXPECT_EQ(folders::read_file(restore_journal_path(computer.play.path(), kGame)), journal);
  EXPECT_EQ(computer.state(), state);
  const auto launched = sync::sync_before_launch(computer.sync, kGame, store.client());
  EXPECT_FALSE(launched);
  if (!launched) {
    EXPECT_EQ(launched.error().message.find("can't be seen"), std::string::npos);
  }
  EXPECT_EQ(computer.state(), state);
  EXPECT_EQ(store.revisions().size(), revisions);
  if (away.stand_in) {
    EXPECT_EQ(read_tree(saves, true), *away.stand_in);
    fs::remove_all(saves);  // the drive, mounted again, hides it
  }
}

// The restore's own entries below `saves`, folders (an empty one too) and files alike.
std::vector<std::string> own_entries(const fs::path& saves) {
  std::vector<std::string> own;
  std::error_code error;
  for (fs::recursive_directory_iterator it(saves, error), end; !error && it != end; it.increment(error)) {
    if (is_restore_file_name(it->path().filename().string()))
      own.push_back(it->path().lexically_relative(saves).string());
  }
  return own;
}

// A journal as a launcher that knows no folders staged whole reads it: its fields, the names it knows.
struct OlderJournal {
  std::int64_t id = 0;
  std::string root;
  std::vector<std::string> include;
  std::vector<std::string> exclude;
  std::vector<RestoreWrite> writes;
  std::vector<std::string> removes;
  std::vector<std::string> made_dirs;
  bool committed = false;
  bool undoing = false;
  std::optional<SyncState> then;
  bool marked = false;
};
constexpr auto describe(json::Tag<OlderJournal>) {
  using json::field;
  using J = OlderJournal;
  return json::record<J>("RestoreJournal", field<&J::id>("id"), field<&J::root>("root"),
                         field<&J::include>("include"), field<&J::exclude>("exclude"),
                         field<&J::writes>("writes"), field<&J::removes>("removes"),
                         field<&J::made_dirs>("madeDirs"), field<&J::committed>("committed"),
                         field<&J::undoing>("undoing", json::kDefaulted), field<&J::then>("then"),
                         field<&J::marked>("marked", json::kDefaulted));
}

// What a launcher that knows no folders staged whole would get wrong, started on this folder and journal.
// Its rules: a journal it can't read it sets aside, leaving the restore's files where they are; a marked
// one it settles only where it finds the mark "-m0", else leaves it waiting; with no journal its scan
// lists the files of a folder named "-d<i>" as saves, under that hidden name. Named, one per fault.
std::vector<std::string> older_launcher_misreads(const fs::path& saves, const fs::path& play) {
  std::vector<std::string> faults;
  if (const auto text = folders::read_file(restore_journal_path(play, kGame))) {
    const auto journal = json::from_json_text<OlderJournal>(*text);
    if (!journal) return {"a journal the older launcher sets aside"};
    if (!journal->marked) faults.push_back("a journal without a mark");
    const fs::path first_mark = saves / (std::string(kOwnPrefix) + std::to_string(journal->id) + "-m0");
    if (fs::exists(first_mark)) faults.push_back("a journal the older launcher settles by its mark");
    return faults;
  }
  std::error_code error;
  for (fs::recursive_directory_iterator it(saves, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (is_restore_file_name(name) && name.at(name.rfind('-') + 1) == 'd')
      faults.push_back("a staged folder left to scan: " + name);
  }
  return faults;
}

// What becomes of the save folder between the kill and the next start.
enum class Then {
  AwayAndBack,       // its drive away (nothing, an empty mount point or a new folder in its place), then back
  MovedBehindALink,  // moved to another drive to free space, a link to it left at its path
  GivenUpWhileAway,  // its drive away, the game's new folder in its place: the player gives the restore up
  GivenUpWhileAwayThenPlayed,  // the same, then the game played on the drive back before any sync
  MadeAgain,                   // deleted, then made again by the game, on the disk it was on
  GivenUpWhileStuck,           // every change in it refused (made read-only): the player gives the restore up
  GivenUpByAnOlderLauncher,    // which set the journal aside and left every file where it was
};

// The save folder whole: exactly the old save or exactly the new one, none of the launcher's names in it.
void expect_one_whole_save(const fs::path& saves) {
  EXPECT_EQ(own_entries(saves), std::vector<std::string>{});
  const Tree now = read_tree(saves, true);
  EXPECT_TRUE(now == kOld || now == kNew) << ::testing::PrintToString(now);
}

// The journals set aside, kept as the records of ended restores.
std::size_t records(const Computer& computer) {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(computer.play / "restores")) {
    count += entry.path().filename().string().starts_with("game.json.bad-") ? 1 : 0;
  }
  return count;
}

// The game's next sync, which settles first what a restore left.
void next_sync_settles(Computer& computer) {
  const SyncLock::Guard guard = computer.sync.lock_for_user();
  EXPECT_TRUE(recover_restore(computer.sync, kGame));
}

// After the kill, as `then` says, for the ends a player's word or the game brings. Every step the sync
// takes afterwards leaves no save sent unasked.
void end_otherwise(Computer& computer, test::FakeStore& store, Then then) {
  const fs::path saves = computer.home / "Saves";
  const std::size_t revisions = store.revisions().size();
  const std::vector<SaveBackup> backups = computer.backups();
  const auto give_up = [&] {
    const SyncLock::Guard guard = computer.sync.lock_for_user();
    return give_up_restore(computer.sync, kGame);
  };
  switch (then) {
    case Then::GivenUpWhileAway:
    case Then::GivenUpWhileAwayThenPlayed: {
      on_a_drive_of_its_own(computer);
      fs::rename(saves, computer.home / "Saves-away");
      const Tree made = {{"a.sav", "a fresh start"}};
      for (const auto& [path, bytes] : made) computer.home.write("Saves/" + path, bytes);
      const auto ended = give_up();
      ASSERT_TRUE(ended) << ended.error().message;
      EXPECT_EQ(*ended, RestoreRecovery::SetAside);
      EXPECT_FALSE(computer.journal());
      EXPECT_EQ(read_tree(saves, true), made);
      EXPECT_EQ(computer.backups(), backups);
      const std::string said = computer.state().last_error.value_or("");
      EXPECT_NE(said.find("once that folder is back"), std::string::npos) << said;
      // The drive, mounted again, hides the game's folder.
      fs::remove_all(saves);
      fs::rename(computer.home / "Saves-away", saves);
      if (then == Then::GivenUpWhileAway) {
        next_sync_settles(computer);
        break;
      }
      // The game plays on it, cloud saves skipped: the next sync keeps that play.
      computer.home.write("Saves/a.sav", "played on the drive");
      next_sync_settles(computer);
      EXPECT_FALSE(computer.journal());
      EXPECT_EQ(records(computer), 0U);
      EXPECT_EQ(own_entries(saves), std::vector<std::string>{});
      EXPECT_EQ(testing::read_file(saves / "a.sav").value_or(""), "played on the drive");
      return;
    }
    case Then::MadeAgain: {
      fs::remove_all(saves);
      {
        const SyncLock::Guard guard = computer.sync.lock_for_user();
        recover_restores(computer.sync);
      }
      // The restore went with its folder: ended by itself, and no give-up is asked for.
      EXPECT_FALSE(computer.journal());
      const std::string said = computer.state().last_error.value_or("");
      EXPECT_NE(said.find("deleted or made again"), std::string::npos) << said;
      const Tree made = {{"a.sav", "a fresh start"}};
      for (const auto& [path, bytes] : made) computer.home.write("Saves/" + path, bytes);
      EXPECT_EQ(give_up(), RestoreRecovery::Nothing);
      // The folder is the player's, on the disk it was on: its saves sync as any.
      const auto launched = sync::sync_before_launch(computer.sync, kGame, store.client());
      EXPECT_TRUE(launched) << launched.error().message;
      EXPECT_EQ(own_entries(saves), std::vector<std::string>{});
      return;
    }
    case Then::GivenUpWhileStuck: {
      {
        const test::ReadOnlyFolder stuck(saves);
        const auto ended = give_up();
        ASSERT_TRUE(ended) << ended.error().message;
        EXPECT_FALSE(computer.journal());
      }
      next_sync_settles(computer);
      break;
    }
    case Then::GivenUpByAnOlderLauncher: {
      // It set the journal aside and kept every file where it stood.
      fs::rename(restore_journal_path(computer.play.path(), kGame),
                 computer.play / "restores" / "game.json.bad-1");
      next_sync_settles(computer);
      EXPECT_EQ(own_entries(saves), std::vector<std::string>{});
      // The player's files it hid are back, or beside their places where a file stands there now.
      for (const auto& [path, bytes] : read_tree(saves, true)) {
        std::string name = path;
        if (const std::size_t cut = name.find(" (before restore)"); cut != std::string::npos) name.erase(cut);
        EXPECT_TRUE(kOld.contains(name) || kNew.contains(name)) << path;
        EXPECT_TRUE((kOld.contains(name) && kOld.at(name) == bytes) ||
                    (kNew.contains(name) && kNew.at(name) == bytes))
            << path;
      }
      const auto launched = sync::sync_before_launch(computer.sync, kGame, store.client());
      EXPECT_TRUE(launched) << launched.error().message;
      EXPECT_EQ(store.revisions().size(), revisions);
      return;
    }
    case Then::AwayAndBack:
    case Then::MovedBehindALink:
      return;
  }
  EXPECT_FALSE(computer.journal());
  EXPECT_EQ(records(computer), 0U);
  expect_one_whole_save(saves);
  // Nothing mixed goes up unasked.
  (void)sync::sync_before_launch(computer.sync, kGame, store.client());
  EXPECT_EQ(store.revisions().size(), revisions);
}

// Kills the child restoring `flow` before step `step`, once step `fail` (if given) failed, and starts
// again as the launcher does, the save folder first going as `then` says. The next start must find
// exactly the old save or exactly the new one, and none of the restore's own files. False when the child
// ended before that step.
bool kill_and_start_again(test::FakeStore& store, const std::string& flow, std::optional<std::uint64_t> fail,
                          std::uint64_t step, Then then = Then::AwayAndBack) {
  Computer computer(store);
  const std::string arg = prepare(flow, computer, store);
  const SyncState before = computer.state();
  auto child =
      testing::ChildProcess::start({.program = TARVEL_RESTORE_CRASH_CHILD,
                                    .args = child_args(store, computer, arg, std::to_string(step), fail)});
  EXPECT_TRUE(child) << child.error();
  if (!child) return false;
  const auto line = child->read_line();
  if (fail && line && !line->starts_with("step ")) return false;  // ended after the failure
  EXPECT_EQ(line, "step " + std::to_string(step));
  if (line != "step " + std::to_string(step)) return false;
  EXPECT_EQ(child->kill(SIGKILL).signal, SIGKILL);

  // Right after the kill: until the restore committed, the old save untouched.
  const fs::path saves = computer.home / "Saves";
  const auto journal = computer.journal();
  EXPECT_EQ(older_launcher_misreads(saves, computer.play.path()), std::vector<std::string>{});
  if (!journal) {
    // Stopped before the restore began, or at its very last change (its mark going): the next sync once
    // the folder, away meanwhile, is back leaves nothing of it.
    const Tree seen = read_tree(saves, false);
    EXPECT_TRUE(seen == kOld || seen == kNew) << ::testing::PrintToString(seen);
    fs::rename(saves, computer.home / "Saves-away");
    next_sync_settles(computer);
    fs::rename(computer.home / "Saves-away", saves);
    next_sync_settles(computer);
    EXPECT_EQ(own_entries(saves), std::vector<std::string>{});
    EXPECT_EQ(read_tree(saves, true), seen);
    return true;
  }
  if (!journal->committed) {
    EXPECT_EQ(read_tree(saves, false), kOld);
  }
  const bool finishes = journal->committed && !journal->undoing;

  if (then != Then::AwayAndBack && then != Then::MovedBehindALink) {
    end_otherwise(computer, store, then);
    return true;
  }
  if (then == Then::AwayAndBack) {
    // The next starts with the folder away settle nothing, whatever stands in its place.
    on_a_drive_of_its_own(computer);
    const fs::path away = computer.home / "Saves-away";
    const Tree left = read_tree(saves, true);
    fs::rename(saves, away);
    for (const Away& shape : kAway) start_while_away(computer, store, shape);
    EXPECT_EQ(read_tree(away, true), left);
    fs::rename(away, saves);
  } else {
    // The restore's files, its mark included, go with the folder; the link leads the next start there.
    const fs::path moved = computer.drive / "Saves";
    fs::rename(saves, moved);
    fs::create_directory_symlink(moved, saves);
  }

  // With the folder back the next start settles it, as the launcher's start does.
  const std::size_t revisions = store.revisions().size();
  {
    const SyncLock::Guard guard = computer.sync.lock_for_user();
    recover_restores(computer.sync);
  }
  EXPECT_FALSE(computer.journal());
  EXPECT_EQ(own_entries(saves), std::vector<std::string>{});
  const SyncState after = computer.state();
  if (finishes) {
    EXPECT_EQ(read_tree(saves, true), kNew);
    if (flow != "backup") {
      EXPECT_EQ(after.base_revision_id, computer.head.id);
      EXPECT_EQ(after.synced_fingerprint, computer.scan().fingerprint);
      EXPECT_FALSE(after.conflict);
      EXPECT_FALSE(after.last_error);
    }
  } else {
    EXPECT_EQ(read_tree(saves, true), kOld);
    if (flow == "backup") {
      EXPECT_EQ(after, before);
    } else {
      EXPECT_EQ(after.base_revision_id, before.base_revision_id);
      EXPECT_EQ(after.conflict, before.conflict);
      EXPECT_EQ(after.last_error,
                "The launcher stopped while it replaced the saves, so they were left as they were; it "
                "tries again at the next sync");
    }
  }

  // And the launch after it: the cloud's save, without a conflict the launcher made up, and the cloud's
  // head as it was.
  if (flow == "launch") {
    const auto launched = sync::sync_before_launch(computer.sync, kGame, store.client());
    EXPECT_TRUE(launched) << launched.error().message;
    EXPECT_FALSE(launched && std::holds_alternative<frontend::outcome::Conflict>(*launched));
    EXPECT_EQ(read_tree(saves, true), kNew);
    EXPECT_EQ(computer.state().base_revision_id, computer.head.id);
    EXPECT_EQ(store.head(kGame, "default"), computer.head);
    EXPECT_EQ(store.revisions().size(), revisions);
  }
  return true;
}

class RestoreCrash : public ::testing::TestWithParam<std::string> {};

TEST_P(RestoreCrash, KilledBeforeEachStepTheNextStartFindsOneWholeSave) {
  test::FakeStore store;
  const std::string flow = GetParam();
  const std::uint64_t total = steps_of(store, flow);
  ASSERT_GT(total, 10U);
  for (std::uint64_t step = 0; step < total; ++step) {
    SCOPED_TRACE("killed before step " + std::to_string(step) + " of " + std::to_string(total));
    EXPECT_TRUE(kill_and_start_again(store, flow, std::nullopt, step));
  }
}

// A system or a file system that can't refuse to replace in a rename: the restore that brings a new
// folder still ends with the new save, whichever way the refusal is said.
TEST(RestoreCrash, ARestoreBringingANewFolderEndsWhereRenamesCantRefuseToReplace) {
  test::FakeStore store;
  for (const int error : {EINVAL, ENOSYS, EOPNOTSUPP}) {
    SCOPED_TRACE(std::error_code(error, std::generic_category()).message());
    Computer computer(store);
    const auto run = testing::run_process({.program = TARVEL_RESTORE_CRASH_CHILD,
                                           .args = child_args(store, computer, "launch", "1000000"),
                                           .env = {{"TARVEL_TEST_RENAMEAT2_ERRNO", std::to_string(error)}},
                                           .timeout = std::chrono::minutes(2)});
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->out.starts_with("done ")) << run->out << run->err;
    EXPECT_EQ(read_tree(computer.home / "Saves", true), kNew);
    EXPECT_FALSE(computer.journal());
  }
}

// The same kills, then the save folder moved to another drive with a link left at its path: the restore
// is settled in the folder the link leads to.
TEST_P(RestoreCrash, KilledThenMovedBehindALinkTheNextStartSettlesItWhereTheFolderIsNow) {
  test::FakeStore store;
  const std::string flow = GetParam();
  const std::uint64_t total = steps_of(store, flow);
  ASSERT_GT(total, 10U);
  for (std::uint64_t step = 0; step < total; ++step) {
    SCOPED_TRACE("killed before step " + std::to_string(step) + " of " + std::to_string(total));
    EXPECT_TRUE(kill_and_start_again(store, flow, std::nullopt, step, Then::MovedBehindALink));
  }
}

// A step that fails (a full disk, an I/O error), then a kill at any step of the undo that follows: each
// (failed step, kill point) pair ends, after the next start, with the old save or the new one. The failed
// steps are shared out between the cases, every other one each.
class RestoreUndoCrash : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(RestoreUndoCrash, AFailedStepThenAKillDuringItsUndoEndsWithOneWholeSave) {
  constexpr std::uint64_t kShares = 2;
  test::FakeStore store;
  const std::uint64_t total = steps_of(store, "launch");
  ASSERT_GT(total, 10U);
  std::uint64_t pairs = 0;
  for (std::uint64_t fail = GetParam(); fail < total; fail += kShares) {
    for (std::uint64_t step = fail + 1;; ++step) {
      SCOPED_TRACE("step " + std::to_string(fail) + " failed, killed before step " + std::to_string(step));
      if (!kill_and_start_again(store, "launch", fail, step)) break;
      ++pairs;
    }
  }
  EXPECT_GT(pairs, total / kShares);
  RecordProperty("pairs", std::to_string(pairs));
}

// The same kills, then a restore ended otherwise: given up while its drive is away, its folder made
// again by the game, given up while every change in its folder is refused, or given up by an older
// launcher. Once this launcher's next sync has run, no name of the launcher's holds anything in the
// folder and no save went up unasked; where the folder was left as the end found it, it is one whole
// save.
class RestoreEndCrash : public ::testing::TestWithParam<std::tuple<std::string, Then>> {};

TEST_P(RestoreEndCrash, KilledThenEndedTheFolderHoldsNoneOfTheLaunchersNames) {
  const auto& [flow, then] = GetParam();
  if (then == Then::GivenUpWhileStuck) {
    const testing::TempDir probe;
    fs::create_directory(probe / "d");
    const test::ReadOnlyFolder stuck(probe / "d");
    std::error_code error;
    fs::create_directory(probe / "d" / "e", error);
    if (!stuck.held() || !error) GTEST_SKIP() << "no folder can be made read-only here";
  }
  test::FakeStore store;
  const std::uint64_t total = steps_of(store, flow);
  ASSERT_GT(total, 10U);
  for (std::uint64_t step = 0; step < total; ++step) {
    SCOPED_TRACE("killed before step " + std::to_string(step) + " of " + std::to_string(total));
    EXPECT_TRUE(kill_and_start_again(store, flow, std::nullopt, step, then));
  }
}

std::string end_case_name(const ::testing::TestParamInfo<std::tuple<std::string, Then>>& info) {
  std::string name = std::get<0>(info.param);
  std::erase(name, '-');
  switch (std::get<1>(info.param)) {
    case Then::GivenUpWhileAway:
      return name + "_GivenUpWhileAway";
    case Then::GivenUpWhileAwayThenPlayed:
      return name + "_GivenUpWhileAwayThenPlayed";
    case Then::MadeAgain:
      return name + "_MadeAgain";
    case Then::GivenUpWhileStuck:
      return name + "_GivenUpWhileStuck";
    case Then::GivenUpByAnOlderLauncher:
      return name + "_GivenUpByOlder";
    case Then::AwayAndBack:
    case Then::MovedBehindALink:
      break;
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Ends, RestoreEndCrash,
                         ::testing::Combine(::testing::Values("launch", "keep-cloud", "keep-both", "backup"),
                                            ::testing::Values(Then::GivenUpWhileAway,
                                                              Then::GivenUpWhileAwayThenPlayed,
                                                              Then::MadeAgain, Then::GivenUpWhileStuck,
                                                              Then::GivenUpByAnOlderLauncher)),
                         end_case_name);

INSTANTIATE_TEST_SUITE_P(FailedSteps, RestoreUndoCrash, ::testing::Values(0U, 1U));

// --- The power-cut model -------------------------------------------------------------------------------
// A file system that does not order metadata keeps, after a power cut, any subset of the folder changes
// not yet flushed. The restore is safe only if every folder it changed was flushed (fsync) since its last
// change when the journal is marked committed (the new files staged) and when the journal goes (the saves,
// their backup and the state in place), and if no staged file goes between the commit and the journal's
// next writing (the undo recorded). The model reads the calls the child made, in order, from strace.

// Each folder below `top` changed and not flushed when the journal was renamed into place after its
// first writing (the commit) or removed, and each staged file deleted while the journal said committed.
// The journal is to be written `writes` times.
std::vector<std::string> power_cut_violations(const std::vector<Call>& calls, const fs::path& top,
                                              const fs::path& journal, int writes = 2) {
  std::map<fs::path, std::string> dirty;
  std::vector<std::string> violations;
  int journal_writes = 0;
  const auto check = [&](const std::string& when) {
    for (const auto& [dir, what] : dirty) {
      if (dir == journal.parent_path()) continue;  // the journal's own folder: its change is the point
      violations.push_back(dir.lexically_relative(top).string() + " (" + what + ") not flushed before " +
                           when);
    }
  };
  const auto change = [&](const fs::path& path, const std::string& how) {
    if (below(path, top)) dirty[path.parent_path()] = how + " " + path.filename().string();
  };
  // A staged file: one of the restore's new files beside its target ("-n"), or anything in a folder
  // staged whole ("-d"), that folder included.
  const auto staged = [](const fs::path& path) {
    return std::ranges::any_of(path, [last = path.filename()](const fs::path& part) {
      const std::string name = part.string();
      if (!is_restore_file_name(name)) return false;
      const char letter = name.at(name.rfind('-') + 1);
      return letter == 'd' || (letter == 'n' && part == last);
    });
  };
  const auto deleted = [&](const fs::path& path) {
    if (journal_writes == 2 && staged(path))
      violations.push_back(path.lexically_relative(top).string() + " deleted before the undo was recorded");
  };
  for (const Call& call : calls) {
    if (!call.ok) continue;
    const auto& a = call.args;
    std::optional<fs::path> from;
    std::optional<fs::path> to;
    if (call.name == "rename" && a.size() == 2) {
      from = at(std::nullopt, a[0]);
      to = at(std::nullopt, a[1]);
    } else if ((call.name == "renameat" || call.name == "renameat2") && a.size() >= 4) {
      from = at(fd_path(a[0]), a[1]);
      to = at(fd_path(a[2]), a[3]);
    }
    if (call.name == "fsync" || call.name == "fdatasync") {
      if (const auto dir = a.empty() ? std::nullopt : fd_path(a[0])) dirty.erase(*dir);
    } else if (from && to) {
      if (*to == journal && ++journal_writes == 2) check("the commit");
      change(*from, "rename of");
      change(*to, "rename to");
    } else if ((call.name == "unlink" || call.name == "rmdir") && !a.empty()) {
      if (at(std::nullopt, a[0]) == journal) check("the journal went");
      deleted(at(std::nullopt, a[0]));
      // A folder gone takes its own changes with it; its parent's flush keeps it gone.
      if (call.name == "rmdir") dirty.erase(at(std::nullopt, a[0]));
      change(at(std::nullopt, a[0]), call.name);
    } else if (call.name == "unlinkat" && a.size() >= 2) {
      if (at(fd_path(a[0]), a[1]) == journal) check("the journal went");
      deleted(at(fd_path(a[0]), a[1]));
      change(at(fd_path(a[0]), a[1]), "unlink");
    } else if (call.name == "mkdir" && !a.empty()) {
      change(at(std::nullopt, a[0]), "mkdir");
    } else if (call.name == "mkdirat" && a.size() >= 2) {
      change(at(fd_path(a[0]), a[1]), "mkdir");
    } else if (call.name == "openat" && a.size() > 2 && a[2].find("O_CREAT") != std::string::npos) {
      change(at(fd_path(a[0]), a[1]), "create");
    } else if (call.name == "open" && a.size() > 1 && a[1].find("O_CREAT") != std::string::npos) {
      change(at(std::nullopt, a[0]), "create");
    }
  }
  EXPECT_EQ(journal_writes, writes);
  return violations;
}

// The model on calls of its own: a change flushed in time passes, one that is not is named.
TEST(PowerCutModel, NamesEveryFolderChangedAndNotFlushedInTime) {
  const auto calls = read_calls(
      "7 openat(AT_FDCWD</w>, \"/t/s/.n0\", O_WRONLY|O_CREAT|O_EXCL, 0600) = 3</t/s/.n0>\n"
      "7 rename(\"/t/p/r/.j.tmp\", \"/t/p/r/j.json\") = 0\n"
      "7 fsync(4</t/s> <unfinished ...>\n"
      "8 mkdir(\"/t/s/d\", 0755) = -1 EEXIST (File exists)\n"
      "7 <... fsync resumed>) = 0\n"
      "7 renameat2(AT_FDCWD</w>, \"/t/p/r/.j.tmp\", AT_FDCWD</w>, \"/t/p/r/j.json\", 0) = 0\n"
      "7 unlink(\"/t/s/.tarvel-restore-1-n1\") = 0\n"
      "7 unlink(\"/t/s/.tarvel-restore-1-d2/e/x\") = 0\n"
      "7 rename(\"/t/s/.n0\", \"/t/s/a\") = 0\n"
      "7 unlink(\"/t/p/r/j.json\") = 0\n");
  EXPECT_EQ(
      power_cut_violations(calls, "/t", "/t/p/r/j.json"),
      (std::vector<std::string>{"s/.tarvel-restore-1-n1 deleted before the undo was recorded",
                                "s/.tarvel-restore-1-d2/e/x deleted before the undo was recorded",
                                "s (rename to a) not flushed before the journal went",
                                "s/.tarvel-restore-1-d2/e (unlink x) not flushed before the journal went"}));
}

// The first step after a restore's commit (the first old file set aside), found by a restore run here
// that looks at its journal before each step.
std::uint64_t first_step_past_commit(test::FakeStore& store) {
  Computer computer(store);
  std::optional<std::uint64_t> first;
  computer.sync.set_restore_observer([&](std::uint64_t done) {
    const auto journal = computer.journal();
    if (!first && journal && journal->committed) first = done;
    return std::error_code();
  });
  EXPECT_TRUE(sync::sync_before_launch(computer.sync, kGame, store.client()));
  EXPECT_TRUE(first);
  return first.value_or(0);
}

// Under the model, a whole restore of each kind is flushed at its commit and before its journal goes; so
// is one whose step past the commit fails (its new file not yet in place), and it records its undo before
// a staged file goes.
TEST(RestoreCrash, EveryRestoreIsFlushedBeforeItsCommitAndBeforeItsJournalGoes) {
  test::FakeStore store;
  const std::uint64_t past_commit = first_step_past_commit(store);
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> runs = {
      {"launch", std::nullopt},
      {"keep-both", std::nullopt},
      {"backup", std::nullopt},
      {"launch", past_commit + 1}};
  for (const auto& [flow, fail] : runs) {
    SCOPED_TRACE(flow + (fail ? ", step " + std::to_string(*fail) + " failed" : ""));
    Computer computer(store);
    const std::string arg = prepare(flow, computer, store);
    const auto log = computer.play / "strace.log";
    const auto run = testing::strace::run_traced(log, TARVEL_RESTORE_CRASH_CHILD,
                                                 child_args(store, computer, arg, "1000000", fail));
    ASSERT_TRUE(run) << run.error();
    ASSERT_TRUE(run->out.starts_with(fail ? "error " : "done ")) << run->out << run->err;
    EXPECT_EQ(read_tree(computer.home / "Saves", true), fail ? kOld : kNew);
    const auto text = testing::read_file(log);
    ASSERT_TRUE(text);
    const fs::path top = fs::canonical(computer.home.path()).parent_path();
    EXPECT_EQ(
        power_cut_violations(read_calls(*text), top,
                             fs::canonical(computer.play.path()) / "restores" / "game.json", fail ? 3 : 2),
        std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(Flows, RestoreCrash,
                         ::testing::Values("launch", "keep-cloud", "keep-both", "backup"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param;
                           std::erase(name, '-');
                           return name;
                         });

}  // namespace
}  // namespace tarvel::saves
