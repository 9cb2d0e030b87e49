#pragma once
// Per-game launch options: extra arguments, environment variables and skipping cloud saves, kept in the
// "gameOptions" section of the settings.

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tarvel/errors/command_error.hpp"
#include "tarvel/json/record.hpp"
#include "tarvel/settings/settings.hpp"

namespace tarvel::play::options {

struct LaunchOptions {
  std::string extra_args;
  std::map<std::string, std::string> env;
  bool skip_cloud_saves = false;
  bool operator==(const LaunchOptions&) const = default;
};
constexpr auto describe(json::Tag<LaunchOptions>) {
  using json::field;
  using L = LaunchOptions;
  constexpr unsigned kOpt = json::kDefaulted | json::kMayBeLeftOff;
  return json::record<L>("LaunchOptions", field<&L::extra_args>("extraArgs", kOpt),
                         field<&L::env>("env", kOpt), field<&L::skip_cloud_saves>("skipCloudSaves", kOpt));
}

inline constexpr std::size_t kMaxExtraArgsBytes = 8192;
inline constexpr std::size_t kMaxEnvVars = 64;

/// The game's stored options; the defaults when none are stored or they don't read.
LaunchOptions load_launch_options(const settings::Settings& settings, std::string_view slug);
/// Validates, then sets (or, for the defaults, removes) the game's entry in `settings`; writes no file.
std::expected<void, errors::CommandError> store_launch_options(settings::Settings& settings,
                                                               std::string_view slug,
                                                               const LaunchOptions& options);
/// The limits every stored or launched set must keep; code "invalid-options".
std::expected<void, errors::CommandError> validate_launch_options(const LaunchOptions& options);
/// Splits the extra-arguments text with shell-like quoting; code "invalid-options".
std::expected<std::vector<std::string>, errors::CommandError> parse_extra_args(std::string_view text);

/// The options as the page receives them: {"extraArgs", "env", "skipCloudSaves"} in that order.
std::string launch_options_json(const LaunchOptions& options);

}  // namespace tarvel::play::options
