#pragma once
// Bringing chunks of a build from signed storage links into a job's chunks folder and proving them:
// resumable ranged downloads sharing the speed cap, link batches, retries with growing delays, fresh
// links after refusals, and a SHA-256 check before a chunk gets its final name. Every fetch of a job
// runs on the job's thread through one transfer loop.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "tarvel/clock/clock.hpp"
#include "tarvel/download/bandwidth.hpp"
#include "tarvel/download/chunk_source.hpp"
#include "tarvel/download/progress.hpp"
#include "tarvel/download/queue_file.hpp"
#include "tarvel/net/transfer_driver.hpp"

namespace tarvel::download {

/// How waits pass: the real one sleeps; tests record and advance a fake clock.
using Sleeper = std::function<void(std::chrono::nanoseconds)>;
Sleeper real_sleeper();

/// The signed link of one chunk, the moment on the links' clock (the time since boot, sleep counted) from
/// which it is no longer used, and the link request it came with.
struct ChunkLink {
  std::string url;
  std::chrono::nanoseconds expires_at{0};
  std::uint64_t batch = 0;
};

/// One job's signed links, fetched in batches of at most 256 starting with the chunk that asks and going
/// on along the job's download order, with at most one link request in flight. `done`, `wanted` and
/// `links` have a mutex each, nested only in that order while a batch is built. A batch starts its walk
/// at the first entry not done and steps over runs of done entries at once, so each wanted entry is
/// looked at a bounded number of times however many batches the job asks for. Used from the job's
/// thread; the link request itself runs on a thread of its own that this object owns and joins, or hands
/// to `park_with`'s taker when it is still in flight as this object goes. `wanted` views texts (a big
/// build's manifest holds hundreds of thousands) that must outlive this object.
/// A batch's links last as long as the store gave them: its `expiresAt` less the store's own time in the
/// answer, less 30 s, counted on `now` from when the request was sent (60 s when either time is missing
/// or unreadable). This computer's wall clock is never compared with the store's, and `now` counts the
/// computer's sleep, so links that ran out while it slept are asked for again before any is used.
class ChunkLinks {
 public:
  ChunkLinks(std::string build_id, std::shared_ptr<ChunkSource> source, std::vector<std::string_view> wanted,
             MonotonicNow now = boot_now());
  ~ChunkLinks();
  ChunkLinks(const ChunkLinks&) = delete;
  ChunkLinks& operator=(const ChunkLinks&) = delete;

  /// The url while the link is valid; none when missing or expired (the entry stays).
  std::optional<std::string> get(std::string_view sha256) const;
  /// The storage refused `url`, the chunk's link: every link of its batch goes with it (signed together,
  /// they end together), so the next chunk asks for a fresh batch instead of being refused in its turn.
  /// Nothing when the chunk's link is another by now (a fresh batch came meanwhile).
  void refused(std::string_view sha256, std::string_view url);
  void mark_done(std::string_view sha256);

  /// The outcome of a link request for `requester`: its own url (taken without an expiry check), or
  /// the request's failure, or missing-url.
  using Answer = std::expected<std::string, errors::CoreError>;

  /// Starts a link request for `requester` unless one is in flight; true when it started one.
  bool start_request(std::string_view requester);
  bool request_in_flight() const;
  /// Waits at most `max_wait` for the request in flight; when it has ended stores its links and answers
  /// for its requester. None while it runs (or when none ran).
  std::optional<std::pair<std::string, Answer>> poll_request(std::chrono::milliseconds max_wait);

  const std::string& build_id() const { return build_id_; }

  /// A request still in flight at destruction goes to `park` instead of being waited for.
  void park_with(std::function<void(std::jthread)> park) { park_ = std::move(park); }

  /// How many wanted entries the batches built so far have looked at, to show the walk stays bounded.
  std::uint64_t batch_visits() const;

 private:
  std::vector<std::string> batch_for(std::string_view requester);
  std::optional<std::string> get_locked(std::string_view sha256, std::chrono::nanoseconds now) const;
  // The first wanted entry at or after `at` that is not done (the list's size when none); done_mutex_.
  std::size_t next_open(std::size_t at);

  std::string build_id_;
  std::shared_ptr<ChunkSource> source_;
  MonotonicNow now_;
  mutable std::mutex done_mutex_;
  // Per wanted entry: itself while not done, else a later entry to go on from (guarded by done_mutex_).
  // A chunk outside the wanted list is never asked about by a batch, so its being done needs no record.
  std::vector<std::size_t> skip_;
  std::uint64_t visits_ = 0;  // guarded by done_mutex_
  mutable std::mutex wanted_mutex_;
  std::vector<std::string_view> wanted_;  // guarded by wanted_mutex_; never changes
  std::vector<std::size_t> by_sha_;       // wanted_'s positions sorted by their text; never changes
  mutable std::mutex links_mutex_;
  std::map<std::string, ChunkLink, std::less<>> links_;  // guarded by links_mutex_
  std::uint64_t batches_ = 0;                            // guarded by links_mutex_

