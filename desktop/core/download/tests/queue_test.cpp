#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "tarvel/download/queue.hpp"
#include "tarvel/folders/atomic_file.hpp"
#include "tarvel/testing/recording_sink.hpp"
#include "tarvel/testing/temp_dir.hpp"
#include "tarvel/testing/test_clocks.hpp"

namespace tarvel::download {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using errors::CoreError;

// The work of a job as the test scripts it: a job runs until the test finishes it or its control byte
// asks it to stop, the way the install job behaves at its check points.
class ScriptedJobs {
 public:
  JobResult run(const JobRun& run) {
    std::unique_lock lock(mutex_);
    started_.push_back(run.job.id);
    connections_.push_back(run.config.connections);
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    names_.emplace_back(name);
    changed_.notify_all();
    for (;;) {
      if (auto it = results_.find(run.job.id); it != results_.end()) {
        auto result = it->second;
        results_.erase(it);
        return result;
      }
      if (auto stop = run.control.stop_error(); stop && !stubborn_.contains(run.job.id))
        return std::unexpected(*stop);
      changed_.wait_for(lock, 2ms);
    }
  }
  // The job does not stop when asked, only when finished (a server call it waits for).
  void stubborn(std::uint64_t id) {
    const std::lock_guard lock(mutex_);
    stubborn_.insert(id);
  }
  // Every job stops when asked again (a failed test's queue still shuts down).
  void yield_all() {
    const std::lock_guard lock(mutex_);
    stubborn_.clear();
    changed_.notify_all();
  }
  void finish(std::uint64_t id, JobResult result) {
    const std::lock_guard lock(mutex_);
    results_[id] = std::move(result);
    changed_.notify_all();
  }
  // Blocks until the job has started (a job thread runs on its own; nothing here measures time).
  void wait_started(std::uint64_t id) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return std::find(started_.begin(), started_.end(), id) != started_.end(); });
  }
  std::vector<std::uint64_t> started() {
    const std::lock_guard lock(mutex_);
    return started_;
  }
  std::vector<std::uint32_t> connections() {
    const std::lock_guard lock(mutex_);
    return connections_;
  }
  std::vector<std::string> names() {
    const std::lock_guard lock(mutex_);
    return names_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint64_t, JobResult> results_;
  std::set<std::uint64_t> stubborn_;
  std::vector<std::uint64_t> started_;
  std::vector<std::uint32_t> connections_;
  std::vector<std::string> names_;
};

struct QueueTest : ::testing::Test {
  testing::TempDir dir;
  fs::path downloads = dir / "downloads";
  fs::path library = dir / "lib";
  std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>();
  std::shared_ptr<frontend::Activity> activity = std::make_shared<frontend::Activity>();
  ScriptedJobs jobs;
  std::mutex log_mutex;
  std::vector<std::string> log;  // hook calls in order
  std::shared_ptr<DownloadQueue> queue;

  void TearDown() override {
    jobs.yield_all();
    queue.reset();
  }

  void note(std::string line) {
    const std::lock_guard lock(log_mutex);
    log.push_back(std::move(line));
  }
  std::vector<std::string> notes() {
    const std::lock_guard lock(log_mutex);
    return log;
  }

  QueueOptions options() {
    QueueOptions o;
    o.downloads_dir = downloads;
    o.events = sink;
    o.config.platform = contracts::Platform::LinuxX64;
    o.activity = activity;
    o.hooks.run_job = [this](const JobRun& run) { return jobs.run(run); };
    o.hooks.installed_build_id = [](const fs::path& game) {
      return game.filename() == "old" ? std::string("b0") : std::string();
    };
    o.hooks.discard_staging = [this](const Job& job) { note("discard " + std::to_string(job.id)); };
    o.hooks.recover_library = [this](std::span<const fs::path> libs, std::stop_token, const RecoveryWatch&) {
      note("recover " + std::to_string(libs.size()));
    };
    return o;
  }
  void open(QueueOptions o) {
    queue = queue::load_queue(std::move(o));
    const std::vector<fs::path> libs{library};
    queue::start_queue(*queue, libs);
  }
  void open() { open(options()); }

  Job enqueue(const std::string& slug) {
    auto job = queue::enqueue_job(*queue, JobKind::Install, slug, library, records::GameChannel::Stable);
    EXPECT_TRUE(job) << (job ? "" : job.error().display());
    return job.value_or(Job{});
  }
  std::optional<Job> job(std::uint64_t id) {
    for (auto& j : queue::list_jobs(*queue)) {
      if (j.id == id) return j;
    }
    return std::nullopt;
  }
  // The job's final step has run once its status is no longer running.
  void wait_settled(std::uint64_t id) {
    while (job(id) && job(id)->status == JobStatus::Running) std::this_thread::yield();
  }
  std::vector<frontend::DownloadStateEvent> states() {
    std::vector<frontend::DownloadStateEvent> out;
    for (const auto& event : sink->events()) {
      if (auto state = std::get_if<frontend::DownloadStateEvent>(&event)) out.push_back(*state);
    }
    return out;
  }
  std::optional<QueueFile> saved() {
    auto text = testing::read_file(downloads / "queue.json");
    if (!text) return std::nullopt;
    return read_queue_text(*text);
  }
  void write_file(const QueueFile& file) { dir.write("downloads/queue.json", queue_text(file)); }
  static Job stored(std::uint64_t id, const std::string& slug, JobStatus status) {
    Job job;
    job.id = id;
    job.game_slug = slug;
    job.library = "/games";
    job.status = status;
    return job;
  }
};

