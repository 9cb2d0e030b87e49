// Sub-commands for the core services: the launcher's time texts and its settings file.
#include <cstdint>
#include <optional>
#include <string>

#include "probe.hpp"
#include "tarvel/clock/time_text.hpp"

namespace tarvel::probe {
namespace {

int time_format(std::span<const std::string_view> args) {
  if (args.size() != 1) return usage_error("time-format");
  const std::string text(args[0]);
  const auto ms = clock::parse_decimal(text, 0, text.size());
  if (!ms) return usage_error("time-format");
  print_line("{\"text\":" + json_string(clock::format_timestamp(*ms)) + "}");
  return 0;
}

int time_parse(std::span<const std::string_view> args) {
  if (args.size() != 1) return usage_error("time-parse");
  const std::string text = arg_or_stdin(args[0]);
  const auto ms = clock::parse_timestamp(text);
  print_line(std::string("{\"ms\":") + (ms ? std::to_string(*ms) : "null") + "}");
  return 0;
}

const Registration kTimeFormat{"time-format", "EPOCH_MS  (prints {\"text\": time text})", &time_format};
const Registration kTimeParse{"time-parse", "TEXT|-  (prints {\"ms\": epoch ms or null})", &time_parse};

}  // namespace
}  // namespace tarvel::probe
