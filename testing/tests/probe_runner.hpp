#pragma once
// Runs the probe executable the way a shell check does and keeps what it printed and its exit code.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

struct ProbeOutcome {
  int exit_code;
  std::string out;
};

/// The probe with `args` (shell words), standard error dropped and `input` as its standard input.
inline ProbeOutcome probe_with_input(const std::string& args, const std::string& input) {
  const auto input_path =
      std::filesystem::temp_directory_path() / ("tarvel-probe-" + std::to_string(::getpid()) + ".in");
  std::ofstream(input_path, std::ios::binary) << input;
  const std::string command =
      std::string(TARVEL_PROBE_PATH) + " " + args + " <" + input_path.string() + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buf[4096];
  for (std::size_t n; pipe != nullptr && (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  const int status = pipe != nullptr ? pclose(pipe) : -1;
  std::filesystem::remove(input_path);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

/// The probe with `args` and an empty standard input.
inline ProbeOutcome probe(const std::string& args) {
  return probe_with_input(args, "");
}