// Ada's job while Bo is signed in: it stops where it is and waits queued, Bo's own job runs meanwhile,
// and Ada's goes on when she signs in. A run that finds its person signed out waits for the next sign-in
// instead of failing, and is not started again before it.
TEST_F(QueueTest, AJobWaitsForItsPersonAndNeverFailsForTheirAbsence) {
  std::mutex who_mutex;
  std::string who = "ada";
  const auto sign_in = [&](std::string person) {
    {
      const std::lock_guard lock(who_mutex);
      who = std::move(person);
    }
    queue::person_changed(*queue);
  };
  auto o = options();
  o.person = [&] {
    const std::lock_guard lock(who_mutex);
    return who;
  };
  open(std::move(o));
  const auto starts = [&](std::uint64_t id) { return std::ranges::count(jobs.started(), id); };
  const Job ada = enqueue("alpha");
  EXPECT_EQ(ada.owner, "ada");
  jobs.wait_started(ada.id);

  sign_in("bo");
  wait_settled(ada.id);
  EXPECT_EQ(job(ada.id)->status, JobStatus::Queued);
  const Job bo = enqueue("beta");
  EXPECT_EQ(bo.owner, "bo");
  jobs.wait_started(bo.id);
  jobs.finish(bo.id, nlohmann::json::object());
  wait_settled(bo.id);
  EXPECT_EQ(job(ada.id)->status, JobStatus::Queued);
  EXPECT_EQ(starts(ada.id), 1);

  sign_in("ada");
  while (starts(ada.id) < 2) std::this_thread::yield();
  jobs.finish(ada.id, std::unexpected(CoreError::not_signed_in()));
  wait_settled(ada.id);
  EXPECT_EQ(job(ada.id)->status, JobStatus::Queued);  // not started again without a sign-in
  EXPECT_EQ(job(ada.id)->error, std::nullopt);

  sign_in("ada");
  while (starts(ada.id) < 3) std::this_thread::yield();
  jobs.finish(ada.id, nlohmann::json::object());
  wait_settled(ada.id);
  EXPECT_EQ(job(ada.id)->status, JobStatus::Done);
  for (const auto& state : states()) EXPECT_NE(state.state, frontend::DownloadState::Failed);
  EXPECT_EQ(saved()->jobs.at(0).owner, "ada");
}

// Ada queues a game and signs out with her job unfinished; Bo signs in and installs the same game. Her
// job is none of his: it does not keep him from it, his goes into the game's one folder (where hers left
// its staging) and runs, never beside hers, and his cancel leaves that staging to her. Hers is done for
// her once she is back.
TEST_F(QueueTest, AnotherPersonsJobOfTheGameNeverKeepsAnInstallBack) {
  std::mutex who_mutex;
  std::string who = "ada";
  const auto sign_in = [&](std::string person) {
    {
      const std::lock_guard lock(who_mutex);
      who = std::move(person);
    }
    queue::person_changed(*queue);
  };
  auto o = options();
  o.config.max_running_jobs = 2;
  o.person = [&] {
    const std::lock_guard lock(who_mutex);
    return who;
  };
  open(std::move(o));
  const Job ada = enqueue("alpha");
  jobs.stubborn(ada.id);  // held by the storage: it stops only once its request ends
  jobs.wait_started(ada.id);

  sign_in("bo");
  const auto elsewhere = dir / "lib2";
  auto bo = queue::enqueue_job(*queue, JobKind::Install, "alpha", elsewhere, records::GameChannel::Stable);
  ASSERT_TRUE(bo) << bo.error().display();
  EXPECT_EQ(bo->owner, "bo");
  EXPECT_EQ(bo->library, library);
  // Not while hers still runs in the folder.
  EXPECT_EQ(jobs.started(), std::vector<std::uint64_t>{ada.id});
  EXPECT_EQ(job(bo->id)->status, JobStatus::Queued);
  jobs.finish(ada.id, std::unexpected(CoreError::paused()));
  jobs.wait_started(bo->id);
  EXPECT_EQ(job(ada.id)->status, JobStatus::Queued);

  // His own job of the game still keeps him from a second; his pause and resume are his alone.
  EXPECT_EQ(
      queue::enqueue_job(*queue, JobKind::Install, "alpha", library, records::GameChannel::Stable).error(),
      CoreError::already_queued());
  ASSERT_TRUE(queue::pause_job(*queue, bo->id));
  wait_settled(bo->id);
  ASSERT_EQ(job(bo->id)->status, JobStatus::Paused);
  ASSERT_TRUE(queue::resume_job(*queue, bo->id));
  ASSERT_TRUE(queue::cancel_job(*queue, bo->id));
  wait_settled(bo->id);
  EXPECT_EQ(job(bo->id)->status, JobStatus::Cancelled);
  for (const auto& line : notes()) EXPECT_FALSE(line.starts_with("discard")) << line;

  const auto again = enqueue("alpha");
  jobs.wait_started(again.id);
  jobs.finish(again.id, nlohmann::json::object());
  wait_settled(again.id);
  EXPECT_EQ(job(again.id)->status, JobStatus::Done);
  EXPECT_EQ(std::ranges::count(jobs.started(), ada.id), 1);

  sign_in("ada");
  while (std::ranges::count(jobs.started(), ada.id) < 2) std::this_thread::yield();
  jobs.finish(ada.id, nlohmann::json::object());
  wait_settled(ada.id);
  EXPECT_EQ(job(ada.id)->status, JobStatus::Done);
}

