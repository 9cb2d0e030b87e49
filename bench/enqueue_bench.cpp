// A downloads command's answer time while the queue takes a job for a game of N files (100,000 unless
// given) whose verified state is not cached, so that the enqueue reads and verifies the whole state:
//   tarvel-enqueue-bench <work folder> [N] [runs]
// Each run enqueues an install of the game on a thread of its own and, while the state is being read
// and verified, asks for the job list again and again (as the page's downloads list does), timing each
// answer (one begun before the verification ended, to its end). Beside it, from the same run: the enqueue's
// own time, which is what every command (and the close) waited while the state was verified under the queue's
// lock. The aim: no command waits for the verification (its longest answer far below the enqueue's time).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_kit.hpp"
#include "tarvel/download/queue.hpp"
#include "tarvel/install/installed_state.hpp"
#include "tarvel/install/job.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarvel;
using Clock = std::chrono::steady_clock;
using bench::fail;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

bool settled(download::DownloadQueue& queue) {
  const auto jobs = download::queue::list_jobs(queue);
  return std::none_of(jobs.begin(), jobs.end(), [](const download::Job& job) {
    return job.status == download::JobStatus::Queued || job.status == download::JobStatus::Running;
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <work folder> [files] [runs]\n", argv[0]);
    return 2;
  }
  const fs::path work = argv[1];
  const std::size_t files = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
  const auto key = testing::generate_ed25519_key_pair();
  const auto library = work / "library";
  if (!bench::write_signed_state(library, "many", files, key)) fail("cannot write the installed state");

  install::apply::JobEnvironment env;
  env.keys = testing::trust(key, "bench");
  download::QueueOptions options;
  options.downloads_dir = work / "downloads";
  options.events = std::make_shared<bench::NullSink>();
  options.config.platform = contracts::Platform::LinuxX64;
  options.hooks = install::queue_hooks(std::move(env));
  // The installed build read as a cache miss reads it: the whole state verified.
  std::atomic<bool> reading = false;
  std::atomic<bool> read_done = false;
  options.hooks.installed_build_id = [&, read = options.hooks.installed_build_id](const fs::path& dir) {
    reading = true;
    auto build_id = read(dir);
    read_done = true;
    if (build_id.empty()) fail("the state does not verify");
    return build_id;
  };
  // The job itself is not measured: it ends at once.
  options.hooks.run_job = [](const download::JobRun&) -> download::JobResult {
    return std::unexpected(errors::CoreError::not_found());
  };
  const auto queue = download::queue::load_queue(std::move(options));
  const std::vector<fs::path> libraries{library};
  download::queue::start_queue(*queue, libraries);

  std::printf("N = %zu, state %.1f MB\n", files,
              static_cast<double>(fs::file_size(install::installed_state_path(library / "many"))) / 1e6);
  std::printf("%-5s %12s %10s %14s %14s\n", "run", "enqueue ms", "answers", "median ms", "longest ms");
  std::vector<double> enqueues;
  std::vector<double> longest;
  for (int run = 0; run < runs; ++run) {
    reading = false;
    read_done = false;
    std::atomic<bool> done = false;
    double enqueue_ms = 0;
    std::thread enqueue([&] {
      const auto start = Clock::now();
      auto job = download::queue::enqueue_job(*queue, download::JobKind::Install, "many", library,
                                              records::GameChannel::Stable);
      enqueue_ms = ms_since(start);
      if (!job) fail("the enqueue failed: " + job.error().display());
      done = true;
    });
    while (!reading) std::this_thread::yield();
    std::vector<double> answers;
    // Asked while the state is verified; an answer begun before the verification ended counts whole.
    while (!read_done && !done) {
      const auto start = Clock::now();
      (void)download::queue::list_jobs(*queue);
      answers.push_back(ms_since(start));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    enqueue.join();
    while (!settled(*queue)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double most = answers.empty() ? 0 : *std::max_element(answers.begin(), answers.end());
    std::printf("%-5d %12.1f %10zu %14.2f %14.2f\n", run + 1, enqueue_ms, answers.size(), median(answers),
                most);
    std::fflush(stdout);
    enqueues.push_back(enqueue_ms);
    longest.push_back(most);
  }
  const double enqueue_median = median(enqueues);
  const double longest_median = median(longest);
  std::printf("medians: the enqueue (state verified) %.1f ms; a command's longest answer meanwhile %.2f ms\n",
              enqueue_median, longest_median);
  std::printf("aim: no command waits for the verification (longest answer under a tenth of it): %s\n",
              longest_median < enqueue_median / 10 ? "met" : "NOT met");
  download::queue::shutdown_queue(*queue);
  fs::remove_all(library);
  fs::remove_all(work / "downloads");
  return 0;
}
