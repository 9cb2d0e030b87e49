#pragma once
// The system's side of running games: starting a program, watching a child the launcher started, and
// recognising and stopping a process by its id and start time.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace tarvel::play {

struct SpawnRequest {
  std::filesystem::path program;
  std::vector<std::string> args;  ///< after the program itself
  std::filesystem::path working_dir;
  /// Added to the launcher's environment; each replaces a launcher variable of exactly the same name.
  std::vector<std::pair<std::string, std::string>> env;
};

/// How a child ended: its exit code (128 + signal number for a signal), none when it could not be read.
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
  /// Runs the program in the waiting child. Fails with the system's error when it cannot be run; the
  /// child has then ended and been reaped.
  std::expected<OwnedProcess, std::string> release() &&;

 private:
  friend std::expected<HeldProcess, std::string> spawn_held(const SpawnRequest& request,
                                                            const std::filesystem::path& release_marker);
  HeldProcess(pid_t pid, int go, int status) : pid_(pid), go_(go), status_(status) {}

  pid_t pid_ = -1;
  int go_ = -1;      // writing end the child waits on
  int status_ = -1;  // reading end the child reports a failure on; closed by a successful exec
};

/// Makes the waiting child for `request`: the launch helper ("tarvel-launch-helper", beside the running
/// program), started without copying the launcher, that becomes the program once released. A failure
/// to start it or set its folder or streams is the system's error. Every path is made absolute first:
/// the child changes folder before it uses them. When `release_marker` is not empty, the child deletes
/// that file once released, just before the program starts, and puts it back if the program can't be
/// started, so a later start can tell a child that never ran from a game that did. The program starts
/// with no signal blocked or ignored.
std::expected<HeldProcess, std::string> spawn_held(const SpawnRequest& request,
                                                   const std::filesystem::path& release_marker = {});

/// Starts the program without a shell in its own session, standard streams on the null device and no
/// descriptor of the launcher. The error is the system's ("Permission denied (os error 13)").
std::expected<OwnedProcess, std::string> spawn_process(const SpawnRequest& request);

/// The start of process `pid` in clock ticks after boot, none when there is no such live process (a
/// zombie counts as ended) or it can't be read.
std::optional<std::uint64_t> process_start_time(std::uint32_t pid);

/// Kills `pid` only when it still is the process that started at `expected_start`; a process that is
/// gone or is another one is left alone and counts as success.
std::expected<void, std::error_code> terminate_process(std::uint32_t pid, std::uint64_t expected_start);

/// The system's text for an error number, then " (os error N)".
std::string os_error_text(int error_number);

}  // namespace tarvel::play