// The store turns a run away as signed out while its person still is (its clock and the identity
// service's disagree for a while): the job waits, and their own pause and resume start it again rather
// than leaving it queued until the next sign-in.
TEST_F(QueueTest, ResumingAJobThatWaitsForASignInStartsIt) {
  auto o = options();
  o.person = [] { return std::string("ada"); };
  open(std::move(o));
  const Job ada = enqueue("alpha");
  jobs.wait_started(ada.id);
  jobs.finish(ada.id, std::unexpected(CoreError::not_signed_in()));
  wait_settled(ada.id);
  ASSERT_EQ(job(ada.id)->status, JobStatus::Queued);

  ASSERT_TRUE(queue::pause_job(*queue, ada.id));
  ASSERT_TRUE(queue::resume_job(*queue, ada.id));
  EXPECT_EQ(job(ada.id)->status, JobStatus::Running);
  jobs.finish(ada.id, nlohmann::json::object());
  wait_settled(ada.id);
  EXPECT_EQ(job(ada.id)->status, JobStatus::Done);
}

// Ada's job, interrupted by the close, after a start with Bo signed in on the same data folder: it stays
// queued and Bo's own job runs.
TEST_F(QueueTest, AfterARestartAJobStillWaitsForItsOwnPerson) {
  std::string who = "ada";
  const auto with_person = [&] {
    auto o = options();
    o.person = [&who] { return who; };
    return o;
  };
  open(with_person());
  const Job ada = enqueue("alpha");
  jobs.wait_started(ada.id);
  queue.reset();

  who = "bo";
  open(with_person());
  EXPECT_EQ(job(ada.id)->status, JobStatus::Queued);
  EXPECT_EQ(job(ada.id)->owner, "ada");
  const Job bo = enqueue("beta");
  jobs.wait_started(bo.id);
  EXPECT_EQ(std::ranges::count(jobs.started(), ada.id), 1);
}

// A job that fails tells the player a sentence, in its record, its event and "queue.json"; what failed
// (a status, a digest) goes to the error stream. A record an older version kept with that detail is told
// as a sentence too.
TEST_F(QueueTest, AFailedJobIsToldAsASentenceAndItsDetailIsLogged) {
  Job old_detail = stored(3, "alpha", JobStatus::Failed);
  old_detail.error = errors::CommandError{"server", "server 410 storage: chunk 8356e2b1"};
  Job own_words = stored(4, "beta", JobStatus::Failed);
  own_words.error = errors::CommandError{"game-running", "Close the game first."};
  Job unknown = stored(5, "gamma", JobStatus::Failed);
  unknown.error = errors::CommandError{"later-kind", "something new"};
  write_file(QueueFile{{old_detail, own_words, unknown}, 6});
  open();
  EXPECT_EQ(job(3)->error, (errors::CommandError{"server", *errors::core_error_word_sentence("server")}));
  EXPECT_EQ(job(4)->error, own_words.error);
  EXPECT_EQ(job(5)->error, unknown.error);

  const auto failure = CoreError::server(410, "storage", "chunk 8356e2b1");
  const auto id = enqueue("delta").id;
  jobs.wait_started(id);
  ::testing::internal::CaptureStderr();
  jobs.finish(id, std::unexpected(failure));
  wait_settled(id);
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(job(id)->error, (errors::CommandError{"server", failure.sentence()}));
  EXPECT_EQ(states().back().error, failure.sentence());
  EXPECT_EQ(saved()->jobs.back().error, job(id)->error);
  EXPECT_NE(logged.find("(delta) failed: server 410 storage: chunk 8356e2b1"), std::string::npos) << logged;
}

