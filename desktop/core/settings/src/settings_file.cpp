/*
 * Moves settings between disk, JSON text and `Settings` records. Reading is a fixed chain of UTF-8
 * check, syntax check, parse, schema check and member reading, and the first stage that fails
 * gives the `SettingsError`. `load_settings` wraps that chain and turns its failures into
 * defaults. Writing goes through `settings_json_text`, which also supplies the base that
 * `settings_with_changes` lays its changes over.
 */
#include "tarvel/settings/settings_file.hpp"

#include <cerrno>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>

#include "tarvel/contracts/json_value.hpp"
#include "tarvel/contracts/utf8.hpp"
#include "tarvel/errors/io_error.hpp"
#include "tarvel/folders/atomic_file.hpp"
#include "tarvel/folders/read_file.hpp"
#include "tarvel/json/text_reader.hpp"
#include "tarvel/json/text_writer.hpp"
#include "value_reading.hpp"

namespace tarvel::settings {
namespace {

constexpr std::string_view kFileName = "settings.json";
constexpr std::string_view kCorruptSuffix = ".corrupt";
// A few kilobytes in practice; beyond this it is no settings file of ours.
constexpr std::uint64_t kMaxSettingsBytes = 16ULL << 20;

}  // namespace

std::filesystem::path settings_path(const std::filesystem::path& data_folder) {
  return data_folder / kFileName;
}

std::expected<nlohmann::json, SettingsError> check_settings_schema(nlohmann::json value) {
  if (!value.is_object()) return std::unexpected(SettingsError::invalid("not a JSON object"));
  const auto version = value.find("schemaVersion");
  if (version != value.end()) {
    const auto number = detail::read_unsigned(*version, std::numeric_limits<std::uint32_t>::max(), "u32");
    // Only a whole number written without fraction or exponent counts.
    if (!number) return std::unexpected(SettingsError::invalid("schemaVersion"));
    // Version 0 passes and is raised to 1 below, 1 stays, and 2 fails with `found` 2 and `known`
    // 1.
    if (*number > kKnownSchemaVersion) {
      return std::unexpected(SettingsError::newer_schema(static_cast<std::uint32_t>(*number)));
    }
  }
  // Also adds the key when it was absent, so the returned object always carries a version.
  value["schemaVersion"] = kKnownSchemaVersion;
  return value;
}

std::expected<Settings, SettingsError> read_settings(const std::filesystem::path& path) {
  auto text = folders::read_file(path, kMaxSettingsBytes);
  if (!text) {
    // Only a missing file counts as a fresh start. Other read errors, such as denied access, are
    // passed on, so the caller can tell them from an empty setup.
    if (text.error() == std::errc::no_such_file_or_directory) return Settings{};
    return std::unexpected(SettingsError::io_failure(text.error()));
  }
  // Reported as Io and not as Invalid, which also means `load_settings` leaves such a file in
  // place instead of renaming it.
  if (!contracts::is_valid_utf8(*text)) {
    return std::unexpected(SettingsError::io_failure(make_error_code(errors::IoFailure::InvalidUtf8)));
  }
  // The system's JSON text reader judges the syntax first, so a broken file is described in the same
  // words, with line and column, as every other JSON text the launcher reads.
  json::TextReader syntax(*text);
  if (!syntax.skip_value()) return std::unexpected(SettingsError::invalid(syntax.error().text()));
  // Anything but -1 here means more text after the first value, as in "{} {}", which is refused.
  if (syntax.peek() != -1) {
    syntax.fail_next("trailing characters");
    return std::unexpected(SettingsError::invalid(syntax.error().text()));
  }
  // The pass above only checked the syntax; this one builds the value. It can still fail by
  // itself, so its own message and position are put into the same error.
  auto parsed = contracts::parse_json_value(*text);
  if (!parsed) {
    const auto& error = parsed.error();
    return std::unexpected(SettingsError::invalid(error.message + " at line " + std::to_string(error.line) +
                                                  " column " + std::to_string(error.column)));
  }
  // Must come before the members are read. A file with "schemaVersion" 2 and a theme unknown here
  // then fails as NewerSchema and stays where it is; the other way round it would be Invalid and
  // `load_settings` would rename it.
  auto checked = check_settings_schema(std::move(*parsed));
  if (!checked) return std::unexpected(std::move(checked.error()));
  auto settings = settings_from_value(*checked);
  if (!settings) return std::unexpected(SettingsError::invalid(std::move(settings.error())));
  return std::move(*settings);
}

Settings load_settings(const std::filesystem::path& path) {
  auto settings = read_settings(path);
  if (settings) return std::move(*settings);
  if (settings.error().kind == SettingsErrorKind::Invalid) {
    // Moved aside so the user's file is not lost; a failure here changes nothing for the caller.
    auto corrupt = path;
    // `+=` appends to the file name without a separator, giving "settings.json.corrupt" in the
    // same folder.
    corrupt += kCorruptSuffix;
    std::rename(path.c_str(), corrupt.c_str());
  }
  return Settings{};
}

std::expected<std::string, SettingsError> settings_json_text(const Settings& settings,
                                                             SettingsTextForm form) {
  // Checked before any output, because the path is held as native bytes that need not be UTF-8,
  // while JSON text has to be.
  if (settings.library_dir && !contracts::is_valid_utf8(settings.library_dir->native())) {
    return std::unexpected(SettingsError::invalid("path contains invalid UTF-8 characters"));
  }
  const bool file = form == SettingsTextForm::File;
  // The file form stamps the layout version being written, so a record holding 0 is saved as 1 but
  // shown to the page as 0.
  const std::uint32_t schema_version = file ? kKnownSchemaVersion : settings.schema_version;
  const auto optional_number = [](json::TextWriter& w, const std::optional<std::uint32_t>& value) {
    if (value) {
      w.number(std::uint64_t{*value});
    } else {
      w.null();
    }
  };

  std::string out;
  json::TextWriter w(out, file ? json::TextWriter::Layout::Indented : json::TextWriter::Layout::Compact);
  w.begin_object();
  w.key("schemaVersion");
  w.number(std::uint64_t{schema_version});
  w.key("theme");
  w.string(theme_text(settings.theme));
  w.key("libraryDir");
  if (settings.library_dir) {
    w.string(settings.library_dir->native());
  } else {
    w.null();
  }
  w.key("updateChannel");
  w.string(channel_text(settings.update_channel));
  w.key("checkForUpdates");
  w.boolean(settings.check_for_updates);
  w.key("downloadLimitKib");
  optional_number(w, settings.download_limit_kib);
  w.key("downloadConnections");
  w.number(std::uint64_t{settings.download_connections});
  w.key("closeToTray");
  w.boolean(settings.close_to_tray);
  // The map iterates in ascending key order. Its keys must not repeat one of the eight names
  // above, or the object would hold that key twice; `read_member` keeps them apart.
  for (const auto& [key, value] : settings.tail) {
    w.key(key);
    json::write_value(w, value);
  }
  w.end_object();
  return out;
}

std::expected<Settings, std::string> settings_with_changes(const Settings& live,
                                                           const nlohmann::json& changes) {
  if (!changes.is_object()) return std::unexpected(std::string("expected a JSON object"));
  // Going through text gives `changes` the same keys and value forms to overwrite as the page
  // sees.
  auto text = settings_json_text(live, SettingsTextForm::Page);
  if (!text) return std::unexpected(text.error().text());
  auto merged = contracts::parse_json_value(*text);
  if (!merged) return std::unexpected(merged.error().message);
  // Only top-level keys are merged: laying "gameOptions" {"a": 3} over {"a": 1, "b": 2} leaves
  // {"a": 3}. A null clears "libraryDir" or "downloadLimitKib" but makes the read fail for the
  // other fixed members.
  for (const auto& [key, value] : changes.items()) (*merged)[key] = value;
  return settings_from_value(*merged);
}

std::expected<void, SettingsError> save_settings(const Settings& settings,
                                                 const std::filesystem::path& path) {
  auto text = settings_json_text(settings, SettingsTextForm::File);
  if (!text) return std::unexpected(std::move(text.error()));
  // The text is complete before the disk is touched, so a record that cannot be written as JSON
  // never reaches the file.
  if (auto written = folders::write_file_atomic(path, *text); !written) {
    return std::unexpected(SettingsError::io_failure(written.error()));
  }
  return {};
}

}  // namespace tarvel::settings
