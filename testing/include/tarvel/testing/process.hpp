#pragma once
// Runs a real executable for a test and collects what it printed and how it ended.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvel::testing {

struct ProcessRequest {
  std::string program{};  ///< a path, or a bare name looked up in PATH
  std::vector<std::string> args{};
  std::optional<std::string> stdin_text{};   ///< nullopt: standard input is /dev/null
  std::map<std::string, std::string> env{};  ///< set on top of this process's environment
  std::vector<std::string> unset_env{};      ///< removed from the inherited environment
  std::optional<std::filesystem::path> cwd{};
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
};

struct ProcessResult {
  int exit_code = -1;      ///< the exit status, or -1 when a signal ended the process
  int signal = 0;          ///< the signal that ended it, 0 when it exited
  bool timed_out = false;  ///< the time-out passed and the process group was killed
  std::string out{};
  std::string err{};

  [[nodiscard]] bool exited_ok() const { return exit_code == 0 && !timed_out; }
};

/// Starts `request.program` in its own process group, feeds it the standard input text, and collects
/// standard output and error until it ends. When the time-out passes, the whole group is killed and
/// `timed_out` is set. Fails (with a sentence) only when the program cannot be started.
std::expected<ProcessResult, std::string> run_process(const ProcessRequest& request);

/// A field of this process's own status ("VmRSS:", "VmHWM:") in KiB; 0 when it isn't there.
std::uint64_t status_kib(std::string_view field);

/// A program left running while the test talks to it: its output is read line by line, its standard
/// input written, and it can be killed at a chosen moment. Standard error goes to the test's own.
/// The destructor kills the process group and reaps it. One thread uses it at a time.
class ChildProcess {
 public:
  /// Starts `request.program` in its own process group with a pipe on standard input (`stdin_text`, when
  /// given, is written first) and one on standard output. `timeout` is not used.
  static std::expected<ChildProcess, std::string> start(const ProcessRequest& request);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  /// The next line of standard output without its line break; none when the output ends or nothing
  /// arrives within `timeout` (a guard against a hung child, not a pause).
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  /// Writes all of `text` to its standard input; false once it has closed its end.
  bool write(std::string_view text);
  /// Sends `signal` to the process group and waits for the process; `out` holds the output not yet read.
  ProcessResult kill(int signal);
  /// Closes standard input and waits for the process to end by itself; `out` as for `kill`.
  ProcessResult wait();
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  ChildProcess(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}
  ProcessResult reap();

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string pending_;
};

}  // namespace tarvel::testing