TEST_F(QueueTest, NextIdComesFromTheFileAndItsJobs) {
  struct Case {
    std::optional<QueueFile> file;
    std::uint64_t next;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 1},
      {QueueFile{{stored(7, "a", JobStatus::Done), stored(9, "b", JobStatus::Failed)}, 3}, 10},
      {QueueFile{{}, 12}, 12},
  };
  for (const auto& c : cases) {
    fs::remove_all(downloads);
    if (c.file) write_file(*c.file);
    open();
    EXPECT_EQ(enqueue("demo").id, c.next);
    jobs.finish(c.next, nlohmann::json::object());
    wait_settled(c.next);
    EXPECT_EQ(saved()->next_id, c.next + 1);
    queue.reset();
  }
  // A broken file counts as empty and is replaced at the next save.
  fs::remove_all(downloads);
  dir.write("downloads/queue.json", R"({"nextId":5,"jobs":[{"id":1}]})");
  open();
  EXPECT_TRUE(queue::list_jobs(*queue).empty());
  EXPECT_EQ(enqueue("demo").id, 1U);
}

// A list that does not read is never lost: it is moved aside under a name of its own (a link planted at
// that name is left alone), one line says so, and the queue starts empty and saves a new file.
TEST_F(QueueTest, ADamagedListIsKeptAsideAndSaidOnce) {
  const std::string damaged = queue_text(QueueFile{{}, 7}) + std::string("\0", 1);
  const std::string repeated = R"({"nextId":3,"nextId":4,"jobs":[]})";
  auto clock = std::make_shared<testing::SetClock>();
  clock->ms = 1234;
  dir.write("outside", "untouched");
  fs::create_directories(downloads);
  fs::create_symlink(dir.path() / "outside", downloads / "queue.json.bad-1234");
  for (const auto& text : {damaged, repeated}) {
    queue.reset();
    dir.write("downloads/queue.json", text);
    auto o = options();
    o.clock = clock;
    ::testing::internal::CaptureStderr();
    open(std::move(o));
    const std::string said = ::testing::internal::GetCapturedStderr();
    const std::string kept = text == damaged ? "queue.json.bad-1234-1" : "queue.json.bad-1234-2";
    EXPECT_EQ(said, "tarvel: the download queue could not be read; it was kept as " +
                        (downloads / kept).string() + " and the queue starts empty\n");
    EXPECT_EQ(dir.read("downloads/" + kept), text);
    EXPECT_TRUE(queue::list_jobs(*queue).empty());
    EXPECT_EQ(enqueue("demo").id, 1U);
    jobs.finish(1, nlohmann::json::object());
    wait_settled(1);
    EXPECT_TRUE(saved());
  }
  queue.reset();
  EXPECT_EQ(dir.read("outside"), "untouched");
}

TEST_F(QueueTest, ABadSlugIsRefusedFirstAndUsesNoId) {
  open();
  const auto refused =
      queue::enqueue_job(*queue, JobKind::Install, "Bad", library, records::GameChannel::Stable);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CoreError::library("not a game slug: Bad"));
  EXPECT_EQ(saved()->next_id, 1U);
  EXPECT_EQ(enqueue("demo").id, 1U);

  auto o = options();
  o.config.platform.reset();
  queue.reset();
  open(std::move(o));
  EXPECT_EQ(
      queue::enqueue_job(*queue, JobKind::Install, "other", library, records::GameChannel::Stable).error(),
      CoreError::unsupported_platform());
}

