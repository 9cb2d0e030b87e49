#include "tarvel/install/job.hpp"

#include <malloc.h>
#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "staging_steps.hpp"
#include "tarvel/contracts/encoding.hpp"
#include "tarvel/install/apply.hpp"
#include "tarvel/install/game_lock.hpp"
#include "tarvel/install/installed_state.hpp"
#include "tarvel/install/kept_files.hpp"
#include "tarvel/install/payload_copy.hpp"
#include "tarvel/install/plan.hpp"
#include "tarvel/install/safe_path.hpp"
#include "tarvel/install/swap.hpp"
#include "tarvel/install/uninstall.hpp"
#include "tarvel/json/codec.hpp"

namespace tarvel::install::apply {
namespace {

namespace fs = std::filesystem;
using download::JobRun;
using errors::CoreError;
using errors::CoreErrorKind;

Result<void> make_staging(const fs::path& game_dir) {
  std::error_code error;
  fs::create_directories(game_dir.parent_path(), error);
  if (error) return std::unexpected(CoreError::io(error));
  for (const fs::path& step : {game_dir, game_dir / ".tarvel", game_dir / ".tarvel" / "staging"}) {
    if (auto made = real_dir(step); !made) return made;
  }
  return {};
}

struct PendingBuild {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<Result<records::CurrentBuildResponse>> answer;  // guarded by mutex
};

// The server call runs on a helper thread so a pause or cancel is seen within one poll however slow the
// server is; a call still in flight then is handed to the queue, which joins it later.
Result<records::CurrentBuildResponse> await_current_build(const JobRun& run,
                                                          std::shared_ptr<download::ChunkSource> source,
                                                          std::chrono::milliseconds poll) {
  if (auto ok = control_check(run.control); !ok) return std::unexpected(ok.error());
  auto pending = std::make_shared<PendingBuild>();
  std::jthread call([pending, source = std::move(source), slug = run.job.game_slug,
                     platform = run.job.platform, channel = run.job.channel] {
    Result<records::CurrentBuildResponse> answer = std::unexpected(CoreError::network("no answer"));
    try {
      answer = source->current_build(slug, platform, channel);
    } catch (const std::exception& error) {
      answer = std::unexpected(CoreError::network(error.what()));
    }
    {
      const std::lock_guard lock(pending->mutex);
      pending->answer = std::move(answer);
    }
    pending->done.notify_all();
  });
  std::unique_lock lock(pending->mutex);
  while (!pending->done.wait_for(lock, poll, [&] { return pending->answer.has_value(); })) {
    if (auto stop = run.control.stop_error()) {
      lock.unlock();
      if (run.park) run.park(std::move(call));
      return std::unexpected(std::move(*stop));
    }
  }
  auto answer = std::move(*pending->answer);
  lock.unlock();
  call.join();
  return answer;
}

template <class Report>
download::JobResult as_json(const Report& report) {
  try {
    return json::to_json_value(report);
  } catch (const std::exception& error) {
    return std::unexpected(CoreError::io(error.what()));
  }
}

std::uint64_t now_secs(const clock::Clock& clock) {
  const auto secs = clock.now_secs();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// The lists learn the state just written from the manifest verified here, not by reading it again.
void tell_committed(const JobEnvironment& env, const fs::path& library, const fs::path& game_dir,
                    const InstalledState& state, const contracts::BuildManifest& manifest) {
  if (env.committed) env.committed(listed_game(library, game_dir, state, manifest));
}

download::JobResult install_road(JobContext& ctx, const JobRun& run, const JobEnvironment& env, bool update) {
  const auto& job = run.job;
  const fs::path& game_dir = ctx.game_dir;
  run.tracker.set_phase(download::ProgressPhase::Preparing, 0, 0);
  if (auto ok = safe_path::check_real_dir(game_dir); !ok) return std::unexpected(ok.error());
  if (auto recovered = swap::recover_swap(game_dir); !recovered) return std::unexpected(recovered.error());

  std::optional<VerifiedInstall> installed;
  // What an earlier uninstall left here on purpose (the player's saves): the folder may hold it, and
  // nothing else.
  std::optional<std::set<std::string>> record;
  std::set<std::string> kept;
  if (auto read = read_installed_state(game_dir, env.keys)) {
    installed = std::move(*read);
  } else if (read.error().kind() == CoreErrorKind::NotInstalled && !update) {
    const auto empty = folder_is_empty(game_dir);
    if (!empty) return std::unexpected(empty.error());
    record = read_kept_files(game_dir);
    if (!*empty) {
      auto present = record ? kept_present(game_dir, *record) : std::nullopt;
      if (!present) return std::unexpected(CoreError::folder_not_empty(game_dir.string()));
      kept = std::move(*present);
    }
  } else if (read.error().kind() != CoreErrorKind::StateUnreadable || update) {
    return std::unexpected(read.error());
  }

  auto answer = await_current_build(run, ctx.source, env.control_poll);
  if (!answer) return std::unexpected(answer.error());
  // The signed document is kept decoded, not as the answer's base64 text (a third larger), and that text
  // goes before the records are made.
  std::vector<std::uint8_t> payload;
  auto checked = take_manifest_target(*answer, job.game_slug, job.platform, env.keys, payload);
  if (!checked) return std::unexpected(checked.error());
  contracts::BuildManifest manifest = std::move(*checked);
  // The swap would move a kept file standing at one of the build's places aside and then delete it.
  if (kept_in_the_way(kept, manifest)) return std::unexpected(CoreError::folder_not_empty(game_dir.string()));
  // The check freed the reading's temporaries, as large as the records: the pages go back now rather than
  // stay resident through the whole download.
  ::malloc_trim(0);
  run.tracker.set_build_id(manifest.build_id);

  // The answer's envelope moves into the new state: a big build's envelope is tens of megabytes.
  InstalledState next{1,
                      job.game_slug,
                      manifest.game_id,
                      manifest.build_id,
                      manifest.version,
                      job.channel,
                      job.platform,
                      std::move(answer->manifest),
                      now_secs(*env.clock),
                      swap::new_swap_id(),
                      std::move(payload)};
  InstallReport report;
  report.build_id = manifest.build_id;
  report.version = manifest.version;

  if (installed && installed->state.build_id == manifest.build_id) {
    if (installed->state.channel != job.channel) {
      InstalledState relabelled = next;
      relabelled.swap_id = installed->state.swap_id;
      if (auto written = write_installed_state(game_dir, relabelled); !written) {
        return std::unexpected(written.error());
      }
      tell_committed(env, job.library, game_dir, relabelled, manifest);
    }
    // A crash after an earlier commit can leave a whole download in staging and the empty folders
    // missing; both are settled here too.
    remove_staging(game_dir);
    if (auto restored = restore_empty_dirs(game_dir, manifest); !restored) {
      return std::unexpected(restored.error());
    }
    report.already_current = true;
    report.files_kept = manifest.files.size();
    return as_json(report);
  }

  if (auto made = make_staging(game_dir); !made) return std::unexpected(made.error());
  // The signed document waits in the staging folder until the swap writes it: in memory it would stay
  // beside the records through the download and the swap.
  auto copy = PayloadCopy::write(game_dir, next.payload_bytes);
  if (!copy) return std::unexpected(copy.error());
  next.payload_copy = std::move(*copy);
  std::vector<std::uint8_t>().swap(next.payload_bytes);
  const VerifiedInstall* old = installed ? &*installed : nullptr;
  auto plan = plan_install(old ? &old->manifest : nullptr, manifest.files);
  const auto keep = confirm_kept(plan.kept, game_dir, installed_sizes(old));
  auto files = files_to_write(manifest.files, keep);
  auto old_dirs = stale_dirs(old ? &old->manifest : nullptr, manifest);
  std::vector<std::string_view> shas;
  shas.reserve(plan.download.size());
  for (const auto& chunk : plan.download) shas.push_back(chunk.sha256);
  auto stage = stage_context(ctx, manifest.build_id, std::move(shas));
  stage.reused = reuse_map(plan.reused);
  report.chunks_reused = plan.reused.size();
  // An update would otherwise hold the installed build's records and envelope beside the new ones.
  installed.reset();
  std::vector<ReusableChunk>().swap(plan.reused);
  std::vector<std::string>().swap(plan.kept);

  auto outcome = apply_build(stage, files, plan.download);
  if (!outcome) return std::unexpected(outcome.error());
  report.chunks_downloaded = outcome->chunks_downloaded;
  report.bytes_downloaded = outcome->bytes_downloaded;
  if (auto ok = control_check(run.control); !ok) return std::unexpected(ok.error());
  // The swap writes the whole journal and state as text; what only the download needed goes first.
  stage.links.reset();
  std::vector<ChunkNeed>().swap(plan.download);
  ::malloc_trim(0);

  // The ops take the file records' paths; only the empty folders of the manifest are used after this.
  swap::Journal journal{next.swap_id, swap_ops_releasing(game_dir, files, manifest.files),
                        existing_removes(game_dir, plan.removes), std::move(next)};
  journal.old_dirs = std::move(old_dirs);
  std::vector<FileToWrite>().swap(files);
  if (auto committed = swap::commit_swap(game_dir, journal, run.config.crash_after); !committed) {
    return std::unexpected(committed.error());
  }
  tell_committed(env, job.library, game_dir, journal.new_state, manifest);
  // Installed again, the kept files are the player's beside the build; a later uninstall lists them anew.
  if (record) {
    std::error_code ignored;
    fs::remove(kept_files_path(game_dir), ignored);
  }
  report.files_written = journal.ops.size();
  report.files_removed = journal.removes.size();
  report.files_kept = keep.size();
  if (auto restored = restore_empty_dirs(game_dir, manifest); !restored) {
    return std::unexpected(restored.error());
  }
  remove_staging(stage);
  return as_json(report);
}

download::JobResult repair_road(JobContext& ctx, const JobRun& run, const JobEnvironment& env) {
  const fs::path& game_dir = ctx.game_dir;
  run.tracker.set_phase(download::ProgressPhase::Preparing, 0, 0);
  // The recovery below would act through a linked game folder before the state read refuses it.
  if (auto ok = safe_path::check_real_dir(game_dir); !ok) return std::unexpected(ok.error());
  if (auto recovered = swap::recover_swap(game_dir); !recovered) return std::unexpected(recovered.error());
  auto installed = read_installed_state(game_dir, env.keys);
  if (!installed) return std::unexpected(installed.error());
  const auto& manifest = installed->manifest;
  run.tracker.set_build_id(installed->state.build_id);
  run.tracker.set_phase(download::ProgressPhase::Verifying, 0, manifest.total_size);

  auto scan = repair_scan(game_dir, manifest, run.control, run.tracker);
  if (!scan) return std::unexpected(scan.error());
  run.tracker.flush();

  const auto downloads = repair_downloads(scan->repair, scan->intact);
  std::vector<std::string_view> shas;
  shas.reserve(downloads.size());
  for (const auto& chunk : downloads) shas.push_back(chunk.sha256);
  auto stage = stage_context(ctx, manifest.build_id, std::move(shas));
  stage.reused = std::move(scan->intact);
  RepairReport report;
  report.build_id = installed->state.build_id;
  report.files_checked = manifest.files.size();

  // Entries of the wrong kind go aside under the journal like the files they stand in for.
  auto in_way = in_the_way(game_dir, scan->repair, manifest.empty_dirs);
  if (!scan->repair.empty() || !in_way.files.empty()) {
    if (!scan->repair.empty()) {
      auto outcome = apply_build(stage, scan->repair, downloads);
      if (!outcome) return std::unexpected(outcome.error());
      report.chunks_downloaded = outcome->chunks_downloaded;
      report.bytes_downloaded = outcome->bytes_downloaded;
    }
    if (auto ok = control_check(run.control); !ok) return std::unexpected(ok.error());
    InstalledState next = installed->state;
    next.swap_id = swap::new_swap_id();
    swap::Journal journal{next.swap_id, swap_ops(game_dir, scan->repair), std::move(in_way.files), next};
    journal.old_dirs = std::move(in_way.dirs);
    if (auto committed = swap::commit_swap(game_dir, journal, run.config.crash_after); !committed) {
      return std::unexpected(committed.error());
    }
    tell_committed(env, run.job.library, game_dir, journal.new_state, manifest);
    report.files_repaired = repaired_paths(scan->repair);
  }
  auto restored = restore_empty_dirs(game_dir, manifest);
  if (!restored) return std::unexpected(restored.error());
  report.dirs_restored = *restored;
  remove_staging(game_dir);
  return as_json(report);
}

}  // namespace

download::JobResult install_job(const JobRun& run, const JobEnvironment& env) {
  const auto& job = run.job;
  // "queue.json" is outside input: a damaged slug must not aim the job at another folder.
  if (!contracts::encoding::is_slug(job.game_slug)) {
    return std::unexpected(CoreError::library("not a game slug: " + job.game_slug));
  }
  const fs::path game_dir = job.library / job.game_slug;
  // Held for the whole run: recovery, staging and the swap of this folder belong to this process alone.
  const auto lock = lock_game_folder(game_dir, job.kind == frontend::JobKind::Install);
  if (!lock) return std::unexpected(lock.error());
  if (job.kind == frontend::JobKind::Uninstall) {
    auto report = uninstall_game(game_dir, env.keys, run.control, run.tracker);
    if (!report) return std::unexpected(report.error());
    return as_json(*report);
  }
  auto source = download::chunk_source(run.chunk_source, run.person);
  if (!source) return std::unexpected(source.error());
  const auto storage = download::fetch::storage_client();
  JobContext ctx{game_dir,
                 *source,
                 *storage,
                 run.limiter,
                 run.control,
                 run.tracker,
                 run.config.retry,
                 run.config.free_space,
                 run.config.connections};
  ctx.clock = env.clock;
  ctx.park = run.park;
  if (job.kind == frontend::JobKind::Repair) return repair_road(ctx, run, env);
  return install_road(ctx, run, env, job.kind == frontend::JobKind::Update);
}

}  // namespace tarvel::install::apply

namespace tarvel::install {

download::QueueHooks queue_hooks(apply::JobEnvironment env) {
  auto shared = std::make_shared<const apply::JobEnvironment>(std::move(env));
  download::QueueHooks hooks;
  hooks.run_job = [shared](const download::JobRun& run) { return apply::install_job(run, *shared); };
  hooks.installed_build_id = [shared](const std::filesystem::path& game_dir) {
    auto read = read_installed_state(game_dir, shared->keys);
    return read ? read->state.build_id : std::string();
  };
  hooks.discard_staging = [](const frontend::Job& job) { discard_staging(job); };
  hooks.mark_for_discard = [](const frontend::Job& job) { return mark_staging_for_discard(job); };
  hooks.recover_library = [](std::span<const std::filesystem::path> libraries, std::stop_token stop,
                             const download::RecoveryWatch& watch) {
    recover_library(libraries, std::move(stop), watch);
  };
  return hooks;
}

}  // namespace tarvel::install
