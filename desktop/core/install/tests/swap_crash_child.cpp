// Runs one swap for the crash tests: `swap_crash_child <game folder> <journal file> <step> [lock]`
// commits the journal and, when `step` steps are done, says "step <n>" and waits on its input, where the
// test kills it, or sends "c" to let the swap go on. Without a kill it ends with "done" or "error <text>".
// With "lock" it holds the game folder's lock from before the swap to its end, as a job does. A `step` of
// "journal" kills it with SIGXFSZ at the first byte of the journal, after the backup folder is made; one
// of "fail:<n>" fails step n with an I/O error, so the swap rolls back. `swap_crash_child <game folder>
// recover` settles the folder as a start does.
//
// `swap_crash_child <library> cancel <downloads folder> <point>` opens a queue there whose start's
// recovery stays held, enqueues an install of "demo" and cancels it, as a player does while a start's
// roll-back runs. At `point` ("mark": the cancel's mark about to be made; "marked": made; "answered": the
// cancel answered) it says "at <point>" and waits on its input, where the test kills it; any other point
// runs through and ends with "done".
//
// `swap_crash_child <game folder> uninstall <kid> <public key>` uninstalls the game whose state that
// build-manifest key signed, and ends with "done" or "error <text>".

#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tarvel/contracts/trusted_keys.hpp"
#include "tarvel/download/queue.hpp"
#include "tarvel/folders/read_file.hpp"
#include "tarvel/frontend/event_sink.hpp"
#include "tarvel/install/game_lock.hpp"
#include "tarvel/install/swap.hpp"
#include "tarvel/install/uninstall.hpp"

namespace {

void say(const std::string& line) {
  const std::string text = line + "\n";
  (void)::write(STDOUT_FILENO, text.data(), text.size());
}

// Waits on the input until the test kills this process; ends it unfinished when the input closes.
[[noreturn]] void hold(const std::string& point) {
  say("at " + point);
  char byte = 0;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  ::_exit(3);
}

int cancel_during_recovery(const std::filesystem::path& library, const std::filesystem::path& downloads,
                           const std::string& point) {
  namespace download = tarvel::download;
  std::mutex mutex;
  std::condition_variable_any entered_cv;
  bool entered = false;
  download::QueueOptions options;
  options.downloads_dir = downloads;
  options.config.platform = tarvel::contracts::Platform::LinuxX64;
  options.hooks.run_job = [](const download::JobRun&) -> download::JobResult {
    return std::unexpected(tarvel::errors::CoreError::paused());
  };
  options.hooks.installed_build_id = [](const std::filesystem::path&) { return std::string(); };
  options.hooks.discard_staging = [](const tarvel::frontend::Job& job) {
    tarvel::install::discard_staging(job);
  };
  options.hooks.mark_for_discard = [&point](const tarvel::frontend::Job& job) {
    if (point == "mark") hold(point);
    auto marked = tarvel::install::mark_staging_for_discard(job);
    if (point == "marked") hold(point);
    return marked;
  };
  // The start's roll-back of the game is still running when the player cancels.
  options.hooks.recover_library = [&](std::span<const std::filesystem::path>, std::stop_token stop,
                                      const download::RecoveryWatch&) {
    std::unique_lock lock(mutex);
    entered = true;
    entered_cv.notify_all();
    entered_cv.wait(lock, stop, [] { return false; });
  };
  auto queue = download::queue::load_queue(std::move(options));
  download::queue::start_queue_in_background(*queue, {library});
  {
    std::unique_lock lock(mutex);
    entered_cv.wait(lock, [&] { return entered; });
  }
  const auto job = download::queue::enqueue_job(*queue, tarvel::frontend::JobKind::Install, "demo", library,
                                                tarvel::records::GameChannel::Stable);
  if (!job) {
    say("error " + job.error().display());
    ::_exit(1);
  }
  const auto cancelled = download::queue::cancel_job(*queue, job->id);
  if (!cancelled) {
    say("error " + cancelled.error().display());
    ::_exit(1);
  }
  if (point == "answered") hold(point);
  say("done");
  // The held recovery's thread is never let go: the process ends as a kill would end it.
  ::_exit(0);
}

}  // namespace

// Progress goes nowhere: the test reads the calls and the folder.
class NoEvents final : public tarvel::frontend::EventSink {
 public:
  void emit(tarvel::frontend::CoreEvent) override {}
};

int uninstall(const std::filesystem::path& game, const std::string& kid, const std::string& key) {
  const std::vector<tarvel::contracts::TrustedKey> trusted = {
      {kid, key, {tarvel::contracts::Purpose::BuildManifest}}};
  const auto keys = tarvel::contracts::keys_for_purpose(trusted, tarvel::contracts::Purpose::BuildManifest);
  const tarvel::download::JobControl control;
  tarvel::download::ProgressTracker tracker(std::make_shared<NoEvents>(), "demo", "");
  const auto report = tarvel::install::uninstall_game(game, keys, control, tracker);
  say(report ? std::string("done") : "error " + report.error().display());
  return report ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[2]) == "uninstall") return uninstall(argv[1], argv[3], argv[4]);
  if (argc == 5 && std::string(argv[2]) == "cancel") return cancel_during_recovery(argv[1], argv[3], argv[4]);
  if (argc == 3 && std::string(argv[2]) == "recover") {
    const auto recovered = tarvel::install::swap::recover_swap(argv[1]);
    say(recovered ? std::string("done") : "error " + recovered.error().display());
    return recovered ? 0 : 1;
  }
  if (argc != 4 && !(argc == 5 && std::string(argv[4]) == "lock")) {
    say("error usage");
    return 2;
  }
  const std::filesystem::path game = argv[1];
  const auto text = tarvel::folders::read_file(argv[2]);
  if (!text) {
    say("error cannot read the journal");
    return 2;
  }
  const auto journal = tarvel::install::swap::parse_journal(*text);
  if (!journal) {
    say("error " + journal.error());
    return 2;
  }
  // No file may grow past 0 bytes: the kernel kills the process as it writes the journal.
  if (std::string(argv[3]) == "journal") {
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_FSIZE, &none) != 0) {
      say("error setrlimit");
      return 2;
    }
  }
  const std::string step = argv[3];
  const bool fail = step.starts_with("fail:");
  const auto stop_at = std::strtoull(step.c_str() + (fail ? 5 : 0), nullptr, 10);
  const auto observer = [&](std::uint64_t steps) -> std::error_code {
    if (steps != stop_at) return {};
    if (fail) return std::make_error_code(std::errc::io_error);
    say("step " + std::to_string(steps));
    char byte = 0;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
      if (byte == 'c') return {};
    }
    // The test went away without killing us: end without finishing the swap.
    ::_exit(3);
  };
  std::optional<tarvel::install::GameLock> lock;
  if (argc == 5) {
    auto taken = tarvel::install::lock_game_folder(game, false);
    if (!taken) {
      say("error " + taken.error().display());
      return 1;
    }
    lock.emplace(std::move(*taken));
  }
  const auto committed = tarvel::install::swap::commit_swap(game, *journal, std::nullopt, observer);
  say(committed ? std::string("done") : "error " + committed.error().display());
  return committed ? 0 : 1;
}
