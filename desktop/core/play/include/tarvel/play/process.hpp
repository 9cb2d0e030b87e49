#pragma once
// The system's side of running games: starting a program, watching a child the launcher started, and
// recognising and stopping a process by its id and start time.
//
// A game is every process started for it. The launch helper that starts the program stays as its parent
// and as the reaper of all the processes under it (those whose parent ends come back to it), and ends
// only after the last of them: the helper's pid and start time stand for the whole game, to the launcher
// that started it and to a later one alike. The program leads a session of its own, which is recorded
// too. A game whose helper was ended anyway (killed from outside) is still followed by what the launcher
// pinned of it and by its session while that is still provably the game's; never by a number alone.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace tarvel::play {

/// How long a stop lets the game's processes end after the polite signal before it kills them.
inline constexpr std::chrono::milliseconds kStopWait{5000};
/// How long after that a stop keeps killing what is left before it gives up on it.
inline constexpr std::chrono::milliseconds kForcefulWait{5000};

/// What stands for a game's processes in the sessions store: its keeper (the launch helper, or the game
/// itself for a play recorded before games had a keeper) and the session its program leads.
struct GameIds {
  std::uint32_t keeper = 0;
  std::uint64_t keeper_start = 0;  ///< 0: unknown, the keeper counts as gone
  /// The pid of the game's program, which leads the game's session; 0 when not recorded.
  std::uint32_t session = 0;
  std::uint64_t session_start = 0;
  /// Recorded under another start of the computer: no process here is the game, whatever its numbers.
  bool another_boot = false;
};

/// A process of a game that refused a signal.
struct Unstoppable {
  std::uint32_t pid = 0;
  std::string name;  ///< its command name
  std::string why;   ///< "it runs as another user", or the system's text
};

/// What one signal to a whole game did.
struct SignalPass {
  std::size_t signalled = 0;
  std::vector<Unstoppable> refused;
};

struct SpawnRequest {
  std::filesystem::path program;
  std::vector<std::string> args;  ///< after the program itself
  std::filesystem::path working_dir;
  /// Added to the launcher's environment; each replaces a launcher variable of exactly the same name.
  std::vector<std::pair<std::string, std::string>> env;
};

/// How a child ended: its exit code (128 + signal number for a signal), none when it could not be read. For
/// a launch helper, the status its program ended with, given once every process of the game has ended.
struct ProcessEnd {
  std::optional<int> code;
};

/// A child the launcher started, held by a process descriptor until it is reaped. Move-only; any one
/// thread at a time.
class OwnedProcess {
 public:
  OwnedProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  OwnedProcess(OwnedProcess&& other) noexcept;
  OwnedProcess& operator=(OwnedProcess&& other) noexcept;
  OwnedProcess(const OwnedProcess&) = delete;
  OwnedProcess& operator=(const OwnedProcess&) = delete;
  ~OwnedProcess();

  pid_t pid() const { return pid_; }
  /// None while it runs; how it ended once it has (reaping it). Never waits.
  std::optional<ProcessEnd> poll();
  /// Sends SIGKILL, unless it has been reaped.
  void kill();
  /// The game's program under this launch helper and its start; 0 when unknown.
  std::uint32_t game_pid() const { return game_pid_; }
  std::uint64_t game_start() const { return game_start_; }
  void set_game(std::uint32_t pid, std::uint64_t start) {
    game_pid_ = pid;
    game_start_ = start;
  }

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool ended_ = false;
  std::uint32_t game_pid_ = 0;
  std::uint64_t game_start_ = 0;
};

/// A child made for a program that has not started yet: it waits in its own session, with its working
/// folder and standard streams set, until `release`. Dropped unreleased, or left by a launcher that dies,
/// it ends without running anything; so the launcher can record a game before the game exists. Move-only.
class HeldProcess {
 public:
  HeldProcess(HeldProcess&& other) noexcept;
  HeldProcess& operator=(HeldProcess&&) = delete;
  HeldProcess(const HeldProcess&) = delete;
  HeldProcess& operator=(const HeldProcess&) = delete;
  /// Unreleased: lets the child end and reaps it.
  ~HeldProcess();

  pid_t pid() const { return pid_; }
  /// The game's process, made by the child and waiting with it: it leads the game's session. Asked first,
  /// it waits until the child has named it; 0 when the child ended first.
  pid_t game_pid();
  std::uint64_t game_start() {
    (void)game_pid();
    return game_start_;
  }
  /// Starts the program under the waiting child. Fails with the system's error when it cannot be run,
  /// naming the file that is missing when it is one (the program, the interpreter its first line names,
  /// the loader it needs); the child has then ended and been reaped.
  std::expected<OwnedProcess, std::string> release() &&;

 private:
  friend std::expected<HeldProcess, std::string> spawn_held(const SpawnRequest& request,
                                                            const std::filesystem::path& release_marker);
  HeldProcess(pid_t pid, int go, int status, std::string program)
      : pid_(pid), go_(go), status_(status), program_(std::move(program)) {}

