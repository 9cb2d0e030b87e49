/*
 * Runs a program under strace and turns the log into a list of calls with split arguments and a
 * success flag. `run_traced` writes the log and `read_calls` parses its text. The remaining
 * helpers turn single arguments into paths: `unquote` for names, `fd_path` for annotated
 * descriptors, and `at` to join the two.
 */
#include "tarvel/testing/strace_log.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>
#include <utility>

namespace tarvel::testing::strace {

namespace fs = std::filesystem;

// Splits at commas outside quotes and brackets, so `3</tmp/a,b>, "x, y", 0` gives three arguments.
// Quotes and annotations stay in the text for `unquote` and `fd_path`.
std::vector<std::string> split_args(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  int depth = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      current += c;
      // Takes the escaped character along, so that `\"` does not end the string.
      if (c == '\\' && i + 1 < text.size())
        current += text[++i];
      else if (c == '"')
        quoted = false;
      continue;
    }
    if (c == '"') quoted = true;
    if (c == '<' || c == '{' || c == '[') ++depth;
    if (c == '>' || c == '}' || c == ']') --depth;
    if (c == ',' && depth == 0) {
      out.push_back(current);
      current.clear();
      if (i + 1 < text.size() && text[i + 1] == ' ') ++i;
      continue;
    }
    current += c;
  }
  if (!current.empty()) out.push_back(current);
  // A call joined again after another thread's keeps the blank before "<unfinished ...>".
  for (auto& arg : out) {
    while (!arg.empty() && arg.back() == ' ') arg.pop_back();
  }
  return out;
}

std::vector<Call> read_calls(const std::string& log) {
  std::vector<Call> calls;
  // Keyed by pid: a thread waits in one call at a time, so one open beginning per pid is enough.
  std::map<std::string, std::string> unfinished;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    const auto space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::string pid = line.substr(0, space);
    std::string rest = line.substr(space + 1);
    while (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
    if (rest.ends_with("<unfinished ...>")) {
      // 16 is the length of "<unfinished ...>"; the 9 below is that of " resumed>". The joined
      // text then parses like a call logged on one line.
      unfinished[pid] = rest.substr(0, rest.size() - 16);
      continue;
    }
    if (rest.starts_with("<... ")) {
      const auto resumed = rest.find(" resumed>");
      if (resumed == std::string::npos || !unfinished.contains(pid)) continue;
      rest = unfinished[pid] + rest.substr(resumed + 9);
      unfinished.erase(pid);
    }
    const auto open = rest.find('(');
    // Searches from the end because a quoted name may itself contain ") = ". Lines without a call
    // and a result are skipped.
    const auto equals = rest.rfind(") = ");
    if (open == std::string::npos || equals == std::string::npos || equals < open) continue;
    Call call;
    call.name = rest.substr(0, open);
    call.args = split_args(std::string_view(rest).substr(open + 1, equals - open - 1));
    call.ok = !rest.substr(equals + 4).starts_with("-1");
    calls.push_back(std::move(call));
  }
  return calls;
}

// Gives an empty string for anything that does not start with a quote, such as NULL.
std::string unquote(std::string_view text) {
  std::string out;
  if (text.size() < 2 || text.front() != '"') return out;
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    if (text[i] == '\\' && i + 2 < text.size()) ++i;
    out += text[i];
  }
  return out;
}

// `3</tmp/a>` gives /tmp/a. Cutting at the first '<' and the final '>' keeps a '>' inside the
// name.
std::optional<fs::path> fd_path(std::string_view text) {
  const auto open = text.find('<');
  if (open == std::string_view::npos || !text.ends_with('>')) return std::nullopt;
  return fs::path(std::string(text.substr(open + 1, text.size() - open - 2)));
}

std::optional<fs::path> live_fd_path(std::string_view text) {
  auto path = fd_path(text);
  // Linux adds this suffix to the descriptor's path once the file is unlinked, so the path no
  // longer leads to it.
  if (path && path->native().ends_with(" (deleted)")) return std::nullopt;
  return path;
}

// Resolves a name as the *at calls do: an absolute name ignores `dir`. Works on the text alone, so
// the files may be gone by now: /tmp/a with "../b" gives /tmp/b.
fs::path at(const std::optional<fs::path>& dir, std::string_view quoted) {
  const fs::path name = unquote(quoted);
  if (name.is_absolute() || !dir) return name.lexically_normal();
  return (*dir / name).lexically_normal();
}

// Compares whole path elements: /tmp/ab is not below /tmp/a, but /tmp/a itself counts. `dir` must
// not end in a slash, which would add an empty element that fails to match.
bool below(const fs::path& path, const fs::path& dir) {
  const auto [end, _] = std::mismatch(dir.begin(), dir.end(), path.begin(), path.end());
  return end == dir.end();
}

std::expected<ProcessResult, std::string> run_traced(const fs::path& log, std::string program,
                                                     const std::vector<std::string>& args) {
  std::vector<std::string> traced = {"-f",
                                     "-y",
                                     "-qq",
                                     "-e",
                                     "signal=none",
                                     "-o",
                                     log.string(),
                                     "-e",
                                     "trace=" + std::string(kFolderCalls),
                                     std::move(program)};
  traced.insert(traced.end(), args.begin(), args.end());
  // Leak detection is off because LeakSanitizer does not work under ptrace, which strace uses.
  return run_process({.program = "strace",
                      .args = std::move(traced),
                      .env = {{"ASAN_OPTIONS", "detect_leaks=0"}},
                      .timeout = std::chrono::minutes(2)});
}

}  // namespace tarvel::testing::strace
