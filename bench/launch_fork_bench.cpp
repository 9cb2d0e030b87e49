// What starting a game costs the launcher while a download runs. A fork of the launcher copies its page
// tables and takes its allocator's locks, a cost that grows with its size and threads; the launch's held
// child (spawn_held) is a small program of its own started by posix_spawn, which copies nothing.
//
//   tarvel-launch-fork-bench [samples] [MiB] [ballast MiB] [threads]
//
// `ballast MiB` of heap (written, in 64 KiB blocks) and `threads` idle threads make the process the size
// of the launcher with its window (about 33 MiB of its own memory and 25 threads); both default to 0.
// One process downloads and installs a build of MiB (default 256) through the download queue, against a
// storage on 127.0.0.1 (a process of its own) throttled so the download lasts; while it downloads, it starts
// /bin/true in three ways, interleaved, `samples` times each (default 200), and prints for each the median,
// 90th percentile and largest time of the call the launcher waits on:
//   fork        fork() alone, until it returns in the parent;
//   spawn_held  the launch's own start of a held child, until the waiting child runs;
//   posix_spawn the same program started without copying the launcher, the floor.
// The same is measured once before the download starts, with the process's size and thread count.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_kit.hpp"
#include "tarvel/contracts/trusted_keys.hpp"
#include "tarvel/download/queue.hpp"
#include "tarvel/install/job.hpp"
#include "tarvel/play/process.hpp"
#include "tarvel/testing/build_maker.hpp"
#include "tarvel/testing/fake_storage.hpp"
#include "tarvel/testing/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace tarvel;
using Clock = std::chrono::steady_clock;

constexpr const char* kProgram = "/bin/true";

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

double time_fork() {
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  const double took = ms_since(start);
  if (pid > 0) reap(pid);
  return took;
}

double time_spawn_held() {
  const auto start = Clock::now();
  auto held = play::spawn_held({kProgram, {}, "/", {}});
  const double took = ms_since(start);
  if (!held) std::cerr << "spawn_held: " << held.error() << "\n";
  return took;  // dropped unreleased: the child ends and is reaped here, outside the timing
}

double time_posix_spawn() {
  char* argv[] = {const_cast<char*>(kProgram), nullptr};
  pid_t pid = -1;
  const auto start = Clock::now();
  const int error = ::posix_spawn(&pid, kProgram, nullptr, nullptr, argv, environ);
  const double took = ms_since(start);
  if (error == 0) reap(pid);
  return took;
}

std::string status_field(const std::string& key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key + ":")) {
      const auto value = line.find_first_not_of(" \t", key.size() + 1);
      return line.substr(value);
    }
  }
  return "?";
}

void measure(const std::string& when, int samples, const std::function<bool()>& still) {
  std::vector<double> fork_ms;
  std::vector<double> held_ms;
  std::vector<double> spawn_ms;
  const std::string size = status_field("VmRSS");
  const std::string threads = status_field("Threads");
  for (int i = 0; i < samples && still(); ++i) {
    fork_ms.push_back(time_fork());
    held_ms.push_back(time_spawn_held());
    spawn_ms.push_back(time_posix_spawn());
  }
  std::cout << when << ": " << fork_ms.size() << " samples, resident " << size << ", " << threads
            << " threads\n";
  const auto row = [](const char* name, std::vector<double> ms) {
    if (ms.empty()) return;
    std::ranges::sort(ms);
    std::cout << "  " << std::left << std::setw(12) << name << std::right << std::fixed
              << std::setprecision(3) << " median " << std::setw(8) << ms[ms.size() / 2] << " ms   p90 "
              << std::setw(8) << ms[ms.size() * 9 / 10] << " ms   max " << std::setw(8) << ms.back()
              << " ms\n";
  };
  row("fork", fork_ms);
  row("spawn_held", held_ms);
  row("posix_spawn", spawn_ms);
}

