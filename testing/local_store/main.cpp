// tarvel-local-store: a store on 127.0.0.1 to try the launcher against. Options:
//   --folder=DIR          where the public files and the request log go (default: a new folder under
//                         the temporary folder)
//   --offer-update[=V]    offer a launcher update, version V (default 0.2.0)
//   --game-seconds=N      how long each game runs (default 3)
//   --hold-games          each game runs until the folder's file "end-game" shows instead (the test
//                         lets it end); it takes the file away as it ends
//   --games-ignore-term   each game ignores SIGTERM, so a stop waits before it forces the end
//   --stall-chunks=BYTES  the first request of each longer chunk sends BYTES and then holds until the
//                         store stops (to cut a download off at a known place)
//   --extra-owned=N       N made-up games in the person's library besides the catalogue's, to try a
//                         large library
//   --hold=NAMES          hold these parts of the store from the start (see `LocalStore::hold`): each
//                         request is read and never answered
//   --token-seconds=N     the access tokens' lifetime (default 3600; 30 or less: stale at once)
// Prints "name=value" lines (folder, api, issuer, storage and the files), then "ready"; runs until
// SIGINT or SIGTERM. On SIGUSR1 the parts named in the folder's file "hold" stop answering, or the whole
// API when there is no such file. SIGUSR2 holds every picture request until the next SIGUSR2, which
// answers them. The folder's file "gate", read at each API request, resets, answers 503, holds or delays
// the requests whose path starts as it names (lines "reset|503|hold|delay=MS|drop|wait PATH-START");
// "drop" carries the request out and then closes without its answer; "wait" answers once the gate no
// longer says so. The file "id-gate" does the same for the identity service's
// requests, where "400" also refuses the refresh token for good (lines "reset|503|400|hold|delay=MS
// PATH-START", for example "503 /token").

#include <signal.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "local_store.hpp"

namespace {

std::optional<std::string> option(std::string_view arg, std::string_view name) {
  if (arg == name) return std::string();
  if (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=')
    return std::string(arg.substr(name.size() + 1));
  return std::nullopt;
}

int usage(std::string_view why) {
  std::cerr << "tarvel-local-store: " << why
            << "\nusage: tarvel-local-store [--folder=DIR] [--offer-update[=VERSION]] [--game-seconds=N]\n"
               "       [--hold-games] [--games-ignore-term] [--stall-chunks=BYTES] [--extra-owned=N] [--hold=NAMES] "
               "[--token-seconds=N]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  tarvel::local_store::Options options;
  std::string held_at_start;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (const auto folder = option(arg, "--folder"); folder && !folder->empty()) {
      options.folder = fs::absolute(*folder);
    } else if (const auto version = option(arg, "--offer-update")) {
      options.offer_update = true;
      if (!version->empty()) options.update_version = *version;
    } else if (const auto seconds = option(arg, "--game-seconds");
               seconds && !seconds->empty() && seconds->size() < 4 &&
               seconds->find_first_not_of("0123456789") == std::string::npos) {
      options.game_seconds = std::stoi(*seconds);
    } else if (arg == "--hold-games") {
      options.hold_games = true;
    } else if (arg == "--games-ignore-term") {
      options.games_ignore_term = true;
    } else if (const auto stall = option(arg, "--stall-chunks");
               stall && !stall->empty() && stall->size() < 10 &&
               stall->find_first_not_of("0123456789") == std::string::npos) {
      options.stall_chunks_after = std::stoull(*stall);
    } else if (const auto extra = option(arg, "--extra-owned");
               extra && !extra->empty() && extra->size() < 8 &&
               extra->find_first_not_of("0123456789") == std::string::npos) {
      options.extra_owned = std::stoull(*extra);
    } else if (const auto hold = option(arg, "--hold"); hold && !hold->empty()) {
      held_at_start = *hold;
    } else if (const auto lifetime = option(arg, "--token-seconds");
               lifetime && !lifetime->empty() && lifetime->size() < 8 &&
               lifetime->find_first_not_of("0123456789") == std::string::npos) {
      options.token_seconds = std::stoll(*lifetime);
    } else {
      return usage("unknown option " + std::string(arg));
    }
  }
  if (options.folder.empty()) {
    std::error_code error;
    std::string pattern = (fs::temp_directory_path(error) / "tarvel-local-store-XXXXXX").string();
    if (error || ::mkdtemp(pattern.data()) == nullptr)
      return usage("cannot make a folder under the temporary folder");
    options.folder = pattern;
  }
  // The test authority keeps its certificate file in a temporary folder: inside ours, like everything.
  const fs::path scratch = options.folder / "tmp";
  std::error_code error;
  fs::create_directories(scratch, error);
  ::setenv("TMPDIR", scratch.c_str(), 1);

  // Blocked before any server thread starts, so every thread inherits the mask and sigwait sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGUSR1);
  sigaddset(&stop_signals, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::string failure;
  auto store = tarvel::local_store::LocalStore::start(options, failure);
  if (!store) return usage(failure);
  if (!store->hold(held_at_start)) return usage("unknown part to hold in " + held_at_start);
  const fs::path& folder = store->folder();
  std::cout << "folder=" << folder.string() << "\n"
            << "api=" << store->api_url() << "\n"
            << "issuer=" << store->issuer() << "\n"
            << "storage=" << store->storage_url() << "\n"
            << "settings=" << (folder / tarvel::local_store::kSettingsFile).string() << "\n"
            << "ca=" << (folder / tarvel::local_store::kCaFile).string() << "\n"
            << "web-cert=" << (folder / tarvel::local_store::kWebCertFile).string() << "\n"
            << "trusted-keys=" << (folder / tarvel::local_store::kTrustedKeysFile).string() << "\n"
            << "log=" << (folder / tarvel::local_store::kLogFile).string() << "\n"
            << "state=" << (folder / tarvel::local_store::kStateFile).string() << "\n"
            << "saves=" << (folder / tarvel::local_store::kSavesDir).string() << "\n"
            << "ready" << std::endl;
  int signal = 0;
  while (sigwait(&stop_signals, &signal) == 0 && (signal == SIGUSR1 || signal == SIGUSR2)) {
    if (signal == SIGUSR1) {
      std::ifstream file(folder / "hold");
      const std::string names = file ? std::string(std::istreambuf_iterator<char>(file), {}) : "api";
      if (!store->hold(names)) std::cerr << "tarvel-local-store: unknown part to hold in " << names << "\n";
    } else {
      store->toggle_pictures();
    }
  }
  store->stop();
  return 0;
}
