#pragma once
// The persistent, ordered list of download jobs and the machinery that runs them: one thread per running
// job ("download-<id>"), "queue.json" saved after every change, "download:state" events, and recovery of
// jobs a stopped launcher left running. The work of a job is handed in (`QueueHooks`), so the queue does
// not depend on the install code that sits above it.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarvel/clock/clock.hpp"
#include "tarvel/download/bandwidth.hpp"
#include "tarvel/download/chunk_source.hpp"
#include "tarvel/download/progress.hpp"
#include "tarvel/download/queue_file.hpp"
#include "tarvel/download/recovery_watch.hpp"
#include "tarvel/errors/core_error.hpp"
#include "tarvel/frontend/activity.hpp"
#include "tarvel/frontend/event_sink.hpp"
#include "tarvel/records/enumerations.hpp"

namespace tarvel::download {

/// What one run of a job works with; every reference outlives the run.
struct JobRun {
  const ChunkSourceSlot& chunk_source;
  BandwidthLimiter& limiter;
  const Job& job;
  const JobConfig& config;
  const JobControl& control;
  ProgressTracker& tracker;
  /// Takes a helper thread the run no longer waits for (a server call still in flight after a stop);
  /// the queue joins it when it is destroyed, so the job's own thread ends at once.
  std::function<void(std::jthread)> park;
  /// Whom the run acts for (an account id, "" for nobody): the job's owner, else whoever was signed in
  /// when it started. None when the queue knows no people.
  std::optional<std::string> person;
};

/// A job is for `person` (an account id, "" for nobody) to see and act on: theirs, or one without an
/// owner. Another person's job waits while they are signed in.
bool job_is_for(const Job& job, std::string_view person);

/// The job's report, or the error it ended with (paused and cancelled included).
using JobResult = std::expected<nlohmann::json, errors::CoreError>;

/// The install side of the queue. All six are called without the queue's lock except where noted.
struct QueueHooks {
  /// The job's work, on the job's own thread.
  std::function<JobResult(const JobRun&)> run_job;
  /// The build id installed in a game folder, "" when none can be read (at enqueue, without the lock).
  std::function<std::string(const std::filesystem::path& game_dir)> installed_build_id;
  /// Settles the swap of a cancelled job's game folder and deletes its staging (under the lock).
  std::function<void(const Job&)> discard_staging;
  /// Marks a cancelled job's staging as to be discarded by whichever start's recovery ends first, when
  /// its discard waits for the one running (under the lock), durably and before the cancel is saved; its
  /// error fails the cancel.
  std::function<std::expected<void, errors::CoreError>(const Job&)> mark_for_discard;
  /// Settles every interrupted swap in the library folders (at start, before the lock is taken), telling
  /// the watch which game folders it puts back and when it has passed each; a stop asked for (the launcher
  /// closing) ends it early, what is left staying for the next start.
  std::function<void(std::span<const std::filesystem::path>, std::stop_token, const RecoveryWatch&)>
      recover_library;
  /// Why the game's files must not change now (it runs, or a launch of it is under way), or none. Asked
  /// under the lock before a job of the game is queued or resumed, so a launch that takes the game first
  /// and then asks `game_busy` either sees the job or is seen by it.
  std::function<std::optional<errors::CoreError>(std::string_view game_slug)> files_in_use;
};

/// How the queue is opened.
struct QueueOptions {
  std::filesystem::path downloads_dir;  ///< holds "queue.json"
  std::shared_ptr<const ChunkSourceSlot> chunk_source;
  std::shared_ptr<frontend::EventSink> events;
  JobConfig config;
  std::uint64_t rate = 0;  ///< bytes per second, 0 = unlimited
  QueueHooks hooks;
  /// Its `active_downloads` counts the job threads between start and final step; none counts nothing.
  std::shared_ptr<frontend::Activity> activity;
  MonotonicNow now = steady_now();
  /// Names a damaged "queue.json" set aside ("queue.json.bad-<ms>").
  std::shared_ptr<const clock::Clock> clock = clock::system_clock();
  /// Who is signed in now (an account id, "" for nobody); may block, and is never called under the
  /// queue's lock. When set, a new job is its asker's and starts only while they are signed in. Unset,
  /// jobs have no owner.
  std::function<std::string()> person;
};

class DownloadQueue;

namespace queue {

/// Reads "<downloads_dir>/queue.json" (missing or invalid: an empty queue; an invalid one is first moved
/// to "queue.json.bad-<ms>" and one line on the error stream says so); running jobs become queued
/// without an event or a save; the next id is the greatest of the stored one, the highest id + 1 and 1.
std::shared_ptr<DownloadQueue> load_queue(QueueOptions options);
/// Recovers every library folder's interrupted swap (without the lock), then schedules. No job starts
/// before: until then changes are made and saved, and their jobs wait as queued.
void start_queue(DownloadQueue& queue, std::span<const std::filesystem::path> libraries);
/// `start_queue` on a thread of the queue's own ("queue-recovery"), so a long roll-back holds no caller;
/// `shutdown_queue` stops it between two files and waits for it.
void start_queue_in_background(DownloadQueue& queue, std::vector<std::filesystem::path> libraries);
/// Waits until the start's recovery has ended: true once it is done, false when the shutdown stopped it
/// (or stops it meanwhile). A queue never started waits for its start.
bool wait_recovered(DownloadQueue& queue);
/// The start's recovery is still running (or has not begun).
bool recovering(DownloadQueue& queue);
/// The slugs (sorted, each once) of the games whose interrupted swap the start's recovery has found and
/// not yet passed; empty once it has ended or stopped. Every change of it is sent as "download:rolling-back".
std::vector<std::string> rolling_back(DownloadQueue& queue);
/// A new queued job at the end of the list. library "not a game slug: ..." (before anything else),
/// unsupported-platform, already-queued, the `files_in_use` hook's refusal. The answer says queued even when
/// the job has just started. Every change below that cannot be saved answers io "downloads can't be saved:
/// ..." and is not made: the list stays as it was (no id used, no event, no job started, no staging
/// discarded).
std::expected<Job, errors::CoreError> enqueue_job(DownloadQueue& queue, JobKind kind,
                                                  std::string_view game_slug,
                                                  const std::filesystem::path& library,
                                                  records::GameChannel channel);
/// A queued job becomes paused; a running one is asked to pause. job-not-found.
std::expected<void, errors::CoreError> pause_job(DownloadQueue& queue, std::uint64_t id);
/// A paused or failed job becomes queued with its error cleared. job-not-found, already-queued.
std::expected<void, errors::CoreError> resume_job(DownloadQueue& queue, std::uint64_t id);
/// A queued, paused or failed job becomes cancelled (staging discarded; while the start's recovery runs,
/// once it has ended, and not at all when the shutdown cuts it short); a running one is asked to cancel.
/// job-not-found.
std::expected<void, errors::CoreError> cancel_job(DownloadQueue& queue, std::uint64_t id);
/// Moves a job to min(position, jobs left); saves, sends nothing. job-not-found.
std::expected<void, errors::CoreError> move_job(DownloadQueue& queue, std::uint64_t id, std::size_t position);
/// Copies in queue order; a running job's copy carries its tracker's live progress and build id.
std::vector<Job> list_jobs(DownloadQueue& queue);
/// The person signed in may have changed (a sign-in, a sign-out): asks `QueueOptions::person` again. A
/// running job that is not for them is stopped and waits, queued, for its own; a job that was waiting
/// for a sign-in may start. Nothing without the `person` option.
void person_changed(DownloadQueue& queue);
/// `person` is signing out: their running jobs stop and wait, queued, before their sign-in's requests are
/// cut off, so whatever their run meets after (a cancelled request, a refusal) fails nothing.
void person_leaving(DownloadQueue& queue, std::string_view person);
/// Connections of jobs started from now on: 0 gives 1, above 32 gives 32.
void set_connections(DownloadQueue& queue, std::size_t count);
/// A queued, running or paused job is the game's.
bool game_busy(DownloadQueue& queue, std::string_view game_slug);
/// A queued, running or paused job names this library (compared component by component).
bool library_has_jobs(DownloadQueue& queue, const std::filesystem::path& library);
/// Stops scheduling and the start's recovery, asks every running job to pause and waits for their
/// threads; each goes back to queued without an event unless the user paused or cancelled it. Later
/// operations start no thread.
void shutdown_queue(DownloadQueue& queue);

/// 1 for 0, at most 32.
std::uint32_t clamp_connections(std::uint64_t count);
/// "download-<id>" cut to the 15 bytes a thread name may have.
std::string job_thread_name(std::uint64_t id);

}  // namespace queue

/// One per process; shared by the plugin's commands. Every operation takes the one state mutex for its
/// whole work (sends its events and saves under it); a job's thread takes it only for its final step.
/// Job threads hold no share of the queue: the destructor shuts it down and joins every thread it started.
class DownloadQueue {
 public:
  explicit DownloadQueue(QueueOptions options);
  ~DownloadQueue();
  DownloadQueue(const DownloadQueue&) = delete;
  DownloadQueue& operator=(const DownloadQueue&) = delete;

