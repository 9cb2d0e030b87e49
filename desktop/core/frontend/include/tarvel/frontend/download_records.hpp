#pragma once
// What the downloads commands answer with: library folders, installed games, jobs and their progress.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "tarvel/frontend/page_json.hpp"
#include "tarvel/json/enumeration.hpp"

namespace tarvel::frontend {

enum class JobKind : std::uint8_t { Install, Update, Repair, Uninstall };
enum class JobStatus : std::uint8_t { Queued, Running, Paused, Done, Failed, Cancelled };
enum class ProgressPhase : std::uint8_t { Preparing, Downloading, Verifying, Installing, Uninstalling };

constexpr auto describe(json::Tag<JobKind>) {
  return json::enumeration<JobKind>({"install", "update", "repair", "uninstall"});
}
constexpr auto describe(json::Tag<JobStatus>) {
  return json::enumeration<JobStatus>({"queued", "running", "paused", "done", "failed", "cancelled"});
}
constexpr auto describe(json::Tag<ProgressPhase>) {
  return json::enumeration<ProgressPhase>(
      {"preparing", "downloading", "verifying", "installing", "uninstalling"});
}

/// One library folder. The byte counts are none when the volume could not be measured.
struct LibraryInfo {
  std::filesystem::path path;
  bool is_default = false;
  std::optional<std::uint64_t> available_bytes;
  std::optional<std::uint64_t> total_bytes;
  std::uint64_t games = 0;
  bool operator==(const LibraryInfo&) const = default;
};

constexpr auto describe(json::Tag<LibraryInfo>) {
  return json::record<LibraryInfo>("LibraryInfo", json::field<&LibraryInfo::path>("path"),
                                   json::field<&LibraryInfo::is_default>("isDefault"),
                                   json::field<&LibraryInfo::available_bytes>("availableBytes"),
                                   json::field<&LibraryInfo::total_bytes>("totalBytes"),
                                   json::field<&LibraryInfo::games>("games"));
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

}  // namespace tarvel::frontend
