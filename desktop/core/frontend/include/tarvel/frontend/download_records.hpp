#pragma once
// What the downloads commands answer with: library folders, installed games, jobs and their progress.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "tarvel/frontend/page_json.hpp"
#include "tarvel/json/enumeration.hpp"
#include "tarvel/records/enumerations.hpp"

namespace tarvel::frontend {

enum class JobKind : std::uint8_t { Install, Update, Repair, Uninstall };
enum class JobStatus : std::uint8_t { Queued, Running, Paused, Done, Failed, Cancelled };
/// Where a running job stands; the API enumerations read and write it.
using ProgressPhase = records::ProgressPhase;

constexpr auto describe(json::Tag<JobKind>) {
  return json::enumeration<JobKind>({"install", "update", "repair", "uninstall"});
}
constexpr auto describe(json::Tag<JobStatus>) {
  return json::enumeration<JobStatus>({"queued", "running", "paused", "done", "failed", "cancelled"});
}

/// One library folder. The byte counts are none when the volume could not be measured. `path` is for
/// showing; the page names the folder back by `key` (`folder_key`), which survives a path that is not
/// UTF-8.
struct LibraryInfo {
  std::filesystem::path path;
  bool is_default = false;
  std::optional<std::uint64_t> available_bytes;
  std::optional<std::uint64_t> total_bytes;
  std::uint64_t games = 0;
  std::string key;
  bool operator==(const LibraryInfo&) const = default;
};

constexpr auto describe(json::Tag<LibraryInfo>) {
  return json::record<LibraryInfo>("LibraryInfo", json::field<&LibraryInfo::path>("path"),
                                   json::field<&LibraryInfo::is_default>("isDefault"),
                                   json::field<&LibraryInfo::available_bytes>("availableBytes"),
                                   json::field<&LibraryInfo::total_bytes>("totalBytes"),
                                   json::field<&LibraryInfo::games>("games"),
                                   json::field<&LibraryInfo::key>("key"));
}
inline bool has_utf8_paths(const LibraryInfo& info) {
  return is_utf8_path(info.path);
}

struct ProgressSnapshot {
  ProgressPhase phase = ProgressPhase::Preparing;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::uint64_t bytes_per_second = 0;
  std::optional<std::uint64_t> eta_seconds;  ///< none: no estimate yet
  bool operator==(const ProgressSnapshot&) const = default;
};

constexpr auto describe(json::Tag<ProgressSnapshot>) {
  return json::record<ProgressSnapshot>("ProgressSnapshot", json::field<&ProgressSnapshot::phase>("phase"),
                                        json::field<&ProgressSnapshot::bytes_done>("bytesDone"),
                                        json::field<&ProgressSnapshot::bytes_total>("bytesTotal"),
                                        json::field<&ProgressSnapshot::bytes_per_second>("bytesPerSecond"),
                                        json::field<&ProgressSnapshot::eta_seconds>("etaSeconds"));
}

/// One installed game, as the installed-games command lists it.
struct InstalledGame {
  std::string game_slug;
  std::filesystem::path library;
  std::filesystem::path dir;
  std::string build_id;
  std::string version;
  records::GameChannel channel = records::GameChannel::Stable;
  contracts::Platform platform = contracts::Platform::LinuxX64;
  std::uint64_t installed_at = 0;  ///< as the install state keeps it
  std::uint64_t size_bytes = 0;
  std::string launch_exe;
  bool operator==(const InstalledGame&) const = default;
};

constexpr auto describe(json::Tag<InstalledGame>) {
  using json::field;
  using R = InstalledGame;
  return json::record<R>("InstalledGame", field<&R::game_slug>("gameSlug"), field<&R::library>("library"),
                         field<&R::dir>("dir"), field<&R::build_id>("buildId"), field<&R::version>("version"),
                         field<&R::channel>("channel"), field<&R::platform>("platform"),
                         field<&R::installed_at>("installedAt"), field<&R::size_bytes>("sizeBytes"),
                         field<&R::launch_exe>("launchExe"));
}
inline bool has_utf8_paths(const InstalledGame& game) {
  return is_utf8_path(game.library) && is_utf8_path(game.dir);
}

/// One download job: queued, running or finished.
struct Job {
  std::uint64_t id = 0;
  JobKind kind = JobKind::Install;
  std::string game_slug;
  std::filesystem::path library;
  records::GameChannel channel = records::GameChannel::Stable;
  contracts::Platform platform = contracts::Platform::LinuxX64;
  JobStatus status = JobStatus::Queued;
  std::string build_id;
  std::optional<errors::CommandError> error;  ///< why the job failed
  std::optional<nlohmann::json> report;       ///< the finished job's report, as the job made it
  std::optional<ProgressSnapshot> progress;
  /// The account id of the person who queued it; none: whoever is signed in (a job queued by nobody, or
  /// kept by a version that knew no owners).
  std::optional<std::string> owner;
  bool operator==(const Job&) const = default;
};

constexpr auto describe(json::Tag<Job>) {
  using json::field;
  using R = Job;
  return json::record<R>("Job", field<&R::id>("id"), field<&R::kind>("kind"),
                         field<&R::game_slug>("gameSlug"), field<&R::library>("library"),
                         field<&R::channel>("channel"), field<&R::platform>("platform"),
                         field<&R::status>("status"), field<&R::build_id>("buildId"),
                         field<&R::error>("error"), field<&R::report>("report"),
                         field<&R::progress>("progress"), field<&R::owner>("owner", json::kMayBeLeftOff));
}
inline bool has_utf8_paths(const Job& job) {
  return is_utf8_path(job.library);
}

}  // namespace tarvel::frontend
