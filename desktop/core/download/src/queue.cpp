#include "tarvel/download/queue.hpp"

#include <malloc.h>

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <system_error>

#include "tarvel/contracts/encoding.hpp"
#include "tarvel/errors/io_error.hpp"
#include "tarvel/folders/atomic_file.hpp"
#include "tarvel/folders/read_file.hpp"

namespace tarvel::download {
namespace {

namespace fs = std::filesystem;
using errors::CoreError;

bool is_unfinished(JobStatus status) {
  return status == JobStatus::Queued || status == JobStatus::Running || status == JobStatus::Paused;
}

bool is_finished(JobStatus status) {
  return !is_unfinished(status);
}

frontend::DownloadState state_of(JobStatus status) {
  switch (status) {
    case JobStatus::Queued:
      return frontend::DownloadState::Queued;
    case JobStatus::Running:
      return frontend::DownloadState::Downloading;
    case JobStatus::Paused:
      return frontend::DownloadState::Paused;
    case JobStatus::Done:
      return frontend::DownloadState::Done;
    case JobStatus::Failed:
      return frontend::DownloadState::Failed;
    case JobStatus::Cancelled:
      return frontend::DownloadState::Cancelled;
  }
  return frontend::DownloadState::Queued;
}

// "/" and "\" both separate; empty components (doubled or trailing separators) do not count.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  std::string current;
  for (const char c : path.native()) {
    if (c == '/' || c == '\\') {
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

// A list that does not read is kept for whoever wants its jobs back, and said once on the error stream
// (the launcher keeps no log file of its own); the queue then starts empty.
void keep_damaged(const fs::path& file, std::int64_t now_ms) {
  const auto kept = folders::set_aside(file, now_ms);
  const std::string line = kept ? "tarvel: the download queue could not be read; it was kept as " +
                                      kept->string() + " and the queue starts empty\n"
                                : "tarvel: the download queue could not be read nor kept aside (" +
                                      kept.error().message() + "); the queue starts empty\n";
  std::fputs(line.c_str(), stderr);
}

void join_all(std::vector<std::jthread>& threads) {
  for (auto& thread : threads) {
    if (thread.joinable()) thread.join();
  }
  threads.clear();
}

// Joins the threads it was handed when it goes out of scope, after the caller's lock is released.
struct Joiner {
  std::vector<std::jthread> threads;
  ~Joiner() { join_all(threads); }
};

}  // namespace

bool job_is_for(const Job& job, std::string_view person) {
  return !job.owner || *job.owner == person;
}

namespace queue {

std::uint32_t clamp_connections(std::uint64_t count) {
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(count, 1, 32));
}

std::string job_thread_name(std::uint64_t id) {
  return ("download-" + std::to_string(id)).substr(0, 15);
}

}  // namespace queue

DownloadQueue::DownloadQueue(QueueOptions options)
    : queue_file_(options.downloads_dir / "queue.json"),
      chunk_source_(options.chunk_source ? std::move(options.chunk_source)
                                         : std::make_shared<const ChunkSourceSlot>()),
      events_(std::move(options.events)),
      hooks_(std::move(options.hooks)),
      activity_(std::move(options.activity)),
      person_hook_(std::move(options.person)),
      now_(std::move(options.now)),
      limiter_(options.rate, now_),
      config_(std::move(options.config)) {
  config_.connections = queue::clamp_connections(config_.connections);
  std::optional<QueueFile> file;
  // A file that can't be read (a FIFO or a device in its place included) counts as none; the next save
  // replaces it.
  if (const auto text = folders::read_file(queue_file_)) {
    file = read_queue_text(*text);
    if (!file) keep_damaged(queue_file_, options.clock->now_ms());
  }
  std::uint64_t stored_next = 0;
  if (file) {
    jobs_ = std::move(file->jobs);
    stored_next = file->next_id;
  }
  std::uint64_t next = std::max<std::uint64_t>(stored_next, 1);
  for (auto& job : jobs_) {
    if (job.status == JobStatus::Running) job.status = JobStatus::Queued;
    if (job.error) JobError::reword(*job.error);
    if (job.id != UINT64_MAX) next = std::max(next, job.id + 1);
  }
  next_id_ = next;
}

DownloadQueue::~DownloadQueue() {
  queue::shutdown_queue(*this);
  std::vector<std::jthread> rest;
  {
    const std::lock_guard lock(mutex_);
    rest = std::move(parked_);
    for (auto& thread : finished_) rest.push_back(std::move(thread));
    finished_.clear();
  }
  join_all(rest);
}

Job* DownloadQueue::find_locked(std::uint64_t id) {
  const auto it = std::find_if(jobs_.begin(), jobs_.end(), [id](const Job& job) { return job.id == id; });
  return it == jobs_.end() ? nullptr : &*it;
}

std::optional<CoreError> DownloadQueue::files_in_use_locked(std::string_view slug) const {
  return hooks_.files_in_use ? hooks_.files_in_use(slug) : std::nullopt;
}

bool DownloadQueue::game_busy_locked(std::string_view slug, std::uint64_t except_id,
                                     std::optional<std::string_view> person) const {
  return std::any_of(jobs_.begin(), jobs_.end(), [&](const Job& job) {
    return job.id != except_id && job.game_slug == slug && is_unfinished(job.status) &&
           (!person || job_is_for(job, *person));
  });
}

const Job* DownloadQueue::unfinished_of_game_locked(std::string_view slug) const {
  const auto it = std::find_if(jobs_.begin(), jobs_.end(), [&](const Job& job) {
    return job.game_slug == slug && is_unfinished(job.status);
  });
  return it == jobs_.end() ? nullptr : &*it;
}

bool DownloadQueue::game_running_locked(std::string_view slug) const {
  return std::any_of(running_.begin(), running_.end(), [&](const auto& entry) {
    const auto it =
        std::find_if(jobs_.begin(), jobs_.end(), [&](const Job& job) { return job.id == entry.first; });
    return it != jobs_.end() && it->game_slug == slug;
  });
}

bool DownloadQueue::staging_shared_locked(const Job& job) const {
  const auto folder = components(job.library);
  return std::any_of(jobs_.begin(), jobs_.end(), [&](const Job& other) {
    return other.id != job.id && other.game_slug == job.game_slug && is_unfinished(other.status) &&
           components(other.library) == folder;
  });
}

void DownloadQueue::discard_staging_locked(const Job& job) {
  if (hooks_.discard_staging && !staging_shared_locked(job)) hooks_.discard_staging(job);
}

bool DownloadQueue::may_start_locked(const Job& job) const {
  if (!person_hook_) return true;
  return job_is_for(job, person_) && !awaiting_sign_in_.contains(job.id);
}

void DownloadQueue::set_person_locked(std::string person) {
  person_ = std::move(person);
  ++person_epoch_;
  awaiting_sign_in_.clear();
  // Its run would ask for the next links with its own person's sign-in, which is gone or not in use: it
  // stops where it is and waits, queued, to go on from there.
  for (auto& [id, entry] : running_) {
    if (entry.person && *entry.person != person_ && entry.control->request_pause()) entry.yielded = true;
  }
}

void DownloadQueue::emit_job_state(const Job& job) {
  if (!events_) return;
  frontend::DownloadStateEvent event;
  event.game_slug = job.game_slug;
  event.build_id = job.build_id;
  event.state = state_of(job.status);
  if (job.error) event.error = job.error->message;
  events_->emit(std::move(event));
}

std::expected<void, CoreError> DownloadQueue::save_queue() {
  // The atomic writer makes the folder, private like the rest of the data folder. A failed write leaves the
  // list in memory authoritative; the next save writes it whole again.
  if (auto written = folders::write_file_atomic(queue_file_, queue_text(QueueFile{jobs_, next_id_}));
      !written)
    return std::unexpected(
        CoreError::io("downloads can't be saved: " + errors::io_error_text(written.error())));
  return {};
}

std::expected<void, CoreError> DownloadQueue::save_or_undo(std::vector<Job> before,
                                                           std::uint64_t next_before) {
  auto saved = save_queue();
  if (!saved) {
    jobs_ = std::move(before);
    next_id_ = next_before;
  }
  return saved;
}

void DownloadQueue::save_and_schedule() {
  (void)save_queue();
  (void)schedule_jobs();
}

void DownloadQueue::prune() {
  const auto finished = static_cast<std::size_t>(
      std::count_if(jobs_.begin(), jobs_.end(), [](const Job& job) { return is_finished(job.status); }));
  if (finished <= 20) return;
  std::size_t drop = finished - 20;
  std::erase_if(jobs_, [&drop](const Job& job) {
    if (drop == 0 || !is_finished(job.status)) return false;
    --drop;
    return true;
  });
}

std::expected<void, CoreError> DownloadQueue::schedule_jobs() {
  if (stopping_ || !recovered_) return {};
  while (running_.size() < config_.max_running_jobs) {
    // Two jobs of one game (two people's) share its folder: one runs at a time.
    const auto it = std::find_if(jobs_.begin(), jobs_.end(), [this](const Job& job) {
      return job.status == JobStatus::Queued && may_start_locked(job) && !game_running_locked(job.game_slug);
    });
    if (it == jobs_.end()) break;
    Job& job = *it;
    job.status = JobStatus::Running;
    job.error.reset();
    auto control = std::make_shared<JobControl>();
    auto tracker = std::make_shared<ProgressTracker>(events_, job.game_slug, job.build_id, now_);
    JobConfig config = config_;
    config_.crash_after.reset();
    if (activity_) activity_->active_downloads.fetch_add(1);
    RunningJob& entry = running_[job.id];
    entry.control = control;
    entry.tracker = tracker;
    if (person_hook_) entry.person = job.owner.value_or(person_);
    entry.person_epoch = person_epoch_;
    try {
      entry.thread = std::jthread(
          [this, copy = job, config = std::move(config), control, tracker, person = entry.person]() mutable {
            const auto name = queue::job_thread_name(copy.id);
            ::pthread_setname_np(::pthread_self(), name.c_str());
            run_job(std::move(copy), std::move(config), std::move(control), std::move(tracker),
                    std::move(person));
          });
    } catch (const std::system_error& error) {
      // No thread could be made (out of threads or memory): the job fails instead of hanging as running.
      running_.erase(job.id);
      if (activity_) activity_->active_downloads.fetch_sub(1);
      job.status = JobStatus::Failed;
      job.error = JobError::from_error(CoreError::io(error.code()));
      std::fputs(("tarvel: no thread for download job " + std::to_string(job.id) + ": " + error.what() + "\n")
                     .c_str(),
                 stderr);
      emit_job_state(job);
    }
  }
  return save_queue();
}

void DownloadQueue::run_job(Job job, JobConfig config, std::shared_ptr<JobControl> control,
                            std::shared_ptr<ProgressTracker> tracker, std::optional<std::string> person) {
  JobResult result = std::unexpected(CoreError::io("no job runner"));
  try {
    const JobRun run{*chunk_source_,
                     limiter_,
                     job,
                     config,
                     *control,
                     *tracker,
                     [this](std::jthread helper) {
                       const std::lock_guard lock(mutex_);
                       parked_.push_back(std::move(helper));
                     },
                     std::move(person)};
    if (hooks_.run_job) result = hooks_.run_job(run);
  } catch (const std::exception& error) {
    result = std::unexpected(CoreError::io(error.what()));
  } catch (...) {
    result = std::unexpected(CoreError::io("the job stopped unexpectedly"));
  }
  // A big build's job frees hundreds of megabytes in small blocks; the allocator keeps them unless asked.
  ::malloc_trim(0);
  job_final_step(job, std::move(tracker), std::move(result));
}

void DownloadQueue::job_final_step(const Job& job, std::shared_ptr<ProgressTracker> tracker,
                                   JobResult result) {
  const std::lock_guard lock(mutex_);
  // Whatever the end below, the job no longer counts as running.
  struct Lower {
    frontend::Activity* activity;
    ~Lower() {
      if (activity) activity->active_downloads.fetch_sub(1);
    }
  } lower{activity_.get()};
  bool pause_requested = false;
  bool yielded = false;
  std::optional<std::uint64_t> person_epoch;
  if (const auto it = running_.find(job.id); it != running_.end()) {
    pause_requested = it->second.pause_requested;
    yielded = it->second.yielded;
    if (it->second.person) person_epoch = it->second.person_epoch;
    // This thread cannot join itself; a command thread or the shutdown joins it after it has returned.
    if (it->second.thread.joinable()) finished_.push_back(std::move(it->second.thread));
    running_.erase(it);
  }
  ++jobs_ended_;
  const bool requeue = (stopping_ || yielded) && !pause_requested;
  Job* stored = find_locked(job.id);
  if (!stored) return;
  stored->progress = tracker->current();
  stored->build_id = tracker->build_id();
  if (result) {
    stored->report = std::move(*result);
    stored->status = JobStatus::Done;
  } else if (yielded && !pause_requested && result.error().kind() != errors::CoreErrorKind::Cancelled) {
    // Stopped for its person's leaving: what the run met after (a request cut off with their sign-in, a
    // refusal) is not its end.
    stored->status = JobStatus::Queued;
  } else if (result.error().kind() == errors::CoreErrorKind::Paused) {
    stored->status = requeue ? JobStatus::Queued : JobStatus::Paused;
  } else if (result.error().kind() == errors::CoreErrorKind::Cancelled) {
    stored->status = JobStatus::Cancelled;
  } else if (result.error().kind() == errors::CoreErrorKind::NotSignedIn && person_epoch) {
    // Its person is not signed in (any more): the job waits for them, never fails for it. Unless someone
    // signed in during the run, it waits for the next sign-in, so a sign-in the store refuses is not
    // asked again and again.
    stored->status = pause_requested ? JobStatus::Paused : JobStatus::Queued;
    if (*person_epoch == person_epoch_) awaiting_sign_in_.insert(job.id);
  } else {
    stored->error = JobError::from_error(result.error());
    stored->status = JobStatus::Failed;
    // The player is told a sentence; what exactly failed goes to the error stream.
    const std::string line = "tarvel: download job " + std::to_string(job.id) + " (" + job.game_slug +
                             ") failed: " + result.error().display() + "\n";
    std::fputs(line.c_str(), stderr);
  }
  if (stored->status == JobStatus::Cancelled) {
    discard_staging_locked(*stored);
    emit_job_state(*stored);
  } else if (!(stored->status == JobStatus::Queued && requeue)) {
    emit_job_state(*stored);
  }
  prune();
  // Nobody waits for this answer: the list in memory stays right and the next save writes it whole.
  save_and_schedule();
}

std::vector<std::string> DownloadQueue::rolling_back_locked() const {
  std::vector<std::string> slugs;
  for (const auto& dir : rolling_back_) {
    // Only a slug names a game the page knows; another folder's name means nothing to it.
    auto name = dir.filename().string();
    if (contracts::encoding::is_slug(name)) slugs.push_back(std::move(name));
  }
  std::sort(slugs.begin(), slugs.end());
  slugs.erase(std::unique(slugs.begin(), slugs.end()), slugs.end());
  return slugs;
}

void DownloadQueue::set_rolling_back_locked(std::vector<fs::path> game_dirs) {
  const auto before = rolling_back_locked();
  rolling_back_ = std::move(game_dirs);
  auto now = rolling_back_locked();
  if (events_ && now != before) events_->emit(frontend::RollingBackEvent{std::move(now)});
}

void DownloadQueue::recover_and_schedule(std::span<const fs::path> libraries, std::stop_token stop) {
  // What a killed launcher was writing here (the queue, the library list) never became a file.
  folders::remove_ended_temporaries(queue_file_.parent_path());
  if (hooks_.recover_library) {
    RecoveryWatch watch;
    watch.found = [this](std::vector<fs::path> game_dirs) {
      const std::lock_guard lock(mutex_);
      set_rolling_back_locked(std::move(game_dirs));
    };
    watch.passed = [this](const fs::path& game_dir) {
      const std::lock_guard lock(mutex_);
      auto rest = rolling_back_;
      std::erase(rest, game_dir);
      set_rolling_back_locked(std::move(rest));
    };
    hooks_.recover_library(libraries, stop, watch);
  }
  // Who is signed in, asked before the first job starts.
  std::unique_lock order(person_order_, std::defer_lock);
  std::optional<std::string> person;
  if (person_hook_) {
    order.lock();
    person = person_hook_();
  }
  for (;;) {
    std::vector<Job> cancelled;
    {
      const std::lock_guard lock(mutex_);
      if (person) {
        set_person_locked(std::move(*person));
        person.reset();
        order.unlock();
      }
      if (stop.stop_requested() || discard_after_recovery_.empty()) {
        recovery_stopped_ = stop.stop_requested();
        recovered_ = !recovery_stopped_;
        // Stopped or done, nothing is put back any more.
        set_rolling_back_locked({});
        recovery_ended_.notify_all();
        (void)schedule_jobs();  // the changes made meanwhile were saved as they were made
        return;
      }
      cancelled.swap(discard_after_recovery_);
    }
    // Outside the lock, and before any job starts: a job of the same game, queued again meanwhile,
    // starts from an empty staging as the cancel promised.
    for (const auto& job : cancelled) {
      if (hooks_.discard_staging) hooks_.discard_staging(job);
    }
  }
}

namespace queue {

std::shared_ptr<DownloadQueue> load_queue(QueueOptions options) {
  return std::make_shared<DownloadQueue>(std::move(options));
}

void start_queue(DownloadQueue& queue, std::span<const fs::path> libraries) {
  queue.recover_and_schedule(libraries, std::stop_token());
}

void start_queue_in_background(DownloadQueue& queue, std::vector<fs::path> libraries) {
  std::jthread thread;
  try {
    thread = std::jthread([&queue, libraries](std::stop_token stop) {
      ::pthread_setname_np(::pthread_self(), "queue-recovery");
      queue.recover_and_schedule(libraries, std::move(stop));
    });
  } catch (const std::system_error&) {
    // No thread could be made: the start is made here, as it was before it had a thread.
    start_queue(queue, libraries);
    return;
  }
  const std::lock_guard lock(queue.mutex_);
  // A shutdown that came first has taken no thread yet: this one is stopped and joined with the queue.
  if (queue.stopping_) thread.request_stop();
  queue.recovery_ = std::move(thread);
}

bool wait_recovered(DownloadQueue& queue) {
  std::unique_lock lock(queue.mutex_);
  queue.recovery_ended_.wait(lock,
                             [&] { return queue.recovered_ || queue.recovery_stopped_ || queue.stopping_; });
  return queue.recovered_;
}

bool recovering(DownloadQueue& queue) {
  const std::lock_guard lock(queue.mutex_);
  return !queue.recovered_ && !queue.recovery_stopped_;
}

std::vector<std::string> rolling_back(DownloadQueue& queue) {
  const std::lock_guard lock(queue.mutex_);
  return queue.rolling_back_locked();
}

std::expected<Job, CoreError> enqueue_job(DownloadQueue& queue, JobKind kind, std::string_view game_slug,
                                          const fs::path& library, records::GameChannel channel) {
  if (!contracts::encoding::is_slug(game_slug)) {
    return std::unexpected(CoreError::library("not a game slug: " + std::string(game_slug)));
  }
  const fs::path game_dir = library / std::string(game_slug);
  // The job is its asker's. Asked before the lock, and a change since the queue last asked is taken now.
  std::unique_lock order(queue.person_order_, std::defer_lock);
  std::optional<std::string> asker;
  if (queue.person_hook_) {
    order.lock();
    asker = queue.person_hook_();
  }
  Joiner ended;
  std::unique_lock lock(queue.mutex_);
  if (asker && *asker != queue.person_) queue.set_person_locked(*asker);
  if (order.owns_lock()) order.unlock();
  ended.threads = std::move(queue.finished_);
  queue.finished_.clear();
  std::string build_id;
  // Read without the lock: verifying a big game's state takes up to a second, and every command and the
  // close would wait for it. Only a job's end changes what is installed; after one, it is read again.
  std::optional<std::uint64_t> read_after;  // the jobs ended when `build_id` was read
  for (;;) {
    if (!queue.config_.platform) return std::unexpected(CoreError::unsupported_platform());
    // Only the asker's own jobs (and those of nobody) keep them from queueing: another person's job
    // of the game is none of theirs, and waits for its person.
    if (queue.game_busy_locked(game_slug, 0, asker)) return std::unexpected(CoreError::already_queued());
    if (auto in_use = queue.files_in_use_locked(game_slug)) return std::unexpected(std::move(*in_use));
    if (!queue.hooks_.installed_build_id || read_after == queue.jobs_ended_) break;
    read_after = queue.jobs_ended_;
    lock.unlock();
    build_id = queue.hooks_.installed_build_id(game_dir);
    lock.lock();
  }
  Job job;
  job.kind = kind;
  job.game_slug = std::string(game_slug);
  job.library = library;
  // A game has one folder: while another person's job of it is unfinished, this one goes where that
  // one's does, and the staging it left serves both.
  if (const Job* other = queue.unfinished_of_game_locked(game_slug)) job.library = other->library;
  job.channel = channel;
  job.platform = *queue.config_.platform;
  job.status = JobStatus::Queued;
  job.build_id = std::move(build_id);
  if (asker && !asker->empty()) job.owner = std::move(*asker);
  auto before = queue.jobs_;
  const auto next_before = queue.next_id_;
  job.id = queue.next_id_++;
  queue.jobs_.push_back(job);
  if (auto saved = queue.save_or_undo(std::move(before), next_before); !saved)
    return std::unexpected(std::move(saved.error()));
  queue.emit_job_state(job);
  // The job is on disk as queued; a scheduler's save that fails loses nothing a restart needs.
  (void)queue.schedule_jobs();
  return job;
}

std::expected<void, CoreError> pause_job(DownloadQueue& queue, std::uint64_t id) {
  const std::lock_guard lock(queue.mutex_);
  Job* job = queue.find_locked(id);
  if (!job) return std::unexpected(CoreError::job_not_found());
  if (job->status == JobStatus::Queued) {
    auto before = queue.jobs_;
    job->status = JobStatus::Paused;
    if (auto saved = queue.save_or_undo(std::move(before), queue.next_id_); !saved) return saved;
    queue.emit_job_state(*job);
  } else if (job->status == JobStatus::Running) {
    if (const auto it = queue.running_.find(id); it != queue.running_.end()) {
      it->second.pause_requested = true;
      it->second.control->request_pause();
    }
  }
  return {};
}

std::expected<void, CoreError> resume_job(DownloadQueue& queue, std::uint64_t id) {
  Joiner ended;
  const std::lock_guard lock(queue.mutex_);
  ended.threads = std::move(queue.finished_);
  queue.finished_.clear();
  Job* job = queue.find_locked(id);
  if (!job) return std::unexpected(CoreError::job_not_found());
  if (queue.game_busy_locked(
          job->game_slug, id,
          queue.person_hook_ ? std::optional<std::string_view>(queue.person_) : std::nullopt))
    return std::unexpected(CoreError::already_queued());
  if (job->status == JobStatus::Paused || job->status == JobStatus::Failed) {
    if (auto in_use = queue.files_in_use_locked(job->game_slug)) return std::unexpected(std::move(*in_use));
    auto before = queue.jobs_;
    job->status = JobStatus::Queued;
    job->error.reset();
    if (auto saved = queue.save_or_undo(std::move(before), queue.next_id_); !saved) return saved;
    // Asked by its person, who is signed in: a refusal the run met before is no reason to wait for the
    // next sign-in.
    queue.awaiting_sign_in_.erase(id);
    queue.emit_job_state(*job);
    (void)queue.schedule_jobs();
  }
  return {};
}

std::expected<void, CoreError> cancel_job(DownloadQueue& queue, std::uint64_t id) {
  const std::lock_guard lock(queue.mutex_);
  Job* job = queue.find_locked(id);
  if (!job) return std::unexpected(CoreError::job_not_found());
  switch (job->status) {
    case JobStatus::Queued:
    case JobStatus::Paused:
    case JobStatus::Failed: {
      auto before = queue.jobs_;
      job->status = JobStatus::Cancelled;
      // The prune may drop the job itself.
      const Job cancelled = *job;
      queue.prune();
      // While the start's recovery runs, a game's folder is locked by it or still waits for its roll-back:
      // the discard would leave the staging or roll the game back under this lock. It waits for the end,
      // or for the next start's when a close stops this one first: the mark that tells that start is on
      // the disk before the cancel is, so no kill or power cut leaves a saved cancel without it.
      // Another person's job of the game goes on from the same staging: it stays for them.
      const bool shared = queue.staging_shared_locked(cancelled);
      if (!shared && !queue.recovered_ && queue.hooks_.mark_for_discard) {
        if (auto marked = queue.hooks_.mark_for_discard(cancelled); !marked) {
          queue.jobs_ = std::move(before);
          return marked;
        }
      }
      // Saved before the staging goes: a cancel that can't be written leaves the job as it was, whole.
      if (auto saved = queue.save_or_undo(std::move(before), queue.next_id_); !saved) return saved;
      if (!shared && !queue.recovered_) {
        queue.discard_after_recovery_.push_back(cancelled);
      } else if (!shared && queue.hooks_.discard_staging) {
        queue.hooks_.discard_staging(cancelled);
      }
      queue.emit_job_state(cancelled);
      (void)queue.schedule_jobs();
      break;
    }
    case JobStatus::Running:
      if (const auto it = queue.running_.find(id); it != queue.running_.end()) {
        it->second.control->request_cancel();
      }
      break;
    case JobStatus::Done:
    case JobStatus::Cancelled:
      break;
  }
  return {};
}

std::expected<void, CoreError> move_job(DownloadQueue& queue, std::uint64_t id, std::size_t position) {
  const std::lock_guard lock(queue.mutex_);
  const auto it =
      std::find_if(queue.jobs_.begin(), queue.jobs_.end(), [id](const Job& job) { return job.id == id; });
  if (it == queue.jobs_.end()) return std::unexpected(CoreError::job_not_found());
  auto before = queue.jobs_;
  Job job = std::move(*it);
  queue.jobs_.erase(it);
  const auto at = std::min(position, queue.jobs_.size());
  queue.jobs_.insert(queue.jobs_.begin() + static_cast<std::ptrdiff_t>(at), std::move(job));
  return queue.save_or_undo(std::move(before), queue.next_id_);
}

std::vector<Job> list_jobs(DownloadQueue& queue) {
  const std::lock_guard lock(queue.mutex_);
  std::vector<Job> out = queue.jobs_;
  for (auto& job : out) {
    if (const auto it = queue.running_.find(job.id); it != queue.running_.end()) {
      job.progress = it->second.tracker->current();
      job.build_id = it->second.tracker->build_id();
    }
  }
  return out;
}

void person_changed(DownloadQueue& queue) {
  if (!queue.person_hook_) return;
  const std::lock_guard order(queue.person_order_);
  std::string person = queue.person_hook_();
  Joiner ended;
  const std::lock_guard lock(queue.mutex_);
  ended.threads = std::move(queue.finished_);
  queue.finished_.clear();
  queue.set_person_locked(std::move(person));
  (void)queue.schedule_jobs();
}

void person_leaving(DownloadQueue& queue, std::string_view person) {
  const std::lock_guard lock(queue.mutex_);
  for (auto& [id, entry] : queue.running_) {
    if (entry.person == person && entry.control->request_pause()) entry.yielded = true;
  }
}

void set_connections(DownloadQueue& queue, std::size_t count) {
  const std::lock_guard lock(queue.mutex_);
  queue.config_.connections = clamp_connections(count);
}

bool game_busy(DownloadQueue& queue, std::string_view game_slug) {
  const std::lock_guard lock(queue.mutex_);
  return queue.game_busy_locked(game_slug, 0, std::nullopt);
}

bool library_has_jobs(DownloadQueue& queue, const fs::path& library) {
  const auto wanted = components(library);
  const std::lock_guard lock(queue.mutex_);
  return std::any_of(queue.jobs_.begin(), queue.jobs_.end(), [&](const Job& job) {
    return is_unfinished(job.status) && components(job.library) == wanted;
  });
}

void shutdown_queue(DownloadQueue& queue) {
  std::vector<std::jthread> threads;
  std::jthread recovery;
  {
    const std::lock_guard lock(queue.mutex_);
    queue.stopping_ = true;
    queue.recovery_ended_.notify_all();
    // Stopped between two files: the journals left are settled at the next start.
    recovery = std::move(queue.recovery_);
    recovery.request_stop();
    for (auto& [id, entry] : queue.running_) {
      entry.control->request_pause();
      if (entry.thread.joinable()) threads.push_back(std::move(entry.thread));
    }
    for (auto& thread : queue.finished_) threads.push_back(std::move(thread));
    queue.finished_.clear();
  }
  if (recovery.joinable()) recovery.join();
  join_all(threads);
}

}  // namespace queue
}  // namespace tarvel::download