// The storage's side, in a process of its own so its chunks don't swell the process whose fork is
// measured: makes a build of `mib` MiB, serves its chunks throttled, writes the envelope, key and links
// into `folder`, says "ready" on `ready` and serves until `hold` closes.
int serve(const fs::path& folder, std::uint64_t mib, int ready, int hold) {
  testing::BuildRecipe recipe;
  recipe.game_slug = "bench";
  recipe.chunk_size = 1 << 20;
  std::mt19937_64 random(42);
  const std::uint64_t file_size = 4ULL << 20;
  for (std::uint64_t i = 0; i * file_size < (mib << 20); ++i) {
    std::string bytes(file_size, '\0');
    bench::fill_random(random, bytes, file_size);
    recipe.files.push_back({"data/f" + std::to_string(i) + ".bin", std::move(bytes), i == 0});
  }
  const auto key = testing::generate_ed25519_key_pair();
  auto made = testing::make_build(recipe, key, "bench");
  recipe.files.clear();
  testing::FakeStorage storage;
  std::ofstream links(folder / "links.txt");
  for (auto& [sha, bytes] : made.chunks) {
    links << sha << " " << storage.sign_url(sha, 4102444800) << "\n";
    storage.add_chunk(sha, std::move(bytes));
  }
  links.close();
  made.chunks.clear();
  std::ofstream(folder / "envelope.json") << made.envelope.to_json_text();
  std::ofstream(folder / "key.txt") << key.public_base64();
  // About a minute of download, so every sample is taken while it runs.
  storage.set_throttle(std::max<std::uint64_t>((mib << 20) / 60, 1 << 20));
  const char byte = 1;
  if (::write(ready, &byte, 1) != 1) return 1;
  char ignored = 0;
  while (::read(hold, &ignored, 1) > 0) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int samples = argc > 1 ? std::stoi(argv[1]) : 200;
  const std::uint64_t mib = argc > 2 ? std::stoull(argv[2]) : 256;
  const std::uint64_t ballast_mib = argc > 3 ? std::stoull(argv[3]) : 0;
  const int idle_threads = argc > 4 ? std::stoi(argv[4]) : 0;
  const testing::TempDir dir;

  int ready[2] = {-1, -1};
  int hold[2] = {-1, -1};
  if (::pipe(ready) != 0 || ::pipe(hold) != 0) return 1;
  const pid_t server = ::fork();
  if (server == 0) {
    ::close(ready[0]);
    ::close(hold[1]);
    ::_exit(serve(dir.path(), mib, ready[1], hold[0]));
  }
  ::close(ready[1]);
  ::close(hold[0]);
  char byte = 0;
  if (server < 0 || ::read(ready[0], &byte, 1) != 1) {
    std::cerr << "the storage didn't start\n";
    return 1;
  }

  auto build = bench::read_served_build(dir.path(), "7c9e6679-7425-40de-944b-e07fc1f90ae7", "1.0.0");
  if (!build) return 1;
  const fs::path library = dir / "library";
  auto queue = bench::start_install_queue(dir / "downloads", library, build->source, std::move(build->keys));

  std::vector<std::unique_ptr<char[]>> ballast;
  for (std::uint64_t i = 0; i < ballast_mib * 16; ++i) {
    ballast.push_back(std::make_unique<char[]>(64 << 10));
    std::fill_n(ballast.back().get(), 64 << 10, static_cast<char>(i));
  }
  std::mutex idle_mutex;
  std::condition_variable idle_wake;
  bool idle_end = false;
  std::vector<std::thread> idle;
  for (int i = 0; i < idle_threads; ++i) {
    idle.emplace_back([&] {
      std::unique_lock lock(idle_mutex);
      idle_wake.wait(lock, [&] { return idle_end; });
    });
  }

  measure("before the download", samples, [] { return true; });

  auto job = download::queue::enqueue_job(*queue, frontend::JobKind::Install, "bench", library,
                                          records::GameChannel::Stable);
  if (!job) {
    std::cerr << "install: " << job.error().display() << "\n";
    return 1;
  }
  const auto downloading = [&] {
    const auto jobs = download::queue::list_jobs(*queue);
    return !jobs.empty() && jobs.front().progress &&
           jobs.front().progress->phase == frontend::ProgressPhase::Downloading &&
           jobs.front().progress->bytes_done > 0;
  };
  for (const auto start = Clock::now(); !downloading();
       std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
    if (Clock::now() - start > std::chrono::seconds(60)) {
      std::cerr << "the download never started\n";
      return 1;
    }
  }
  measure("during the download", samples, downloading);
  if (!downloading()) std::cerr << "the download ended before every sample was taken\n";
  (void)download::queue::cancel_job(*queue, job->id);
  {
    const std::lock_guard lock(idle_mutex);
    idle_end = true;
  }
  idle_wake.notify_all();
  for (auto& thread : idle) thread.join();
  ::close(hold[1]);
  reap(server);
  return 0;
}
