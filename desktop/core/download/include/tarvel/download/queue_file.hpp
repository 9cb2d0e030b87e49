#pragma once
// The download queue's records and "queue.json": jobs, their configuration and control byte, the strict
// reader and the indented writer, and a core error as a failed job's error record.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvel/contracts/platform.hpp"
#include "tarvel/errors/command_error.hpp"
#include "tarvel/errors/core_error.hpp"
#include "tarvel/frontend/download_records.hpp"

namespace tarvel::download {

using frontend::Job;
using frontend::JobKind;
using frontend::JobStatus;

/// The whole "queue.json". Described with the list first, as its positional form [jobs, nextId] has it;
/// the writer puts "nextId" first.
struct QueueFile {
  std::vector<Job> jobs;
  std::uint64_t next_id = 1;
  bool operator==(const QueueFile&) const = default;
};

/// The error record of a failed job is the page's {code, message}.
struct JobError {
  /// The core error's code word and the player's sentence for it (the detail is the caller's to log).
  /// Cannot fail.
  static errors::CommandError from_error(const errors::CoreError& error);
  /// A record an older version kept with the detail as its message gets its code's sentence instead;
  /// one that reads as a sentence, or whose code is no core kind's, stays.
  static void reword(errors::CommandError& error);
};

/// How chunk downloads back off: base, doubled per retry up to max, giving up after `attempts`.
struct RetryPolicy {
  std::chrono::milliseconds base{500};
  std::chrono::milliseconds max{15000};
  std::uint32_t attempts = 6;
};

/// Free bytes of the volume holding a path; none when unknown.
using FreeSpaceFn = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;

/// The queue's configuration; every started job gets a copy.
struct JobConfig {
  std::optional<std::uint32_t> crash_after;  ///< test hook: stop after that many swap steps
  RetryPolicy retry;
  FreeSpaceFn free_space;
  std::uint32_t max_running_jobs = 1;
  std::uint32_t connections = 4;
  std::optional<contracts::Platform> platform;
};

/// The one byte a running job shares with the queue outside the queue's lock. Only the queue writes it;
/// the job reads it between units of work.
class JobControl {
 public:
  static constexpr std::uint8_t kRun = 0;
  static constexpr std::uint8_t kPause = 1;
  static constexpr std::uint8_t kCancel = 2;

  /// Pause (also used at shutdown) only from run, so a cancel is never turned back into a pause.
  bool request_pause() {
    std::uint8_t expected = kRun;
    return value_.compare_exchange_strong(expected, kPause);
  }
  void request_cancel() { value_.store(kCancel); }
  std::uint8_t load() const { return value_.load(); }
  bool stop_requested() const { return load() != kRun; }
  /// The Paused or Cancelled error the job ends with, or none while it may run on.
  std::optional<errors::CoreError> stop_error() const;

 private:
  std::atomic<std::uint8_t> value_{kRun};
};

/// Reads "queue.json" text: one valid QueueFile or nothing. Members in any order, unknown names skipped,
/// a repeated name, a missing required member, a fraction, a negative or oversized number or an unknown
/// enumeration text makes the whole text invalid.
std::optional<QueueFile> read_queue_text(std::string_view text);

/// The indented text: "nextId" then "jobs", all twelve members of every job, absent values as null, no
/// final line break.
std::string queue_text(const QueueFile& file);

}  // namespace tarvel::download