  BandwidthLimiter& limiter() { return limiter_; }
  const std::filesystem::path& queue_file() const { return queue_file_; }

 private:
  struct RunningJob {
    std::shared_ptr<JobControl> control;
    std::shared_ptr<ProgressTracker> tracker;
    std::jthread thread;
    bool pause_requested = false;
    std::optional<std::string> person;  // whom the run acts for
    std::uint64_t person_epoch = 0;     // the queue's `person_epoch_` at the run's start
    bool yielded = false;               // stopped because another person signed in
  };

  friend void queue::start_queue(DownloadQueue&, std::span<const std::filesystem::path>);
  friend void queue::start_queue_in_background(DownloadQueue&, std::vector<std::filesystem::path>);
  friend bool queue::wait_recovered(DownloadQueue&);
  friend bool queue::recovering(DownloadQueue&);
  friend std::vector<std::string> queue::rolling_back(DownloadQueue&);
  friend std::expected<Job, errors::CoreError> queue::enqueue_job(DownloadQueue&, JobKind, std::string_view,
                                                                  const std::filesystem::path&,
                                                                  records::GameChannel);
  friend std::expected<void, errors::CoreError> queue::pause_job(DownloadQueue&, std::uint64_t);
  friend std::expected<void, errors::CoreError> queue::resume_job(DownloadQueue&, std::uint64_t);
  friend std::expected<void, errors::CoreError> queue::cancel_job(DownloadQueue&, std::uint64_t);
  friend std::expected<void, errors::CoreError> queue::move_job(DownloadQueue&, std::uint64_t, std::size_t);
  friend std::vector<Job> queue::list_jobs(DownloadQueue&);
  friend void queue::set_connections(DownloadQueue&, std::size_t);
  friend void queue::person_changed(DownloadQueue&);
  friend void queue::person_leaving(DownloadQueue&, std::string_view);
  friend bool queue::game_busy(DownloadQueue&, std::string_view);
  friend bool queue::library_has_jobs(DownloadQueue&, const std::filesystem::path&);
  friend void queue::shutdown_queue(DownloadQueue&);