TEST_F(QueueTest, TheDownloadsFolderIsMadeForTheOwnerAlone) {
  open();
  enqueue("demo");
  struct stat st {};
  ASSERT_EQ(::stat(downloads.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700U);
}

TEST_F(QueueTest, AJobLeftRunningIsQueuedSilentlyAndStartsAfterRecovery) {
  write_file(QueueFile{{stored(4, "demo", JobStatus::Running)}, 5});
  auto o = options();
  auto run = o.hooks.run_job;
  o.hooks.run_job = [this, run](const JobRun& r) {
    note("run " + std::to_string(r.job.id));
    return run(r);
  };
  queue = queue::load_queue(std::move(o));
  EXPECT_EQ(queue::list_jobs(*queue).at(0).status, JobStatus::Queued);
  EXPECT_EQ(saved()->jobs.at(0).status, JobStatus::Running);  // nothing saved at opening
  const std::vector<fs::path> libs{library, dir / "lib2"};
  queue::start_queue(*queue, libs);
  jobs.wait_started(4);
  EXPECT_EQ(notes(), (std::vector<std::string>{"recover 2", "run 4"}));
  EXPECT_TRUE(states().empty());
}

// A launcher killed while it wrote the queue or the library list leaves the writer's temporary file.
TEST_F(QueueTest, StartRemovesWhatEndedWritersLeftInTheDownloadsFolder) {
  // pid 99999999 is above any pid limit, so never a live process; this process is.
  const auto ended = folders::atomic_temporary_path(downloads / "queue.json", 99999999, 3);
  const auto ended_list = folders::atomic_temporary_path(downloads / "libraries.json", 99999999, 4);
  const auto running = folders::atomic_temporary_path(downloads / "queue.json", ::getpid(), 999);
  for (const auto& file : {ended, ended_list, running}) ASSERT_TRUE(folders::write_file_atomic(file, "half"));
  open();
  EXPECT_FALSE(fs::exists(ended));
  EXPECT_FALSE(fs::exists(ended_list));
  EXPECT_TRUE(fs::exists(running));
}

TEST_F(QueueTest, PauseAndCancelOfARunningJobInEitherOrderEndCancelled) {
  open();
  for (const bool pause_first : {true, false}) {
    const auto id = enqueue("demo").id;
    jobs.wait_started(id);
    if (pause_first) {
      ASSERT_TRUE(queue::pause_job(*queue, id));
      ASSERT_TRUE(queue::cancel_job(*queue, id));
    } else {
      ASSERT_TRUE(queue::cancel_job(*queue, id));
      ASSERT_TRUE(queue::pause_job(*queue, id));
    }
    wait_settled(id);
    EXPECT_EQ(job(id)->status, JobStatus::Cancelled);
    EXPECT_EQ(notes().back(), "discard " + std::to_string(id));
    EXPECT_EQ(states().back().state, frontend::DownloadState::Cancelled);
    EXPECT_EQ(activity->active_downloads.load(), 0U);
  }
}

TEST_F(QueueTest, OneUnfinishedJobPerGame) {
  open();
  const auto first = enqueue("demo").id;
  jobs.wait_started(first);
  ASSERT_TRUE(queue::pause_job(*queue, first));
  wait_settled(first);
  ASSERT_EQ(job(first)->status, JobStatus::Paused);
  const auto again =
      queue::enqueue_job(*queue, JobKind::Install, "demo", library, records::GameChannel::Stable);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "a job for this game is already queued");

  ASSERT_TRUE(queue::cancel_job(*queue, first));
  const auto second = enqueue("demo").id;  // a cancelled job no longer counts
  jobs.wait_started(second);
  jobs.finish(second, nlohmann::json::object());
  wait_settled(second);
  const auto third = enqueue("demo").id;
  // Resuming the done job while another of its game is queued is refused; the unknown id is not found.
  EXPECT_EQ(queue::resume_job(*queue, second).error(), CoreError::already_queued());
  EXPECT_EQ(queue::resume_job(*queue, 999).error(), CoreError::job_not_found());
  EXPECT_EQ(queue::pause_job(*queue, 999).error(), CoreError::job_not_found());
  EXPECT_EQ(queue::cancel_job(*queue, 999).error(), CoreError::job_not_found());
  EXPECT_EQ(queue::move_job(*queue, 999, 0).error(), CoreError::job_not_found());
  jobs.finish(third, nlohmann::json::object());
  wait_settled(third);
}

TEST_F(QueueTest, ExitPutsARunningJobBackToQueuedWithoutAnEvent) {
  open();
  const auto a = enqueue("a").id;
  jobs.wait_started(a);
  const auto before = states().size();
  queue::shutdown_queue(*queue);
  EXPECT_EQ(job(a)->status, JobStatus::Queued);
  EXPECT_EQ(saved()->jobs.at(0).status, JobStatus::Queued);
  EXPECT_EQ(states().size(), before);
  EXPECT_EQ(activity->active_downloads.load(), 0U);
  // After the shutdown nothing starts; the next opening runs the job again.
  enqueue("b");
  queue.reset();
  EXPECT_EQ(jobs.started(), std::vector<std::uint64_t>{a});
  open();
  jobs.wait_started(a);
  jobs.finish(a, nlohmann::json::object());
  wait_settled(a);
  jobs.wait_started(a + 1);
  // A job the user paused just before exit ends paused.
  ASSERT_TRUE(queue::pause_job(*queue, a + 1));
  queue::shutdown_queue(*queue);
  EXPECT_EQ(job(a + 1)->status, JobStatus::Paused);
}

