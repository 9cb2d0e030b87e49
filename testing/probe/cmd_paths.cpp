// Sub-commands for the portable path rules. Input is the argument as given, or standard input byte
// for byte when the argument is "-".
#include <string>

#include "probe.hpp"
#include "tarvel/contracts/paths.hpp"

namespace paths = tarvel::contracts::paths;

namespace tarvel::probe {
namespace {

int check_path(std::span<const std::string_view> args) {
  if (args.size() != 1) return usage_error("check-path");
  const auto error = paths::check_path(arg_or_stdin(args[0]));
  print_line(error ? "{\"ok\":false,\"error\":" + json_string(paths::code(*error)) + "}" : "{\"ok\":true}");
  return 0;
}

int reserved_name(std::span<const std::string_view> args) {
  if (args.size() != 1) return usage_error("reserved-name");
  print_line(std::string("{\"reserved\":") +
             (paths::is_reserved_name(arg_or_stdin(args[0])) ? "true" : "false") + "}");
  return 0;
}

const Registration kCheckPath{"check-path", "PATH|-", &check_path};
const Registration kReservedName{"reserved-name", "SEGMENT|-", &reserved_name};

}  // namespace
}  // namespace tarvel::probe
