// Opens the download queue as the launcher does, against a store API and storage that live in the test
// process, so the test can kill this process at any moment and start it again:
//   queue_crash_child <data folder> <library> <api base url> <build key, base64> [options]
// Options: --enqueue <install|update> (enqueue a job for "demo" first), --stop-in-swap <n> (the first job
// stops its swap after n steps, says "swap-stopped" and waits on its input for the kill).
// Says "state <state>" for every download-state event, then "end <status>" with the job's report or
// error when no job is left to run.

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "../../core/api/tests/api_fakes.hpp"
#include "tarvel/download/queue.hpp"
#include "tarvel/frontend/core_event.hpp"
#include "tarvel/install/job.hpp"
#include "tarvel/json/codec.hpp"
#include "tarvel/play/chunks.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarvel;

void say(const std::string& line) {
  const std::string text = line + "\n";
  (void)::write(STDOUT_FILENO, text.data(), text.size());
}

class SayingSink final : public frontend::EventSink {
 public:
  void emit(frontend::CoreEvent event) override {
    if (const auto* state = std::get_if<frontend::DownloadStateEvent>(&event)) {
      const auto text = json::to_compact_text(state->state);
      say("state " + text.substr(1, text.size() - 2));
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    say("error usage");
    return 2;
  }
  const fs::path data = argv[1];
  const fs::path library = argv[2];
  const std::string api_url = argv[3];
  const auto key = contracts::decode_public_key(argv[4]);
  if (!key) {
    say("error key");
    return 2;
  }
  std::optional<frontend::JobKind> enqueue;
  std::optional<std::uint32_t> stop_in_swap;
  for (int i = 5; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--enqueue") {
      enqueue = std::string(argv[i + 1]) == "update" ? frontend::JobKind::Update : frontend::JobKind::Install;
    } else if (option == "--stop-in-swap") {
      stop_in_swap = static_cast<std::uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
    }
  }

  auto tokens = std::make_shared<api::test::FakeTokens>();
  tokens->current = "tok";
  api::ApiConfig config;
  config.base_url = api_url;
  config.allow_http_loopback = true;
  auto client = api::build_api_client(config, tokens, std::make_shared<api::ThreadSleeper>());
  if (!client) {
    say("error client");
    return 2;
  }
  auto slot = std::make_shared<download::ChunkSourceSlot>();
  download::set_chunk_source(
      *slot, std::make_shared<play::chunks::ClientChunkSource>([api = *client] { return api; }));

  download::QueueOptions options;
  options.downloads_dir = data / "downloads";
  options.chunk_source = slot;
  options.events = std::make_shared<SayingSink>();
  options.config.platform = contracts::Platform::LinuxX64;
  options.config.crash_after = stop_in_swap;
  options.hooks = install::queue_hooks(install::apply::JobEnvironment{contracts::TrustedKeyMap{{"k", *key}}});
  auto run_job = options.hooks.run_job;
  options.hooks.run_job = [run_job](const download::JobRun& run) {
    auto result = run_job(run);
    if (!result && result.error().kind() == errors::CoreErrorKind::SimulatedCrash) {
      // The journal stays as the stopped swap left it; the test kills this process here.
      say("swap-stopped");
      char byte = 0;
      while (::read(STDIN_FILENO, &byte, 1) > 0) {
      }
      ::_exit(3);
    }
    return result;
  };
  auto queue = download::queue::load_queue(std::move(options));
  const std::vector<fs::path> libraries{library};
  download::queue::start_queue(*queue, libraries);
  if (enqueue) {
    auto job = download::queue::enqueue_job(*queue, *enqueue, "demo", library, records::GameChannel::Stable);
    if (!job) {
      say("error " + job.error().display());
      return 1;
    }
  }
  for (;;) {
    const auto jobs = download::queue::list_jobs(*queue);
    const bool busy = std::any_of(jobs.begin(), jobs.end(), [](const frontend::Job& job) {
      return job.status == frontend::JobStatus::Queued || job.status == frontend::JobStatus::Running;
    });
    if (!busy) {
      const auto& last = jobs.back();
      std::string detail = last.report ? last.report->dump() : last.error ? last.error->message : "";
      const auto status = json::to_compact_text(last.status);
      say("end " + status.substr(1, status.size() - 2) + " " + detail);
      return 0;
    }
    ::usleep(20000);
  }
}
