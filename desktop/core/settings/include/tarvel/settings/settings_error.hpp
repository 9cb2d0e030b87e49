#pragma once
// Why the settings file could not be read or written.

#include <cstdint>
#include <string>
#include <system_error>

namespace tarvel::settings {

enum class SettingsErrorKind { NewerSchema, Invalid, Io };

struct SettingsError {
  SettingsErrorKind kind = SettingsErrorKind::Invalid;
  /// NewerSchema: the schema version found and the one this launcher knows (always 1).
  std::uint32_t found = 0;
  std::uint32_t known = 0;
  /// Invalid: what is wrong, naming line and column where the JSON text had one.
  std::string detail;
  /// Io: the system's error.
  std::error_code io;

  static SettingsError newer_schema(std::uint32_t found);
  static SettingsError invalid(std::string detail);
  static SettingsError io_failure(std::error_code error);

  /// "settings file is from a newer launcher (schema {found}, this one knows {known})",
  /// "settings file is not valid: {detail}" or "settings file: {system error text}".
  std::string text() const;

  bool operator==(const SettingsError&) const = default;
};

}  // namespace tarvel::settings
