// Saves written by something the launcher doesn't follow (a helper the game left, a game started
// elsewhere): they are read once the folder has been left alone, and never sent empty, torn or without
// a file. The writer is a real thread; it takes its next step when the wait pauses, so the tests follow
// the writes and never the machine's speed.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "computer.hpp"
#include "fake_store.hpp"
#include "quiet_clock.hpp"
#include "tarvel/saves/archive.hpp"
#include "tarvel/saves/quiet.hpp"
#include "tarvel/saves/sync_run.hpp"
#include "tarvel/testing/fake_clock.hpp"
#include "tarvel/testing/temp_dir.hpp"

namespace tarvel::saves {
namespace {

using namespace frontend::outcome;
using namespace std::chrono_literals;
using test::Computer;
using test::FakeStore;
using test::kGame;
using test::kMarch5;
using test::SteppingQuietClock;

/// A thread that writes the save file a step at a time, each step when the test hands it one, and says
/// when the step is done: a program other than the game, writing as it pleases.
class Writer {
 public:
  Writer() : thread_([this] { run(); }) {}
  ~Writer() {
    step([this] { stop_ = true; });
    thread_.join();
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  /// Runs `work` on the writer's thread and returns once it has.
  void step(std::function<void()> work) {
    std::unique_lock lock(mu_);
    work_ = std::move(work);
    changed_.notify_all();
    changed_.wait(lock, [this] { return !work_; });
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      changed_.wait(lock, [this] { return static_cast<bool>(work_); });
      work_();
      work_ = nullptr;
      changed_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::function<void()> work_;
  bool stop_ = false;
  std::thread thread_;
};

/// Opens `path` as a program rewriting it in place does: emptied at once, written later.
int open_truncating(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
}

void write_and_close(int fd, const std::string& bytes) {
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

void write_new(const std::filesystem::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  write_and_close(fd, bytes);
}

/// The files of the head's archive.
std::vector<UnpackedSaveFile> head_files(const FakeStore& store) {
  const auto head = store.head(kGame, "default");
  if (!head) return {};
  auto files = unpack_saves(store.archive(head->id), {}, {});
  return files ? *files : std::vector<UnpackedSaveFile>{};
}

class QuietTest : public ::testing::Test {
 protected:
  QuietTest() { clock_.set_now_ms(kMarch5); }
  testing::FakeClock clock_;
  FakeStore store_;
  std::shared_ptr<const api::ApiClient> client_ = store_.client();
};

// The folder is looked at until nothing changed for the whole quiet period; one untouched for longer is
// read at once wherever it sits: by its times, coarse ones and those of a folder whose changes the system
// doesn't tell (a network or FUSE one) with a margin.
TEST(QuietWaitTest, AFolderIsReadOnceItHasBeenLeftAlone) {
  const std::vector<std::string> include{"**/*.sav"};
  const QuietRule rule;
  const int whole_period = static_cast<int>(rule.quiet / rule.look_every);
  struct Case {
    const char* name;
    std::chrono::milliseconds aged;
    bool whole_seconds;
    bool remote;
    int fewest_pauses;
    int most_pauses;
  };
  for (const Case& c :
       {Case{"just written", 0ms, false, false, whole_period, whole_period + 1},
        Case{"untouched for an hour", 1h, false, false, 0, 0},
        Case{"untouched, whole-second times", 1h, true, false, 0, 0},
        Case{"untouched, no change events", 1h, false, true, 0, 0},
        Case{"untouched, no change events, whole seconds", 1h, true, true, 0, 0},
        Case{"written a moment ago, no change events", 1s, false, true, whole_period, whole_period + 1}}) {
    SCOPED_TRACE(c.name);
    const testing::TempDir home;
    SteppingQuietClock clock;
    clock.set_remote(c.remote);
    home.write("Saves/slot.sav", "S1");
    home.write("Saves/deep/more.sav", "S2");
    if (c.whole_seconds) {
      const timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
      for (const char* path : {"Saves/slot.sav", "Saves/deep/more.sav", "Saves/deep", "Saves"})
        ASSERT_EQ(utimensat(AT_FDCWD, (home / path).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
    clock.age(c.aged);
    ASSERT_TRUE(wait_until_quiet(home / "Saves", include, {}, clock, rule));
    EXPECT_GE(clock.pauses(), c.fewest_pauses);
    EXPECT_LE(clock.pauses(), c.most_pauses);
  }
}

// Every change starts the quiet period anew, a file made in a new folder as much as one rewritten; a
// folder that never settles is refused in words naming what changed.
TEST(QuietWaitTest, EveryChangeStartsTheWaitAgainUntilItGivesUp) {
  const std::vector<std::string> include{"**/*.sav"};
  const QuietRule rule;
  const testing::TempDir home;
  home.write("Saves/slot.sav", "S1");
  int pause = 0;
  SteppingQuietClock settling([&] {
    ++pause;
    if (pause == 3) home.write("Saves/new/other.sav", "S2");
    if (pause == 12) home.write("Saves/slot.sav", "S3");
  });
  ASSERT_TRUE(wait_until_quiet(home / "Saves", include, {}, settling, rule));
  EXPECT_EQ(settling.pauses(), 12 + rule.quiet / rule.look_every);

  int writes = 0;
  SteppingQuietClock restless([&] { home.write("Saves/slot.sav", "S" + std::to_string(++writes)); });
  const auto refused = wait_until_quiet(home / "Saves", include, {}, restless, rule);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "save-changing");
  EXPECT_NE(refused.error().message.find("(\"slot.sav\")"), std::string::npos) << refused.error().message;
  EXPECT_EQ(restless.pauses(), rule.longest / rule.look_every);
}

// Files the rules don't pick hold nothing: a log written and temporaries made and removed beside the
// save, all the time, leave it read once the saves themselves have stayed as they are.
TEST(QuietWaitTest, FilesTheRulesDontPickHoldNothing) {
  const std::vector<std::string> include{"**/*.sav"};
  const QuietRule rule;
  const testing::TempDir home;
  home.write("Saves/slot.sav", "S1");
  int pause = 0;
  SteppingQuietClock clock([&] {
    ++pause;
    home.write("Saves/game.log", "line " + std::to_string(pause));
    home.write("Saves/.tmp-" + std::to_string(pause), "scratch");
    std::filesystem::remove(home / ("Saves/.tmp-" + std::to_string(pause - 1)));
  });
  ASSERT_TRUE(wait_until_quiet(home / "Saves", include, {}, clock, rule));
  EXPECT_EQ(clock.pauses(), rule.quiet / rule.look_every);
}

enum class Shape { InPlace, Recreated };
enum class Road { AfterExit, QueuePass };

// A save rewritten by another program right before the launcher reads it: in place (the truncating
// open leaves it empty until the bytes come) or deleted and made again (missing meanwhile). After play
// and in the queue pass, what goes up is the whole new save, never the empty or missing file.
TEST_F(QuietTest, ASaveBeingWrittenIsSentWholeOnceItSettles) {
  const std::string whole(4096, 'N');
  for (const Shape shape : {Shape::InPlace, Shape::Recreated}) {
    for (const Road road : {Road::AfterExit, Road::QueuePass}) {
      SCOPED_TRACE(std::string(shape == Shape::InPlace ? "in place" : "re-created") +
                   (road == Road::AfterExit ? ", after play" : ", queue pass"));
      FakeStore store;
      const auto client = store.client();
      Computer alice("Alice-PC", clock_);
      alice.write("OLD SAVE");
      ASSERT_TRUE(sync::sync_after_exit(alice.sync, kGame, client));
      if (road == Road::QueuePass) {
        SyncState waiting = alice.state();
        waiting.queued_at = "2024-03-05T10:00:00.000Z";
        ASSERT_TRUE(sync::store_sync_state(alice.sync, kGame, waiting));
      }
      const std::filesystem::path slot = alice.root() / "slot.sav";

      Writer writer;
      int fd = -1;
      writer.step([&] {
        if (shape == Shape::InPlace) {
          fd = open_truncating(slot);
        } else {
          std::filesystem::remove(slot);
        }
      });
      const auto finish = [&] {
        writer.step([&] {
          if (shape == Shape::InPlace) {
            write_and_close(fd, whole);
          } else {
            write_new(slot, whole);
          }
        });
      };
      // After play the rest of the write comes while the launcher waits, a few looks in.
      int pauses = 0;
      const auto quiet = std::make_shared<SteppingQuietClock>([&] {
        if (++pauses == 3) finish();
      });
      alice.sync.set_quiet(quiet);
      if (road == Road::QueuePass) {
        // The pass waits for no folder: while the write is under way the save is left waiting, untouched
        // in the store, and the first pass once it rests sends it.
        const auto early = sync::retry_queued(alice.sync, client);
        ASSERT_EQ(early.size(), 1U);
        ASSERT_FALSE(early[0].second);
        EXPECT_EQ(early[0].second.error().code, "save-changing");
        EXPECT_EQ(store.revisions().size(), 1U);
        EXPECT_TRUE(alice.state().queued_at);
        finish();
        quiet->age(QuietRule{}.quiet);
      }
      const SyncResult result = road == Road::AfterExit ? sync::sync_after_exit(alice.sync, kGame, client)
                                                        : sync::retry_queued(alice.sync, client).at(0).second;
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_TRUE(std::holds_alternative<Uploaded>(*result));
      EXPECT_EQ(head_files(store), (std::vector<UnpackedSaveFile>{{"slot.sav", whole}}));
      EXPECT_EQ(store.revisions().size(), 2U);
      EXPECT_EQ(alice.state().queued_at, std::nullopt);
    }
  }
}

// A save another program keeps writing is refused in words and waits; the queue pass sends it whole once
// the writing stopped.
TEST_F(QuietTest, ASaveThatNeverSettlesWaitsForTheQueuePass) {
  Computer alice("Alice-PC", clock_);
  alice.write("OLD SAVE");
  ASSERT_TRUE(sync::sync_after_exit(alice.sync, kGame, client_));
  Writer writer;
  int round = 0;
  bool writing = true;
  const auto quiet = std::make_shared<SteppingQuietClock>([&] {
    if (!writing) return;
    // Emptied now, filled at the next pause: at no pause does the folder look the same twice.
    writer.step([&] {
      const std::filesystem::path slot = alice.root() / "slot.sav";
      const int fd = open_truncating(slot);
      if (++round % 2 == 0)
        write_and_close(fd, "ROUND " + std::to_string(round));
      else
        ::close(fd);
    });
  });
  alice.sync.set_quiet(quiet);

  const SyncResult refused = sync::sync_after_exit(alice.sync, kGame, client_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "save-changing");
  EXPECT_TRUE(alice.state().queued_at);
  EXPECT_EQ(alice.state().last_error, refused.error().message);
  EXPECT_EQ(store_.revisions().size(), 1U);

  writing = false;
  writer.step([&] { alice.write("LAST ROUND"); });
  // A pass right after the last write finds it too fresh and leaves it waiting; the first pass once it
  // rests sends it.
  const auto early = sync::retry_queued(alice.sync, client_);
  ASSERT_EQ(early.size(), 1U);
  ASSERT_FALSE(early[0].second);
  EXPECT_EQ(early[0].second.error().code, "save-changing");
  EXPECT_EQ(store_.revisions().size(), 1U);
  quiet->age(QuietRule{}.quiet);
  const auto passed = sync::retry_queued(alice.sync, client_);
  ASSERT_EQ(passed.size(), 1U);
  ASSERT_TRUE(passed[0].second) << passed[0].second.error().message;
  EXPECT_EQ(head_files(store_), (std::vector<UnpackedSaveFile>{{"slot.sav", "LAST ROUND"}}));
  EXPECT_EQ(alice.state().queued_at, std::nullopt);
  EXPECT_EQ(alice.state().last_error, std::nullopt);
}

// A save folder another program keeps touching holds no other game: the wait for it takes no lock, so
// Play of another game syncs meanwhile. The touched save is left waiting with words for the card, never
// sent while it changes, and the first pass once it rests sends it.
TEST_F(QuietTest, AFolderThatKeepsChangingHoldsNoOtherGame) {
  Computer alice("Alice-PC", clock_);
  alice.write("OLD SAVE");
  ASSERT_TRUE(sync::sync_after_exit(alice.sync, kGame, client_));
  const std::string other = "other";
  SyncState rules;
  rules.rules = records::CloudSaves{true, std::nullopt, {{"linux-x64", {"{home}/Other", {"*.sav"}, {}}}}};
  rules.platform = "linux-x64";
  ASSERT_TRUE(sync::store_sync_state(alice.sync, other, rules));
  alice.home.write("Other/slot.sav", "OTHER");

  bool touching = false;
  int touches = 0;
  std::optional<bool> lock_free;
  std::optional<SyncResult> other_launch;
  const auto quiet = std::make_shared<SteppingQuietClock>([&] {
    if (!touching) return;
    alice.write("TOUCH " + std::to_string(++touches));
    if (touches != 2) return;
    // A few looks into the wait, the player presses Play of the other game.
    auto probe = alice.sync.sync_lock().try_lock();
    lock_free = probe.has_value();
    if (!probe) return;  // held across the wait: that launch would wait with it
    probe->release();
    other_launch = sync::sync_before_launch(alice.sync, other, client_);
  });
  alice.sync.set_quiet(quiet);
  // The other game's save went up after its last play, its folder left alone since.
  ASSERT_TRUE(sync::sync_after_exit(alice.sync, other, client_));
  ASSERT_EQ(store_.revisions().size(), 2U);

  touching = true;
  alice.write("TOUCH 0");
  const SyncResult touched = sync::sync_after_exit(alice.sync, kGame, client_);
  EXPECT_EQ(lock_free, true) << "the sync lock was held across the wait for a folder to rest";
  ASSERT_TRUE(other_launch);
  ASSERT_TRUE(*other_launch) << other_launch->error().message;
  EXPECT_TRUE(std::holds_alternative<UpToDate>(**other_launch));
  ASSERT_FALSE(touched);
  EXPECT_EQ(touched.error().code, "save-changing");
  EXPECT_NE(touched.error().message.find("being changed"), std::string::npos) << touched.error().message;
  EXPECT_EQ(alice.state().last_error, touched.error().message);
  EXPECT_TRUE(alice.state().queued_at);
  EXPECT_EQ(store_.revisions().size(), 2U);

  touching = false;
  const std::string last = *alice.save();
  quiet->age(QuietRule{}.quiet);
  const auto passed = sync::retry_queued(alice.sync, client_);
  ASSERT_EQ(passed.size(), 1U);
  ASSERT_TRUE(passed[0].second) << passed[0].second.error().message;
  EXPECT_TRUE(std::holds_alternative<Uploaded>(*passed[0].second));
  EXPECT_EQ(head_files(store_), (std::vector<UnpackedSaveFile>{{"slot.sav", last}}));
  EXPECT_EQ(alice.state().queued_at, std::nullopt);
}

}  // namespace
}  // namespace tarvel::saves
