#pragma once
// Reads the system calls a real process made from a log strace wrote with -f -y, for tests that judge
// the order of a process's file-system changes and flushes.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvel/testing/process.hpp"

namespace tarvel::testing::strace {

/// One call as strace -y wrote it: its name, its arguments as written, and whether it succeeded.
struct Call {
  std::string name;
  std::vector<std::string> args;
  bool ok = false;
};

/// The arguments split at the commas that separate them (not those in strings, <...>, {...} or [...]).
std::vector<std::string> split_args(std::string_view text);

/// The calls of a log written with -f -y (lines "<pid> name(args) = result"), failed ones included; a
/// call split by another thread's ("<unfinished ...>", "<... name resumed>") is joined again.
std::vector<Call> read_calls(const std::string& log);

/// A quoted path argument without its quotes and escapes; empty when it is not quoted.
std::string unquote(std::string_view text);

/// The path a descriptor argument names as written ("3</a/b>", "AT_FDCWD</cwd>"); none when it names none.
std::optional<std::filesystem::path> fd_path(std::string_view text);
/// As fd_path, but none for a descriptor whose file was deleted ("3</a/b (deleted)>").
std::optional<std::filesystem::path> live_fd_path(std::string_view text);

/// The path a call's quoted argument names, taken relative to `dir` unless it is absolute.
std::filesystem::path at(const std::optional<std::filesystem::path>& dir, std::string_view quoted);

/// Whether `path` is `dir` or inside it, by their written components.
bool below(const std::filesystem::path& path, const std::filesystem::path& dir);

/// The calls that change or flush folders: what a power-cut check needs.
inline constexpr std::string_view kFolderCalls =
    "rename,renameat,renameat2,mkdir,mkdirat,rmdir,unlink,unlinkat,fsync,fdatasync,open,openat,creat";

/// Runs `program` with `args` under strace, following its threads and children, tracing kFolderCalls
/// into `log`. The leak check is off in the traced process: it stops the world with ptrace, which strace
/// already holds.
std::expected<ProcessResult, std::string> run_traced(const std::filesystem::path& log, std::string program,
                                                     const std::vector<std::string>& args);

}  // namespace tarvel::testing::strace
