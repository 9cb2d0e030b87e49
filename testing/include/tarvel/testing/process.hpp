#pragma once
// Runs a real executable for a test and collects what it printed and how it ended.

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarvel::testing {

struct ProcessSpec {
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
std::expected<ProcessResult, std::string> run_process(const ProcessSpec& request);

}  // namespace tarvel::testing
