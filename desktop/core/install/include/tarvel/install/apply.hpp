#pragma once
// Building a new build's files in staging inside the game folder: skip what is already staged, check the
// free space, download the missing chunks concurrently and assemble each file from its chunks in order
// as they come in, hashing while writing, flushed to disk and verified before it gets its staged name.
// The game's own files are never touched here. Runs on the job's thread; the assembly runs beside the
// download on a thread of its own, joined before the run returns.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "tarvel/clock/clock.hpp"
#include "tarvel/download/bandwidth.hpp"
#include "tarvel/download/chunk_source.hpp"
#include "tarvel/download/fetch.hpp"
#include "tarvel/download/progress.hpp"
#include "tarvel/download/queue_file.hpp"
#include "tarvel/errors/core_error.hpp"
#include "tarvel/install/plan.hpp"
#include "tarvel/net/transfer_driver.hpp"

namespace tarvel::install::apply {

template <class T>
using Result = std::expected<T, errors::CoreError>;

/// What one job run works with; every reference outlives the run.
struct JobContext {
  std::filesystem::path game_dir;
  std::shared_ptr<download::ChunkSource> source;
  net::TransferDriver& storage;
  download::BandwidthLimiter& limiter;
  const download::JobControl& control;
  download::ProgressTracker& tracker;
  download::RetryPolicy retry;
  download::FreeSpaceFn free_space;
  std::uint32_t connections = 4;
  download::MonotonicNow now = download::steady_now();
  download::Sleeper sleep = download::real_sleeper();
  std::shared_ptr<const clock::Clock> clock = clock::system_clock();
  /// Takes a server call the run stops waiting for (`download::JobRun::park`); none joins it.
  std::function<void(std::jthread)> park = {};
  /// The clock the signed links' lifetimes run on: it counts the computer's sleep.
  download::MonotonicNow link_now = download::boot_now();
};

/// Shared by the fetches and the assembly of one job run.
struct StageContext {
  std::filesystem::path chunks_dir;  ///< <game>/.tarvel/staging/chunks
  std::unique_ptr<download::ChunkLinks> links;
  JobContext* job = nullptr;
  ChunkMap reused;  ///< chunks that lie intact in the installed files

  download::FetchContext fetch_context();
};

struct ApplyOutcome {
  std::uint64_t chunks_downloaded = 0;
  std::uint64_t bytes_downloaded = 0;
};

/// The chunks folder path and new links for the chunks to fetch (views of texts that outlive the stage);
/// nothing is created on disk.
StageContext stage_context(JobContext& job, std::string build_id, std::vector<std::string_view> fetch_shas);

/// Stages every file of `files` (or finds it staged already), downloading what `fetch` lists and no
/// intact installed copy provides. not-enough-space, the fetch's error, paused, cancelled,
/// chunk-corrupt or io; whatever was staged or downloaded stays for the next run.
Result<ApplyOutcome> apply_build(StageContext& stage, std::span<const FileToWrite> files,
                                 std::span<const ChunkNeed> fetch);

/// "staging/files/<sha256>-<index>" inside the game's ".tarvel" folder.
std::filesystem::path staged_path(const std::filesystem::path& launcher_dir, const FileToWrite& file);
bool staged_file_complete(const std::filesystem::path& launcher_dir, const FileToWrite& file);
/// The entry itself (not followed) is a regular file of the manifest size and SHA-256.
bool file_matches(const std::filesystem::path& path, const contracts::ManifestFile& file);
/// The staged chunk's bytes when their size and SHA-256 are right; a wrong file is deleted.
std::optional<std::string> check_chunk_file(const StageContext& stage, const std::string& sha256,
                                            std::uint64_t size);
/// The chunk read from an installed file inside the game folder; none on any failure.
std::optional<std::string> read_installed_chunk(const std::filesystem::path& game_dir,
                                                const std::string& path, std::uint64_t offset,
                                                std::uint64_t size, const std::string& sha256);
/// Deletes <game>/.tarvel/staging (a link there is removed itself, never followed); failures ignored.
void remove_staging(const StageContext& stage);
void remove_staging(const std::filesystem::path& game_dir);

/// The files whose staged copy is not complete yet; order kept.
std::vector<FileToWrite> files_still_to_build(std::span<const FileToWrite> files, const StageContext& stage);
/// The chunks the files still need and no installed copy provides; order kept.
std::vector<ChunkNeed> still_needed_chunks(std::span<const ChunkNeed> fetch,
                                           const std::unordered_set<std::string_view>& needed,
                                           const ChunkMap& reused);

}  // namespace tarvel::install::apply