TEST_F(QueueTest, ActiveDownloadsCountsEveryKindOfEnd) {
  open();
  struct End {
    std::string name;
    std::function<void(std::uint64_t)> end;
    JobStatus status;
  };
  const std::vector<End> ends = {
      {"done",
       [&](std::uint64_t id) {
         jobs.finish(id, nlohmann::json{{"ok", true}});
       },
       JobStatus::Done},
      {"failed", [&](std::uint64_t id) { jobs.finish(id, std::unexpected(CoreError::not_found())); },
       JobStatus::Failed},
      {"paused", [&](std::uint64_t id) { (void)queue::pause_job(*queue, id); }, JobStatus::Paused},
      {"cancelled", [&](std::uint64_t id) { (void)queue::cancel_job(*queue, id); }, JobStatus::Cancelled},
  };
  std::uint64_t id = 0;
  for (const auto& e : ends) {
    id = enqueue("g-" + e.name).id;
    jobs.wait_started(id);
    EXPECT_EQ(activity->active_downloads.load(), 1U) << e.name;
    e.end(id);
    wait_settled(id);
    EXPECT_EQ(job(id)->status, e.status) << e.name;
    EXPECT_EQ(activity->active_downloads.load(), 0U) << e.name;
  }
  EXPECT_EQ(job(id - 2)->error->message, CoreError::not_found().sentence());

  // A job whose work throws fails instead of taking the process down, and stops counting too.
  auto o = options();
  o.hooks.run_job = [](const JobRun&) -> JobResult { throw std::runtime_error("boom"); };
  queue.reset();
  open(std::move(o));
  const auto thrown = enqueue("thrower").id;
  wait_settled(thrown);
  while (activity->active_downloads.load() != 0) std::this_thread::yield();
  EXPECT_EQ(job(thrown)->error, JobError::from_error(CoreError::io("boom")));
}

TEST_F(QueueTest, TheTwentyFirstFinishedJobDropsTheEarliest) {
  QueueFile file;
  for (std::uint64_t id = 1; id <= 20; ++id) {
    std::string slug = "g";
    slug += std::to_string(id);
    file.jobs.push_back(stored(id, slug, JobStatus::Done));
  }
  file.jobs.insert(file.jobs.begin() + 1, stored(50, "waiting", JobStatus::Paused));
  write_file(file);
  open();
  const auto id = enqueue("fresh").id;
  jobs.wait_started(id);
  jobs.finish(id, nlohmann::json::object());
  wait_settled(id);
  const auto left = saved()->jobs;
  ASSERT_EQ(left.size(), 21U);
  EXPECT_EQ(left.at(0).id, 50U);
  EXPECT_EQ(left.at(1).id, 2U);
  EXPECT_EQ(left.back().id, id);
}

TEST_F(QueueTest, MovingChangesOnlyTheOrder) {
  open();
  const auto a = enqueue("a").id;
  jobs.wait_started(a);
  const auto b = enqueue("b").id;
  const auto c = enqueue("c").id;
  const auto events = states().size();
  ASSERT_TRUE(queue::move_job(*queue, a, 99));
  ASSERT_TRUE(queue::move_job(*queue, c, 0));
  std::vector<std::uint64_t> order;
  const auto file = saved();
  for (const auto& j : file->jobs) order.push_back(j.id);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{c, b, a}));
  EXPECT_EQ(states().size(), events);
  // The new order decides which queued job starts next.
  jobs.finish(a, nlohmann::json::object());
  jobs.wait_started(c);
  EXPECT_EQ(jobs.started(), (std::vector<std::uint64_t>{a, c}));
  queue::shutdown_queue(*queue);
}

// A full disk or a read-only folder: a command whose change can't be written answers the error and makes
// no change at all: the list, the next id, the events, the jobs started and the staging stay as they were.
// A folder in the file's place makes the rename fail, even for root.
TEST_F(QueueTest, AChangeThatCannotBeSavedIsNotMade) {
  open();
  const auto a = enqueue("a").id;
  jobs.wait_started(a);
  const auto b = enqueue("b").id;
  ASSERT_TRUE(queue::pause_job(*queue, b));
  jobs.finish(a, std::unexpected(CoreError::io("disk gone")));
  wait_settled(a);
  const auto block = [&] {
    fs::remove_all(downloads / "queue.json");
    fs::create_directories(downloads / "queue.json" / "blocker");
  };
  struct Command {
    const char* name;
    std::function<std::expected<void, CoreError>()> run;
  };
  const auto checks = [&](const std::vector<Command>& commands) {
    for (const auto& command : commands) {
      SCOPED_TRACE(command.name);
      const auto list = queue::list_jobs(*queue);
      const auto events = sink->events().size();
      const auto started = jobs.started();
      const auto hooks = notes();
      const auto answer = command.run();
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().code_word(), "io");
      EXPECT_TRUE(answer.error().display().starts_with("io: downloads can't be saved: "))
          << answer.error().display();
      EXPECT_EQ(queue::list_jobs(*queue), list);
      EXPECT_EQ(sink->events().size(), events);
      EXPECT_EQ(jobs.started(), started);
      EXPECT_EQ(notes(), hooks);
    }
  };
  const auto enqueue_c = [&]() -> std::expected<void, CoreError> {
    auto job = queue::enqueue_job(*queue, JobKind::Install, "c", library, records::GameChannel::Stable);
    if (!job) return std::unexpected(job.error());
    return {};
  };

  // Nothing runs: a change that stood would start a job.
  block();
  checks({{"enqueue", enqueue_c},
          {"resume failed", [&] { return queue::resume_job(*queue, a); }},
          {"resume paused", [&] { return queue::resume_job(*queue, b); }},
          {"cancel paused", [&] { return queue::cancel_job(*queue, b); }},
          {"cancel failed", [&] { return queue::cancel_job(*queue, a); }},
          {"move", [&] { return queue::move_job(*queue, b, 0); }}});
  // A command that changes nothing has nothing to save.
  EXPECT_TRUE(queue::pause_job(*queue, b));

  // Once the file can be written, the next change is saved whole, with no id used by the failed enqueue.
  fs::remove_all(downloads / "queue.json");
  const auto c = enqueue("c").id;
  EXPECT_EQ(c, 3u);
  jobs.wait_started(c);
  const auto d = enqueue("d").id;
  block();
  checks({{"pause queued", [&] { return queue::pause_job(*queue, d); }},
          {"cancel queued", [&] { return queue::cancel_job(*queue, d); }}});
  fs::remove_all(downloads / "queue.json");
  ASSERT_TRUE(queue::move_job(*queue, d, 0));
  const auto file = saved();
  ASSERT_TRUE(file);
  std::vector<std::pair<std::uint64_t, JobStatus>> stored;
  for (const auto& j : file->jobs) stored.emplace_back(j.id, j.status);
  EXPECT_EQ(
      stored,
      (std::vector<std::pair<std::uint64_t, JobStatus>>{
          {d, JobStatus::Queued}, {a, JobStatus::Failed}, {b, JobStatus::Paused}, {c, JobStatus::Running}}));
  queue::shutdown_queue(*queue);
}