  pid_t pid_ = -1;
  pid_t game_pid_ = -1;
  std::uint64_t game_start_ = 0;
  int go_ = -1;      // writing end the child waits on
  int status_ = -1;  // reading end the child reports a failure on; closed by a successful exec
  std::string program_;
};

/// Makes the waiting child for `request`: the launch helper ("tarvel-launch-helper", beside the running
/// program), started without copying the launcher, that starts the program once released and stays as
/// the game's keeper (above). A failure to start it or set its folder or streams is the system's error,
/// with the helper or the folder named when it is missing. Every path is made absolute first: the child
/// changes folder before it uses them. When `release_marker` is not empty, the child deletes that file
/// once released, just before the program starts, and puts it back if the program can't be started, so
/// a later start can tell a child that never ran from a game that did. The program starts in a session
/// and process group of its own with no signal blocked or ignored; the helper is in neither and ignores
/// every signal it can, so nothing the game sends ends it.
std::expected<HeldProcess, std::string> spawn_held(const SpawnRequest& request,
                                                   const std::filesystem::path& release_marker = {});

/// Starts the program without a shell in its own session, standard streams on the null device and no
/// descriptor of the launcher, under its keeper. The error is the system's ("Permission denied (os
/// error 13)").
std::expected<OwnedProcess, std::string> spawn_process(const SpawnRequest& request);

/// The start of process `pid` in clock ticks after boot, none when there is no such live process (a
/// zombie counts as ended) or it can't be read.
std::optional<std::uint64_t> process_start_time(std::uint32_t pid);

/// Asks `pid` to end only when it still is the process that started at `expected_start`; a process that
/// is gone or is another one is left alone and counts as success. For a launch helper every process of
/// its game gets SIGTERM; any other process (the game of a play recorded before games had a keeper) is
/// killed. The error is the system's when nothing could be signalled. Never waits.
std::expected<void, std::error_code> terminate_process(std::uint32_t pid, std::uint64_t expected_start);

/// Whether the game still runs, from one look by what was recorded at its launch: never under another
/// boot; its keeper lives (the same start), or a process of the game's session does while the session's
/// leader (the same start) still holds its number. Once the leader is gone a session number alone proves
/// nothing: it may have been given out again. For a launcher that finds the game again; the launcher
/// that follows it asks its `GameWatch`.
bool game_running(const GameIds& game);

/// The live processes of the game, from one look at the system by the same rule: those below its keeper
/// while it lives (the keeper itself when it is not a launch helper) and those of its session. Pids,
/// unordered.
std::vector<std::uint32_t> game_processes(const GameIds& game);

/// Sends `sig` to every process of the game (`game_processes`). Each is pinned first and signalled only
/// while it still belongs to the game, so a pid reused meanwhile is left alone. With SIGTERM, the keeper
/// and every process signalled also get SIGCONT, so a stopped one can act on it. What refuses (EPERM:
/// another user's process, a set-user-id program) is listed with why.
SignalPass signal_game(const GameIds& game, int sig);

/// Follows one game for as long as it runs: its keeper (held when this launcher started it), and every
/// process of the game it has seen, each pinned by a process descriptor, so a pid given out again is
/// never taken for it. While the keeper lives every process below it is pinned at each look; whatever
/// ends the keeper, what was pinned, what those start and what the game's session holds while a pinned
/// process or the leader proves it is the game's stay followed. One thread at a time.
class GameWatch {
 public:
  GameWatch(GameIds ids, std::optional<OwnedProcess> keeper);
  GameWatch(GameWatch&&) noexcept;
  GameWatch& operator=(GameWatch&&) = delete;
  ~GameWatch();

  struct Look {
    bool running = false;
    /// Running, but the game's program has ended: only a process it left runs (a crash reporter, an
    /// updater).
    bool background = false;
    /// Once ended: the program's status when the keeper saw the end of everything, none otherwise.
    std::optional<int> code;
  };
  Look look();
  const GameIds& ids() const { return ids_; }
  /// The game's live processes as this watch follows them (the keeper only when it is the game itself).
  std::vector<std::uint32_t> processes();
  /// Sends `sig` to each of `processes`, through its descriptor; as `signal_game` otherwise.
  SignalPass signal(int sig);
  /// A stop gives up on what it can't end: the keeper is killed and the game counts as ended once it is
  /// gone, whatever is left of it.
  void give_up();

 private:
  struct Pin {
    std::uint32_t pid = 0;
    int fd = -1;
  };
  bool keeper_alive() const;
  // Lets go of pins whose process ended and pins what is the game now.
  void refresh();

  GameIds ids_;
  std::optional<OwnedProcess> keeper_;
  bool keeper_gone_ = false;
  bool given_up_ = false;
  bool background_ = false;
  bool scan_session_ = true;  // the game's session is to be looked through for processes not yet pinned
  std::vector<Pin> pins_;
  std::optional<int> code_;
};

/// The command name of process `pid`; empty when it can't be read.
std::string process_name(std::uint32_t pid);

/// The system's text for an error number, then " (os error N)".
std::string os_error_text(int error_number);

}  // namespace tarvel::play
