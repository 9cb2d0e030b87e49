// What Play waits for before a game starts, for a game of one file and one of N files (100,000 unless
// given), both installed in one library with a signed state as a job writes it:
//   tarvel-launch-state-bench <work folder> [N]
// Each launch does what the launch command does with the install: the installed-games list finds the
// game's folder, the state is read for the launch (from the installed-games cache, or read and verified
// whole as before the cache: both in the same run), and the game's program (/bin/true copied into the
// game) is started and waited for. Medians of 11 launches after one untimed launch of each. The aim: a
// launch of the N-file game at most 200 ms longer than one of the 1-file game.

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench_kit.hpp"
#include "tarvel/install/installed_state.hpp"
#include "tarvel/library_dirs/installed_cache.hpp"
#include "tarvel/library_dirs/library_dirs.hpp"
#include "tarvel/testing/build_maker.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace tarvel;
using Clock = std::chrono::steady_clock;
using bench::fail;

// A game of `files` files with the state a job writes, its program /bin/true.
void install_game(const fs::path& library, const std::string& slug, std::size_t files,
                  const testing::Ed25519KeyPair& key) {
  if (!bench::write_signed_state(library, slug, files, key)) fail("cannot write the installed state");
  const auto program = library / slug / "data/0/file0.bin";
  fs::create_directories(program.parent_path());
  fs::copy_file("/bin/true", program, fs::copy_options::overwrite_existing);
}

void run_program(const fs::path& program) {
  const std::string path = program.string();
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) fail("cannot start " + path);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    fail(path + " did not end well");
}

// The launch's own steps for `slug`: the list's lookup, the state read by `read` (the program's path
// relative to the game), the program run.
using ReadState = std::function<std::string(const fs::path& game_dir)>;
double launch_ms(const library_dirs::LibraryDirs& dirs, const std::string& slug, const ReadState& read) {
  const auto start = Clock::now();
  std::optional<fs::path> dir;
  for (const auto& game : dirs.installed_games()) {
    if (game.game_slug == slug) dir = game.dir;
  }
  if (!dir) fail(slug + " is not listed");
  run_program(*dir / read(*dir));
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median_ms(const library_dirs::LibraryDirs& dirs, const std::string& slug, const ReadState& read) {
  (void)launch_ms(dirs, slug, read);
  std::vector<double> times;
  for (int i = 0; i < 11; ++i) times.push_back(launch_ms(dirs, slug, read));
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <work folder> [files]\n", argv[0]);
    return 2;
  }
  const fs::path work = argv[1];
  const std::size_t files = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
  const auto key = testing::generate_ed25519_key_pair();
  const auto keys = testing::trust(key, "bench");
  const auto library = work / "library";
  install_game(library, "one", 1, key);
  install_game(library, "many", files, key);
  const library_dirs::LibraryDirs dirs(work / "downloads", library, keys);

  const ReadState whole = [&](const fs::path& dir) {
    auto verified = install::read_installed_state(dir, keys);
    if (!verified) fail("the state does not verify: " + verified.error().display());
    return verified->manifest.launch.exe;
  };
  const ReadState cached = [&](const fs::path& dir) {
    auto entry = library_dirs::verified_entry(dirs.cache_file(), dir, keys);
    if (!entry) fail("the state does not verify: " + entry.error().display());
    return entry->game.launch_exe;
  };

  std::printf("Play, median of 11 (ms)    %10s %12s %12s\n", "1 file", "N files", "N - 1");
  const auto row = [&](const char* name, const ReadState& read) {
    const double one = median_ms(dirs, "one", read);
    const double many = median_ms(dirs, "many", read);
    std::printf("%-26s %10.1f %12.1f %12.1f\n", name, one, many, many - one);
    std::fflush(stdout);
    return many - one;
  };
  std::printf("N = %zu, state %.1f MB\n", files,
              static_cast<double>(fs::file_size(install::installed_state_path(library / "many"))) / 1e6);
  (void)row("state verified whole", whole);
  const double extra = row("state from the cache", cached);
  std::printf("aim: at most 200 ms more for N files: %s\n", extra <= 200 ? "met" : "NOT met");
  fs::remove_all(library);
  fs::remove_all(work / "downloads");
  return 0;
}
