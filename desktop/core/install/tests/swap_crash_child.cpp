// Runs one swap for the crash tests: `swap_crash_child <game folder> <journal file> <step> [lock]`
// commits the journal and, when `step` steps are done, says "step <n>" and waits on its input, where the
// test kills it, or sends "c" to let the swap go on. Without a kill it ends with "done" or "error <text>".
// With "lock" it holds the game folder's lock from before the swap to its end, as a job does. A `step` of
// "journal" kills it with SIGXFSZ at the first byte of the journal, after the backup folder is made; one
// of "fail:<n>" fails step n with an I/O error, so the swap rolls back. `swap_crash_child <game folder>
// recover` settles the folder as a start does.

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "tarvel/folders/read_file.hpp"
#include "tarvel/install/game_lock.hpp"
#include "tarvel/install/swap.hpp"

namespace {

void say(const std::string& line) {
  const std::string text = line + "\n";
  (void)::write(STDOUT_FILENO, text.data(), text.size());
}

}  // namespace

int main(int argc, char** argv) {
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