  Job* find_locked(std::uint64_t id);
  /// An unfinished job of the game other than `except_id`, counting only those for `person` when given.
  bool game_busy_locked(std::string_view slug, std::uint64_t except_id,
                        std::optional<std::string_view> person) const;
  /// The first unfinished job of the game, whoever's it is.
  const Job* unfinished_of_game_locked(std::string_view slug) const;
  /// A job of the game is running (or ending).
  bool game_running_locked(std::string_view slug) const;
  /// Another unfinished job works in the same game folder, so its staging is theirs too.
  bool staging_shared_locked(const Job& job) const;
  /// Discards a cancelled job's staging unless another job still works from it.
  void discard_staging_locked(const Job& job);
  /// A queued job may start now: it is for the person signed in, and not waiting for the next sign-in.
  bool may_start_locked(const Job& job) const;
  /// Takes `person` as the one signed in: runs for someone else stop and wait, and waits end.
  void set_person_locked(std::string person);
  std::optional<errors::CoreError> files_in_use_locked(std::string_view slug) const;
  void emit_job_state(const Job& job);
  /// The write's failure as an io error ("downloads can't be saved: ..."); the list in memory stands.
  std::expected<void, errors::CoreError> save_queue();
  void prune();
  /// Starts queued jobs (none before the start's recovery has ended) and saves, unless stopping (then
  /// nothing is saved); the save's outcome.
  std::expected<void, errors::CoreError> schedule_jobs();
  /// Saves a change a command made; when the write fails, the list and next id go back to `before` and
  /// `next_before`, and the error is the answer.
  std::expected<void, errors::CoreError> save_or_undo(std::vector<Job> before, std::uint64_t next_before);
  /// Saves, then schedules; a failed save is left for the next one (a job's end, which nobody answers).
  void save_and_schedule();
  void run_job(Job job, JobConfig config, std::shared_ptr<JobControl> control,
               std::shared_ptr<ProgressTracker> tracker, std::optional<std::string> person);
  void job_final_step(const Job& job, std::shared_ptr<ProgressTracker> tracker, JobResult result);
  void recover_and_schedule(std::span<const std::filesystem::path> libraries, std::stop_token stop);
  std::vector<std::string> rolling_back_locked() const;
  /// Replaces the game folders being put back; sends the slugs when they change.
  void set_rolling_back_locked(std::vector<std::filesystem::path> game_dirs);

