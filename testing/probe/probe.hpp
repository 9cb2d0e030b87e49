#pragma once
// tarvel-probe: a test-only tool exposing pure functions for inspection.
// Every sub-command reads its input from arguments or standard input and prints one line of JSON.

#include <span>
#include <string>
#include <string_view>

namespace tarvel::probe {

/// A sub-command: receives the arguments after its name, prints one JSON line, returns the exit code
/// (0 on success, also when the answer is a refusal the function under inspection gave; 2 on bad usage).
using Command = int (*)(std::span<const std::string_view> args);

/// Registers a sub-command at static-initialisation time:
///   static const tarvel::probe::Registration kReg{"sha256-hex", "TEXT|-", &sha256_hex};
struct Registration {
  Registration(std::string_view name, std::string_view usage, Command command);
};

/// The whole of standard input, as bytes.
std::string read_stdin();

/// The argument, or standard input when the argument is "-".
std::string arg_or_stdin(std::string_view arg);

/// Prints `json_line` followed by a line feed to standard output.
void print_line(std::string_view json_line);

/// A JSON string literal for `text`: quotes, backslashes and control characters escaped, other bytes kept.
std::string json_string(std::string_view text);

/// Prints a usage error for `name` to standard error and returns 2.
int usage_error(std::string_view name);

int run(int argc, char** argv);

}  // namespace tarvel::probe
