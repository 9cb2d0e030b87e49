#pragma once
// The one task every download job runs, whatever its kind: install and update bring a game folder from
// whatever it holds to the server's current build, repair rebuilds the damaged files of the installed
// build, uninstall removes it. Runs on the job's own thread; the queue turns its answer into the job's
// final status.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarvel/clock/clock.hpp"
#include "tarvel/contracts/trusted_keys.hpp"
#include "tarvel/download/queue.hpp"
#include "tarvel/errors/core_error.hpp"
#include "tarvel/install/installed_game.hpp"
#include "tarvel/json/record.hpp"

namespace tarvel::install::apply {

/// The report of install and update jobs.
struct InstallReport {
  std::string build_id;
  std::string version;
  bool already_current = false;
  std::uint64_t files_written = 0;
  std::uint64_t files_kept = 0;
  std::uint64_t files_removed = 0;
  std::uint64_t chunks_downloaded = 0;
  std::uint64_t bytes_downloaded = 0;
  std::uint64_t chunks_reused = 0;
  bool operator==(const InstallReport&) const = default;
};

constexpr auto describe(json::Tag<InstallReport>) {
  using json::field;
  using R = InstallReport;
  return json::record<R>(
      "InstallReport", field<&R::build_id>("buildId"), field<&R::version>("version"),
      field<&R::already_current>("alreadyCurrent"), field<&R::files_written>("filesWritten"),
      field<&R::files_kept>("filesKept"), field<&R::files_removed>("filesRemoved"),
      field<&R::chunks_downloaded>("chunksDownloaded"), field<&R::bytes_downloaded>("bytesDownloaded"),
      field<&R::chunks_reused>("chunksReused"));
}

/// The report of repair jobs.
struct RepairReport {
  std::string build_id;
  std::uint64_t files_checked = 0;
  std::vector<std::string> files_repaired;  ///< manifest order
  std::uint64_t chunks_downloaded = 0;
  std::uint64_t bytes_downloaded = 0;
  std::uint64_t dirs_restored = 0;
  bool operator==(const RepairReport&) const = default;
};

constexpr auto describe(json::Tag<RepairReport>) {
  using json::field;
  using R = RepairReport;
  return json::record<R>(
      "RepairReport", field<&R::build_id>("buildId"), field<&R::files_checked>("filesChecked"),
      field<&R::files_repaired>("filesRepaired"), field<&R::chunks_downloaded>("chunksDownloaded"),
      field<&R::bytes_downloaded>("bytesDownloaded"), field<&R::dirs_restored>("dirsRestored"));
}

/// What a job needs besides its run: the build-manifest keys and the wall clock of "installedAt".
struct JobEnvironment {
  contracts::TrustedKeyMap keys;
  std::shared_ptr<const clock::Clock> clock = clock::system_clock();
  /// How often a wait for the server looks at the job's control byte.
  std::chrono::milliseconds control_poll{100};
  /// Told of the game as a job has just written its state (on the job's thread, the game folder still
  /// locked), listed from the manifest the job verified; none: nobody is told.
  std::function<void(const VerifiedGame&)> committed = {};
};

/// Runs one job to its end: the report as a JSON value (keys in byte order), or the error (paused and
/// cancelled included). A slug that fails the slug rule fails with library "not a game slug: ..." before
/// anything is touched.
download::JobResult install_job(const download::JobRun& run, const JobEnvironment& env);

}  // namespace tarvel::install::apply

namespace tarvel::install {

/// The queue's install side: `install_job`, the installed build id for an enqueue, `discard_staging`
/// and `recover_library`.
download::QueueHooks queue_hooks(apply::JobEnvironment env);

}  // namespace tarvel::install