  struct Request;
  std::unique_ptr<Request> request_;  // the job's thread only
  std::function<void(std::jthread)> park_;
};

/// What every fetch of a job uses; all references outlive the fetches.
struct FetchContext {
  net::TransferDriver& storage;
  BandwidthLimiter& limiter;
  RetryPolicy retry;
  ChunkLinks& links;
  std::filesystem::path chunks_dir;
  const JobControl& control;
  ProgressTracker& tracker;
  MonotonicNow now = steady_now();
  Sleeper sleep = real_sleeper();
};

/// Where a chunk goes instead of a chunk file of its own: its bytes at `offset` of `file`, a plain file
/// of one name the caller made beforehand (never written through a link or a second name).
struct ChunkPlace {
  std::filesystem::path file;
  std::uint64_t offset = 0;
};

/// One chunk to fetch: its digest text, which must outlive the fetch, its size, and where it goes when not
/// into the chunks folder.
struct ChunkWant {
  std::string_view sha256;
  std::uint64_t size = 0;
  /// Owned by the caller for the fetch's life. The fetch brings the chunk's size in bytes there and leaves
  /// checking them against `sha256` to their reader; a fetch cut short leaves what it wrote there, and a
  /// copy of a part-written chunk's bytes as its ".part" file in the chunks folder for a later fetch.
  const ChunkPlace* place = nullptr;
};

namespace fetch {

inline constexpr std::string_view kUserAgent = "TarvelLauncher/0.1.0";

/// A transfer loop for one job's storage downloads: User-Agent "TarvelLauncher/0.1.0", connect 20 s, read
/// idle 60 s (a paused transfer never trips it), http and https only, up to 10 redirects, proxies from the
/// environment, certificate authorities from SSL_CERT_FILE / SSL_CERT_DIR.
std::unique_ptr<net::TransferDriver> storage_client(
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(60));

/// Fetches one chunk into the chunks folder (success also when it is there already), or into its place.
std::expected<void, errors::CoreError> fetch_chunk(FetchContext& ctx, const ChunkWant& chunk);

/// Fetches every chunk, at most max(connections, 1) at once, results in completion order. The first
/// failure ends the stage: the others stop where they are and keep their ".part" files. `arrived` hears
/// each chunk's position in `chunks` once it is checked and under its name (or in its place), on this
/// thread.
std::expected<void, errors::CoreError> fetch_chunks(FetchContext& ctx, const std::vector<ChunkWant>& chunks,
                                                    std::uint32_t connections,
                                                    const std::function<void(std::size_t)>& arrived = {});

/// The file's SHA-256 read from its current position to its end in 256 KiB blocks; the descriptor is
/// closed in every case.
std::expected<std::string, errors::CoreError> sha256_file(int fd);

/// "YYYY-MM-DDTHH:MM:SS<anything>Z" as Unix seconds; none for another form or a time before 1970.
std::optional<std::uint64_t> parse_expires_at(std::string_view text);

/// The chunk file itself (not followed) is a regular file.
bool has_chunk(const std::filesystem::path& chunks_dir, std::string_view sha256);
std::filesystem::path part_path(const std::filesystem::path& chunks_dir, std::string_view sha256);
/// The ".part" file's length (not followed), 0 when missing or unreadable, or when it is not a plain
/// file of one name (fetching replaces such a thing).
std::uint64_t part_len(const std::filesystem::path& chunks_dir, std::string_view sha256);

/// An opened ".part" file and its length, read from the opened file.
struct PartFile {
  int fd = -1;
  std::uint64_t length = 0;
};
/// Opens (creating it when missing) the ".part" file at `path` for reading and writing, never through a
/// link: a symlink, a file with a second name, or anything else that is not a plain file of one name is
/// removed and a new empty file made in its place. Fails with the system's error, or EEXIST when the
/// name cannot be freed or is taken again at once. The caller closes `fd`.
std::expected<PartFile, std::error_code> open_part_file(const std::filesystem::path& path);

/// base × 2^min(k−1, 16), saturating, capped at max.
std::chrono::nanoseconds retry_delay(const RetryPolicy& policy, std::uint32_t k);

}  // namespace fetch
}  // namespace tarvel::download
