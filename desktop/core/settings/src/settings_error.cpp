/*
 * Builds the three kinds of settings error and words them for display. Each factory fills only the
 * fields its kind uses, and `text` reads only those, so the others stay at their defaults.
 */
#include "tarvel/settings/settings_error.hpp"

#include "tarvel/errors/io_error.hpp"

namespace tarvel::settings {

SettingsError SettingsError::newer_schema(std::uint32_t found) {
  SettingsError error;
  error.kind = SettingsErrorKind::NewerSchema;
  error.found = found;
  // Has to stay equal to `kKnownSchemaVersion`, against which `check_settings_schema` compares
  // before it calls this.
  error.known = 1;
  return error;
}

SettingsError SettingsError::invalid(std::string detail) {
  SettingsError error;
  error.kind = SettingsErrorKind::Invalid;
  error.detail = std::move(detail);
  return error;
}

SettingsError SettingsError::io_failure(std::error_code io) {
  SettingsError error;
  error.kind = SettingsErrorKind::Io;
  error.io = io;
  return error;
}

std::string SettingsError::text() const {
  switch (kind) {
    case SettingsErrorKind::NewerSchema:
      return "settings file is from a newer launcher (schema " + std::to_string(found) + ", this one knows " +
             std::to_string(known) + ")";
    case SettingsErrorKind::Invalid:
      return "settings file is not valid: " + detail;
    case SettingsErrorKind::Io:
      return "settings file: " + errors::io_error_text(io);
  }
  // Reached only when `kind` holds a value outside the enumeration.
  return {};
}

}  // namespace tarvel::settings
