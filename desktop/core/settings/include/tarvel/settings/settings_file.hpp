#pragma once
// Finding, loading, checking and saving "settings.json". No function here takes a lock or keeps state;
// one writer at a time is `SettingsStore`'s job.

#include <expected>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "tarvel/settings/settings.hpp"
#include "tarvel/settings/settings_error.hpp"

namespace tarvel::settings {

/// `data_folder` joined with "settings.json".
std::filesystem::path settings_path(const std::filesystem::path& data_folder);

/// The settings in the file at `path`. Never fails: a missing file gives the defaults; an invalid one is
/// renamed to the same name with ".corrupt" appended (replacing an older one) and gives the defaults; a
/// newer or unreadable one is left where it is and gives the defaults.
Settings load_settings(const std::filesystem::path& path);

/// The settings in the file at `path`, or why they cannot be had. A missing file gives the defaults;
/// bytes that are not UTF-8 are an Io error; the JSON text, the schema and every member are checked.
std::expected<Settings, SettingsError> read_settings(const std::filesystem::path& path);

/// Checks a parsed file: an object whose "schemaVersion", when present, is a whole number 0..2^32-1.
/// 2 or more is NewerSchema; otherwise the version is set to 1 and the object returned.
std::expected<nlohmann::json, SettingsError> check_settings_schema(nlohmann::json value);

/// How a `Settings` is written: the file's indented form with "schemaVersion" 1, or the page's compact
/// form with the record's own "schemaVersion".
enum class SettingsTextForm { File, Page };

/// The JSON text of `settings`: the eight members in their fixed order (absent values as null), then the
/// tail in ascending key order. Fails with Invalid only when "libraryDir" is not valid UTF-8.
std::expected<std::string, SettingsError> settings_json_text(const Settings& settings, SettingsTextForm form);

/// `live` with every member of the object `changes` laid over it, each in place of the live one and read
/// by the rules of `settings_from_value`; the members not named keep their live values. Fails (with the
/// reader's words) when the result is no valid `Settings`.
std::expected<Settings, std::string> settings_with_changes(const Settings& live,
                                                           const nlohmann::json& changes);

/// Writes `settings` to `path` in the file form through the atomic writer. Never reads the file. Fails
/// with Invalid (nothing written) or Io (the old file intact).
std::expected<void, SettingsError> save_settings(const Settings& settings, const std::filesystem::path& path);

}  // namespace tarvel::settings
