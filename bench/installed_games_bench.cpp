// The installed-games list of a library holding one game of N files, for each N given:
//   tarvel-installed-games-bench <work folder> <N>...
// Beside it, in the same run: a plain read of the game's "installed.json" and the list as it was before
// the cache (every state read, parsed and verified). The first cached list pays the verification once
// for the whole life of that state file; the figure that matters is the warm one.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_kit.hpp"
#include "tarvel/folders/read_file.hpp"
#include "tarvel/install/installed_state.hpp"
#include "tarvel/library_dirs/library_dirs.hpp"
#include "tarvel/testing/build_maker.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarvel;
using Clock = std::chrono::steady_clock;

template <class F>
double seconds_of(F&& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

template <class F>
double median_of(int runs, F&& work) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) times.push_back(seconds_of(work));
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

long peak_rss_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

// A game of `files` files of 4 KiB (one chunk each) installed in `library`; the state is what a job
// writes, signed by `key`.
void install_game(const fs::path& library, const std::string& slug, std::size_t files,
                  const testing::Ed25519KeyPair& key) {
  if (!bench::write_signed_state(library, slug, files, key)) {
    std::fprintf(stderr, "cannot write the installed state\n");
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <work folder> <files>...\n", argv[0]);
    return 2;
  }
  const fs::path work = argv[1];
  const auto key = testing::generate_ed25519_key_pair();
  const auto keys = testing::trust(key, "bench");
  std::printf("%9s %9s %11s %13s %13s %12s %9s\n", "files", "state", "plain read", "verified list",
              "first cached", "cached list", "peak");
  for (int i = 2; i < argc; ++i) {
    const std::size_t files = std::strtoull(argv[i], nullptr, 10);
    const auto library = work / ("library-" + std::to_string(files));
    const auto downloads = work / ("downloads-" + std::to_string(files));
    install_game(library, "game", files, key);
    const auto state_bytes = fs::file_size(install::installed_state_path(library / "game"));
    const int runs = files >= 300000 ? 1 : 3;
    std::size_t listed = 0;
    const double plain = median_of(runs, [&] {
      listed += folders::read_file(install::installed_state_path(library / "game"))->size() > 0;
    });
    const double verified =
        median_of(runs, [&] { listed += library_dirs::installed_games_in(library, keys).size(); });
    const library_dirs::LibraryDirs dirs(downloads, library, keys);
    const double first = seconds_of([&] { listed += dirs.installed_games().size(); });
    const double cached = median_of(21, [&] { listed += dirs.installed_games().size(); });
    if (listed != static_cast<std::size_t>(2 * runs + 22)) {
      std::fprintf(stderr, "a list missed the game (%zu)\n", listed);
      return 1;
    }
    std::printf("%9zu %7.1f MB %9.1f ms %11.1f ms %11.1f ms %10.2f ms %5ld MiB\n", files,
                static_cast<double>(state_bytes) / 1e6, plain * 1e3, verified * 1e3, first * 1e3,
                cached * 1e3, peak_rss_mib());
    std::fflush(stdout);
    fs::remove_all(library);
    fs::remove_all(downloads);
  }
  return 0;
}
