// Sub-commands for the core services: the launcher's time texts and its settings file.
#include <cstdint>
#include <optional>
#include <string>

#include "probe.hpp"
#include "tarvel/clock/time_text.hpp"
#include "tarvel/contracts/json_value.hpp"
#include "tarvel/settings/settings_file.hpp"

namespace tarvel::probe {
namespace {

// Takes the number from the argument only; "-" does not stand for standard input here, unlike in
// time_parse.
int time_format(std::span<const std::string_view> args) {
  if (args.size() != 1) return usage_error("time-format");
  const std::string text(args[0]);
  // The range covers the whole text, from 0 to its length. A text that is no number is wrong use,
  // since this command tests the formatting and not the reading.
  const auto ms = clock::parse_decimal(text, 0, text.size());
  if (!ms) return usage_error("time-format");
  print_line("{\"text\":" + json_string(clock::format_timestamp(*ms)) + "}");
  return 0;
}

int time_parse(std::span<const std::string_view> args) {
  if (args.size() != 1) return usage_error("time-parse");
  const std::string text = arg_or_stdin(args[0]);
  const auto ms = clock::parse_timestamp(text);
  // Here an unreadable time is the very thing under test, so it prints null and returns 0. The
  // epoch itself prints 0 and stays distinct from a failure.
  print_line(std::string("{\"ms\":") + (ms ? std::to_string(*ms) : "null") + "}");
  return 0;
}

// Gives each error kind a fixed word for the output. The switch has no default, so a compiler that
// warns about unhandled enumerators can point here when a kind is added; the empty text after it
// covers values outside the enumeration.
std::string_view kind_word(settings::SettingsErrorKind kind) {
  switch (kind) {
    case settings::SettingsErrorKind::NewerSchema:
      return "newer-schema";
    case settings::SettingsErrorKind::Invalid:
      return "invalid";
    case settings::SettingsErrorKind::Io:
      return "io";
  }
  return "";
}

// The kind is one of the fixed words above and needs no escaping, while the error's own text can
// hold quotes or paths and goes through json_string.
int print_settings_error(const settings::SettingsError& error) {
  print_line(std::string("{\"ok\":false,\"kind\":\"") + std::string(kind_word(error.kind)) +
             "\",\"text\":" + json_string(error.text()) + "}");
  return 0;
}

// Shared by reading and loading. Turning settings into text can itself fail, and that failure is
// printed in the same form as a file error. The finished text is already JSON, so it is inserted
// as it is; quoting it would make it a string.
int print_settings(const settings::Settings& value) {
  const auto text = settings::settings_json_text(value, settings::SettingsTextForm::Page);
  if (!text) return print_settings_error(text.error());
  print_line("{\"ok\":true,\"settings\":" + *text + "}");
  return 0;
}

// Reads "settings.json" in FOLDER without touching it.
int settings_read(std::span<const std::string_view> args) {
  if (args.size() != 1) return usage_error("settings-read");
  const auto read = settings::read_settings(settings::settings_path(std::string(args[0])));
  // Reading reports a broken file as an error, where settings-load below goes on with settings it
  // can use.
  if (!read) return print_settings_error(read.error());
  return print_settings(*read);
}

// Loads "settings.json" in FOLDER the way start-up does (a broken file is moved aside).
int settings_load(std::span<const std::string_view> args) {
  if (args.size() != 1) return usage_error("settings-load");
  // Loading hands back settings and no error, so the only refusal this command can print comes
  // from turning them into text.
  return print_settings(settings::load_settings(settings::settings_path(std::string(args[0]))));
}

// Saves the settings given as a JSON object to "settings.json" in FOLDER.
int settings_write(std::span<const std::string_view> args) {
  if (args.size() != 2) return usage_error("settings-write");
  const auto value = contracts::parse_json_value(arg_or_stdin(args[1]));
  // Text that is not JSON is wrong use; JSON that does not describe settings gets a printed
  // refusal below.
  if (!value) return usage_error("settings-write");
  const auto parsed = settings::settings_from_value(*value);
  if (!parsed) {
    // The kind "argument" is not among the words of kind_word, so a caller can tell a refused
    // object from a failure to save. It returns before save_settings is called, so refused
    // settings never reach the folder.
    print_line("{\"ok\":false,\"kind\":\"argument\",\"text\":" + json_string(parsed.error()) + "}");
    return 0;
  }
  // What is saved is the parsed settings, not the text given, so the file need not repeat the
  // argument's layout.
  const auto saved = settings::save_settings(*parsed, settings::settings_path(std::string(args[0])));
  if (!saved) return print_settings_error(saved.error());
  print_line("{\"ok\":true}");
  return 0;
}

const Registration kTimeFormat{"time-format", "EPOCH_MS  (prints {\"text\": time text})", &time_format};
const Registration kTimeParse{"time-parse", "TEXT|-  (prints {\"ms\": epoch ms or null})", &time_parse};

const Registration kSettingsRead{"settings-read", "FOLDER  (read_settings of FOLDER/settings.json)",
                                 &settings_read};
const Registration kSettingsLoad{
    "settings-load", "FOLDER  (load_settings: defaults, broken file moved aside)", &settings_load};
const Registration kSettingsWrite{"settings-write", "FOLDER JSON|-  (save_settings of the settings object)",
                                  &settings_write};

}  // namespace
}  // namespace tarvel::probe
