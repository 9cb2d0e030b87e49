/*
 * Turns parsed JSON into `Settings` and `UpdateSettings` records, and writes and copies the small
 * update record. `read_settings_value` walks an object and hands each member to `read_member`,
 * which sets a fixed field or files the value in the tail; `into` joins a value reader to its
 * field. Errors travel up as `JsonReadError` and become plain strings in the public readers.
 * Records are built locally and returned only when the whole read succeeded, so a caller never
 * sees a half-filled one.
 */
#include "tarvel/settings/settings.hpp"

#include <limits>

#include "value_reading.hpp"

namespace tarvel::settings {
namespace {

using detail::read_bool;
using detail::read_string;
using detail::read_unsigned;
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// The range check is done in 64 bits before the cast, so 4294967296 is refused instead of wrapping
// to 0.
json::ReadResult<std::uint32_t> read_u32(const nlohmann::json& value) {
  auto number = read_unsigned(value, kU32Max, "u32");
  if (!number) return std::unexpected(std::move(number.error()));
  return static_cast<std::uint32_t>(*number);
}

json::ReadResult<Theme> read_theme(const nlohmann::json& value) {
  return json::enum_from_json_value<Theme>(value);
}

json::ReadResult<Channel> read_channel(const nlohmann::json& value) {
  return json::enum_from_json_value<Channel>(value);
}

// Reads one member into `field` through `reader`, turning the reader's error into the call's.
template <class T, class Reader>
json::ReadResult<void> into(T& field, const nlohmann::json& value, Reader reader) {
  auto read = reader(value);
  if (!read) return std::unexpected(std::move(read.error()));
  // Assigned only after a successful read, so a failure leaves the field as it was. An optional
  // field works too, since the plain value converts to a filled optional.
  field = std::move(*read);
  return {};
}

json::ReadResult<void> read_member(Settings& settings, const std::string& key, const nlohmann::json& value) {
  if (key == "schemaVersion") return into(settings.schema_version, value, read_u32);
  if (key == "downloadConnections") return into(settings.download_connections, value, read_u32);
  if (key == "theme") return into(settings.theme, value, read_theme);
  if (key == "updateChannel") return into(settings.update_channel, value, read_channel);
  if (key == "checkForUpdates") return into(settings.check_for_updates, value, read_bool);
  if (key == "closeToTray") return into(settings.close_to_tray, value, read_bool);
  if (key == "libraryDir") {
    // Null has to be caught before `read_string`, which would refuse it as a wrong type.
    if (value.is_null()) {
      settings.library_dir.reset();
      return {};
    }
    auto text = read_string(value);
    if (!text) return std::unexpected(std::move(text.error()));
    settings.library_dir = std::filesystem::path(std::move(*text));
    return {};
  }
  if (key == "downloadLimitKib") {
    if (value.is_null()) {
      settings.download_limit_kib.reset();
      return {};
    }
    return into(settings.download_limit_kib, value, read_u32);
  }
  // Keys are compared exactly, so "Theme" lands here as well. The value is kept whole so that
  // `settings_json_text` can write it back.
  settings.tail[key] = value;
  return {};
}

json::ReadResult<Settings> read_settings_value(const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected(detail::invalid_type(value, "struct Settings"));
  Settings settings;
  // Members that are absent keep their default initializers. Iteration follows sorted keys, so
  // with several bad members the smallest key decides the error: "closeToTray" is reported before
  // "theme".
  for (const auto& [key, member] : value.items()) {
    if (auto read = read_member(settings, key, member); !read)
      return std::unexpected(std::move(read.error()));
  }
  return settings;
}

json::ReadResult<UpdateSettings> read_update_settings_value(const nlohmann::json& value) {
  UpdateSettings update;
  if (value.is_array()) {
    // The length is judged before the elements, so [5] is reported as "invalid length 1" and not
    // as a wrong type.
    if (value.size() != 2) {
      return std::unexpected(json::JsonReadError{"invalid length " + std::to_string(value.size()) +
                                                 ", expected struct UpdateSettings with 2 elements"});
    }
    if (auto read = into(update.check_for_updates, value[0], read_bool); !read)
      return std::unexpected(read.error());
    if (auto read = into(update.channel, value[1], read_channel); !read) return std::unexpected(read.error());
    return update;
  }
  if (!value.is_object()) return std::unexpected(detail::invalid_type(value, "struct UpdateSettings"));
  // Both members are looked up before either is read, so {"checkForUpdates": 5} fails with the
  // missing `channel` and not with the type of the 5.
  const auto check = value.find("checkForUpdates");
  if (check == value.end()) return std::unexpected(json::JsonReadError{"missing field `checkForUpdates`"});
  const auto channel = value.find("channel");
  if (channel == value.end()) return std::unexpected(json::JsonReadError{"missing field `channel`"});
  if (auto read = into(update.check_for_updates, *check, read_bool); !read)
    return std::unexpected(read.error());
  if (auto read = into(update.channel, *channel, read_channel); !read) return std::unexpected(read.error());
  return update;
}

}  // namespace

std::expected<Settings, std::string> settings_from_value(const nlohmann::json& value) {
  auto settings = read_settings_value(value);
  if (!settings) return std::unexpected(settings.error().text());
  return std::move(*settings);
}

std::expected<UpdateSettings, std::string> update_settings_from_value(const nlohmann::json& value) {
  auto update = read_update_settings_value(value);
  if (!update) return std::unexpected(update.error().text());
  return *update;
}

std::string update_settings_json_text(const UpdateSettings& update) {
  // Put together by hand to keep this key order; a sorted JSON object would list "channel" first.
  // The channel text is "stable" or "beta", so it needs no escaping.
  return std::string("{\"checkForUpdates\":") + (update.check_for_updates ? "true" : "false") +
         ",\"channel\":\"" + std::string(channel_text(update.channel)) + "\"}";
}

UpdateSettings update_settings_of(const Settings& settings) {
  // Filled by position, so the order must follow the declaration of `UpdateSettings`.
  return UpdateSettings{settings.check_for_updates, settings.update_channel};
}

void apply_update_settings(const UpdateSettings& update, Settings& settings) {
  settings.check_for_updates = update.check_for_updates;
  settings.update_channel = update.channel;
}

}  // namespace tarvel::settings