// The start's recovery on a thread of its own, held by the test: commands are answered meanwhile and
// their jobs wait as queued until it ends; a shutdown stops one still running and waits for it.
TEST_F(QueueTest, TheStartsRecoveryRunsBesideTheCommands) {
  for (const bool let_go : {false, true}) {
    SCOPED_TRACE(let_go ? "let go" : "shut down");
    fs::remove_all(downloads);
    {
      const std::lock_guard lock(log_mutex);
      log.clear();
    }
    std::mutex gate_mutex;
    std::condition_variable_any gate;
    bool entered = false;
    bool open = false;
    bool stopped = false;
    auto o = options();
    o.hooks.recover_library = [&](std::span<const fs::path>, std::stop_token stop, const RecoveryWatch&) {
      std::unique_lock lock(gate_mutex);
      entered = true;
      gate.notify_all();
      gate.wait(lock, stop, [&] { return open; });
      stopped = stop.stop_requested();
    };
    queue = queue::load_queue(std::move(o));
    queue::start_queue_in_background(*queue, {library});
    {
      std::unique_lock lock(gate_mutex);
      gate.wait(lock, [&] { return entered; });
    }
    EXPECT_TRUE(queue::recovering(*queue));
    const auto job = enqueue("a").id;
    EXPECT_EQ(saved()->jobs.at(0).status, JobStatus::Queued);
    EXPECT_TRUE(jobs.started().empty());
    // A cancel is answered at once; its staging goes once the recovery has ended, never beside it.
    const auto cancelled = enqueue("b").id;
    ASSERT_TRUE(queue::cancel_job(*queue, cancelled));
    EXPECT_EQ(QueueTest::job(cancelled)->status, JobStatus::Cancelled);
    EXPECT_TRUE(notes().empty());
    if (let_go) {
      {
        const std::lock_guard lock(gate_mutex);
        open = true;
      }
      gate.notify_all();
      EXPECT_TRUE(queue::wait_recovered(*queue));
      EXPECT_EQ(notes(), (std::vector<std::string>{"discard " + std::to_string(cancelled)}));
      jobs.wait_started(job);
      EXPECT_FALSE(stopped);
      jobs.finish(job, nlohmann::json::object());
      wait_settled(job);
    } else {
      queue::shutdown_queue(*queue);
      EXPECT_TRUE(stopped);
      EXPECT_FALSE(queue::wait_recovered(*queue));
      EXPECT_TRUE(jobs.started().empty());
      EXPECT_EQ(saved()->jobs.at(0).status, JobStatus::Queued);
      EXPECT_TRUE(notes().empty());
    }
    EXPECT_FALSE(queue::recovering(*queue));
    queue.reset();
  }
}

