#pragma once
// The user's preferences as kept in "settings.json": eight fixed members and the open-ended tail of
// every other top-level key, carried through a rewrite unchanged.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tarvel/json/enumeration.hpp"
#include "tarvel/json/read_error.hpp"

namespace tarvel::settings {

/// The version of the file's layout this launcher knows.
inline constexpr std::uint32_t kKnownSchemaVersion = 1;

/// Colour theme of the page. Written as "system", "light", "dark".
enum class Theme { System, Light, Dark };
/// Which launcher releases the update check follows. Written as "stable", "beta".
enum class Channel { Stable, Beta };

constexpr auto describe(json::Tag<Theme>) {
  return json::enumeration<Theme>({"system", "light", "dark"});
}
constexpr auto describe(json::Tag<Channel>) {
  return json::enumeration<Channel>({"stable", "beta"});
}

inline std::string_view theme_text(Theme theme) {
  return json::enum_text(theme);
}
inline std::string_view channel_text(Channel channel) {
  return json::enum_text(channel);
}

/// Fields in the order the file lists them. No range checks: every unsigned 32-bit value is kept.
struct Settings {
  std::uint32_t schema_version = kKnownSchemaVersion;
  Theme theme = Theme::System;
  /// The library folder the user chose; none means the default library folder.
  std::optional<std::filesystem::path> library_dir;
  Channel update_channel = Channel::Stable;
  bool check_for_updates = true;
  /// Download bandwidth limit in KiB per second; none means unlimited.
  std::optional<std::uint32_t> download_limit_kib;
  std::uint32_t download_connections = 4;
  bool close_to_tray = false;
  /// Every other top-level key ("account", "gameOptions", keys of newer launchers), sorted by key bytes,
  /// with its value as read.
  std::map<std::string, nlohmann::json> tail;

  bool operator==(const Settings&) const = default;
};

/// The two update fields as the update plugin reads and writes them.
struct UpdateSettings {
  bool check_for_updates = true;
  Channel channel = Channel::Stable;

  bool operator==(const UpdateSettings&) const = default;
};

/// Reads a `Settings` from a parsed JSON object by the file's member rules (no schema check: a
/// "schemaVersion" is kept as given, 1 when absent). Keys match exactly; other keys go to the tail. The
/// error (without a place) is the reader's, for example "invalid type: null, expected a boolean".
std::expected<Settings, std::string> settings_from_value(const nlohmann::json& value);

/// Reads an `UpdateSettings` from an object (both members required, "checkForUpdates" looked for first,
/// other members ignored) or from an array of exactly [boolean, channel].
std::expected<UpdateSettings, std::string> update_settings_from_value(const nlohmann::json& value);

/// {"checkForUpdates":...,"channel":"..."}, compact, in that order.
std::string update_settings_json_text(const UpdateSettings& update);

UpdateSettings update_settings_of(const Settings& settings);
/// Copies both update fields into `settings`, leaving everything else as it is.
void apply_update_settings(const UpdateSettings& update, Settings& settings);

}  // namespace tarvel::settings
