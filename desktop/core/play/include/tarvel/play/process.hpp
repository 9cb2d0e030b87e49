#pragma once
// The system's side of running games: starting a program, watching a child the launcher started, and
// recognising and stopping a process by its id and start time.
//
// A game is every process started for it. The launch helper that starts the program stays as its parent
// and as the reaper of all the processes under it (those whose parent ends come back to it), and ends
// only after the last of them: the helper's pid and start time stand for the whole game, to the launcher
// that started it and to a later one alike.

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

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool ended_ = false;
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
/// a later start can tell a child that never ran from a game that did. The program starts with no
/// signal blocked or ignored. A stop (`terminate_process`) kills what is left of the game `kStopWait`
/// after it asked it to end.
std::expected<HeldProcess, std::string> spawn_held(const SpawnRequest& request,
                                                   const std::filesystem::path& release_marker = {});

/// Starts the program without a shell in its own session, standard streams on the null device and no
/// descriptor of the launcher, under its keeper. The error is the system's ("Permission denied (os
/// error 13)").
std::expected<OwnedProcess, std::string> spawn_process(const SpawnRequest& request);

/// The start of process `pid` in clock ticks after boot, none when there is no such live process (a
/// zombie counts as ended) or it can't be read.
std::optional<std::uint64_t> process_start_time(std::uint32_t pid);

/// Stops `pid` only when it still is the process that started at `expected_start`; a process that is
/// gone or is another one is left alone and counts as success. A launch helper is asked to stop its game
/// (SIGTERM to every process of it, SIGKILL to those left after its stop wait) and ends after the last;
/// any other process (the game of a play recorded before games had a keeper) is killed. Never waits.
std::expected<void, std::error_code> terminate_process(std::uint32_t pid, std::uint64_t expected_start);

/// The system's text for an error number, then " (os error N)".
std::string os_error_text(int error_number);

}  // namespace tarvel::play