// The recovery held at each of its steps: the games it found are told (by slug, each once, a folder
// whose name is no slug left out) until it has passed them, and none once it has ended or been stopped;
// every change goes out as one event.
TEST_F(QueueTest, TheGamesBeingPutBackAreToldUntilTheRecoveryHasPassedThem) {
  using Slugs = std::vector<std::string>;
  for (const bool let_go : {false, true}) {
    SCOPED_TRACE(let_go ? "let go" : "shut down");
    sink->clear();
    std::mutex gate_mutex;
    std::condition_variable_any gate;
    int reached = 0;
    int allowed = 0;
    const auto step = [&](int n, const std::stop_token& stop) {
      std::unique_lock lock(gate_mutex);
      reached = n;
      gate.notify_all();
      gate.wait(lock, stop, [&] { return allowed >= n; });
    };
    const auto wait_reached = [&](int n) {
      std::unique_lock lock(gate_mutex);
      gate.wait(lock, [&] { return reached >= n; });
    };
    const auto allow = [&](int n) {
      const std::lock_guard lock(gate_mutex);
      allowed = n;
      gate.notify_all();
    };
    const auto other = dir / "other";
    auto o = options();
    o.hooks.recover_library = [&](std::span<const fs::path>, std::stop_token stop,
                                  const RecoveryWatch& watch) {
      watch.found({library / "big", library / "small", other / "big", library / "Not a slug"});
      step(1, stop);
      watch.passed(library / "small");
      step(2, stop);
      // "big" of the other library is done; the one of the first is still put back.
      watch.passed(other / "big");
      step(3, stop);
    };
    queue = queue::load_queue(std::move(o));
    queue::start_queue_in_background(*queue, {library, other});
    wait_reached(1);
    EXPECT_EQ(queue::rolling_back(*queue), (Slugs{"big", "small"}));
    allow(1);
    wait_reached(2);
    EXPECT_EQ(queue::rolling_back(*queue), (Slugs{"big"}));
    allow(2);
    wait_reached(3);
    EXPECT_EQ(queue::rolling_back(*queue), (Slugs{"big"}));
    if (let_go) {
      allow(3);
      EXPECT_TRUE(queue::wait_recovered(*queue));
    } else {
      queue::shutdown_queue(*queue);
    }
    EXPECT_EQ(queue::rolling_back(*queue), Slugs{});
    EXPECT_EQ(sink->of<frontend::RollingBackEvent>(),
              (std::vector<frontend::RollingBackEvent>{{{"big", "small"}}, {{"big"}}, {{}}}));
    queue.reset();
  }
}

// Reading what a game has installed (a whole state verified: up to a second for a big game) holds no
// other command; a job that ends meanwhile, which may have changed what is installed, makes the enqueue
// read it again.
TEST_F(QueueTest, AnEnqueueReadsTheInstalledBuildWithoutHoldingTheQueue) {
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool entered = false;
  bool let_go = false;
  int reads = 0;
  auto o = options();
  o.hooks.installed_build_id = [&](const fs::path& game) -> std::string {
    if (game.filename() != "big") return {};
    std::unique_lock lock(gate_mutex);
    const int read = ++reads;
    entered = true;
    gate.notify_all();
    if (read == 1) gate.wait(lock, [&] { return let_go; });
    std::string build = "b";
    build += std::to_string(read);
    return build;
  };
  const auto release = [&] {
    const std::lock_guard lock(gate_mutex);
    let_go = true;
    gate.notify_all();
  };
  open(std::move(o));
  const auto other = enqueue("other").id;
  jobs.wait_started(other);
  auto big = std::async(std::launch::async, [&] {
    return queue::enqueue_job(*queue, JobKind::Install, "big", library, records::GameChannel::Stable);
  });
  {
    std::unique_lock lock(gate_mutex);
    gate.wait(lock, [&] { return entered; });
  }
  auto listed = std::async(std::launch::async, [&] { return queue::list_jobs(*queue).size(); });
  // A guard only: the list waits for nothing the test holds.
  if (listed.wait_for(1min) != std::future_status::ready) {
    ADD_FAILURE() << "the list waited for the installed build to be read";
    release();
  }
  EXPECT_EQ(listed.get(), 1U);
  jobs.finish(other, nlohmann::json::object());
  wait_settled(other);
  release();
  const auto job = big.get();
  ASSERT_TRUE(job) << job.error().display();
  EXPECT_EQ(job->build_id, "b2");
  EXPECT_EQ(reads, 2);
}

TEST_F(QueueTest, ConnectionsAreClampedAndThreadsNamed) {
  auto o = options();
  o.config.connections = 4294967295U;
  write_file(QueueFile{{}, 123456789});
  open(std::move(o));
  const auto first = enqueue("a").id;
  jobs.wait_started(first);
  jobs.finish(first, nlohmann::json::object());
  wait_settled(first);
  queue::set_connections(*queue, 0);
  const auto second = enqueue("b").id;
  jobs.wait_started(second);
  EXPECT_EQ(jobs.connections(), (std::vector<std::uint32_t>{32, 1}));
  EXPECT_EQ(jobs.names().at(0), "download-123456");
  EXPECT_EQ(queue::job_thread_name(7), "download-7");
  EXPECT_TRUE(queue::library_has_jobs(*queue, library.string() + "/"));
  EXPECT_FALSE(queue::library_has_jobs(*queue, dir / "other"));
  queue::shutdown_queue(*queue);
}

}  // namespace
}  // namespace tarvel::download
