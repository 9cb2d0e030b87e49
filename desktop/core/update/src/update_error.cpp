/*
 * Turns an update error into a stable code for programs and a sentence for people. Both come from
 * one table indexed by the error's kind; message() then adds the detail, own value or status that
 * the kind carries.
 */
#include "tarvel/update/update_error.hpp"

#include <array>

namespace tarvel::update {
namespace {

struct Row {
  std::string_view code;
  // The sentence up to what the error carries (the whole sentence when it carries nothing).
  std::string_view before;
};

// Rows must stand in the order of UpdateErrorKind, as the enum value is the index. A row in the
// wrong place still compiles and gives another error's code and text.
constexpr std::array<Row, kUpdateErrorKinds> kRows{{
    {"untrusted", "the update isn't signed by a trusted key: "},
    {"wrong-target", "the update is for "},
    {"not-newer", "the update ("},
    {"invalid", "the update is invalid: "},
    {"mismatch", "the download doesn't match the signed update: "},
    {"network", "network: "},
    {"server", "the update server answered "},
    {"io", ""},
    {"busy", "not now: "},
    {"package-managed", "this launcher was installed from a package; update it with your package manager"},
    {"unsupported", "self-update isn't possible here: "},
    {"nothing-to-install", "no update has been downloaded"},
    {"already-downloading", "an update is already being downloaded"},
    {"cancelled", "the download was cancelled"},
}};

}  // namespace

std::string_view update_error_code(UpdateErrorKind kind) {
  return kRows[static_cast<std::size_t>(kind)].code;
}

std::string_view UpdateError::code() const {
  return update_error_code(kind);
}

std::string UpdateError::message() const {
  const Row& row = kRows[static_cast<std::size_t>(kind)];
  std::string text(row.before);
  switch (kind) {
    case UpdateErrorKind::WrongTarget:
      text += detail + ", not this launcher (" + own + ")";
      break;
    case UpdateErrorKind::NotNewer:
      // Closes the bracket the row opened: detail 0.1.0 and own 0.1.0 give "the update (0.1.0)
      // isn't newer than this launcher (0.1.0)".
      text += detail + ") isn't newer than this launcher (" + own + ")";
      break;
    case UpdateErrorKind::Server:
      text += std::to_string(status);
      break;
    case UpdateErrorKind::PackageManaged:
    case UpdateErrorKind::NothingToInstall:
    case UpdateErrorKind::AlreadyDownloading:
    case UpdateErrorKind::Cancelled:
      break;
    // A new kind lands here and gets its detail appended to the row's text.
    default:
      text += detail;
  }
  return text;
}

}  // namespace tarvel::update