  std::filesystem::path queue_file_;
  std::shared_ptr<const ChunkSourceSlot> chunk_source_;
  std::shared_ptr<frontend::EventSink> events_;
  QueueHooks hooks_;
  std::shared_ptr<frontend::Activity> activity_;
  std::function<std::string()> person_hook_;
  std::mutex person_order_;  // keeps the person's updates in the order they were asked, before mutex_
  MonotonicNow now_;
  BandwidthLimiter limiter_;

  std::mutex mutex_;
  JobConfig config_;                             // guarded by mutex_
  std::vector<Job> jobs_;                        // guarded by mutex_
  std::uint64_t next_id_ = 1;                    // guarded by mutex_
  std::map<std::uint64_t, RunningJob> running_;  // guarded by mutex_
  bool stopping_ = false;                        // guarded by mutex_
  std::vector<std::jthread> finished_;           // guarded by mutex_: threads past their final step
  std::uint64_t jobs_ended_ = 0;                 // guarded by mutex_: final steps run so far
  std::vector<std::jthread> parked_;             // guarded by mutex_: helper threads, joined at destruction
  bool recovered_ = false;                       // guarded by mutex_: the start's recovery has ended
  bool recovery_stopped_ = false;                // guarded by mutex_: ... cut short by the shutdown
  std::condition_variable recovery_ended_;       // with mutex_
  std::vector<Job> discard_after_recovery_;      // guarded by mutex_: cancelled while the recovery ran
  std::jthread recovery_;                        // guarded by mutex_: the start's recovery in background
  std::vector<std::filesystem::path> rolling_back_;  // guarded by mutex_: found, not yet passed
  std::string person_;                               // guarded by mutex_: signed in, as last asked
  std::uint64_t person_epoch_ = 0;                   // guarded by mutex_: counts the changes of person_
  // guarded by mutex_: jobs whose run found its person not signed in, waiting for the next change
  std::set<std::uint64_t> awaiting_sign_in_;
};

}  // namespace tarvel::download
