/*
 * Gives each ErrorKind a short code and a sentence from one table indexed by the enum's numeric
 * value; describe joins the sentence with the error's detail.
 */
#include "tarvel/host/error.hpp"

#include <array>
#include <utility>

namespace tarvel::host {
namespace {

struct KindText {
  std::string_view code;
  std::string_view message;
};

// Rows follow the order of ErrorKind, so a new kind needs its row at the same position.
constexpr std::array kTexts = {
    KindText{"reserved-plugin-name", "The plugin name is reserved by the window layer."},
    KindText{"duplicate-plugin", "Two plugins have the same name."},
    KindText{"plugin-setup-failed", "A plugin failed to set itself up."},
    KindText{"setup-failed", "The application failed to set itself up."},
    KindText{"no-display", "There is no display to open a window on."},
    KindText{"not-running", "The application is not running."},
    KindText{"invalid-event-name", "The event name has characters that event names cannot have."},
    KindText{"duplicate-window", "A window with this label is already open."},
    KindText{"no-such-window", "There is no open window with this label."},
    KindText{"unknown-permission", "A capability names a permission that no manifest defines."},
    KindText{"page-missing", "The embedded page has no such file and no index page."},
};
// Compares the count only, with page_missing as the last kind; the order of the rows is up to
// whoever edits them.
static_assert(kTexts.size() == static_cast<std::size_t>(ErrorKind::page_missing) + 1);

}  // namespace

std::string_view code(ErrorKind kind) {
  return kTexts.at(std::to_underlying(kind)).code;
}

std::string_view message(ErrorKind kind) {
  return kTexts.at(std::to_underlying(kind)).message;
}

std::string Error::describe() const {
  std::string text(message(kind));
  // duplicate_plugin with detail "shell" reads "Two plugins have the same name. (shell)".
  if (!detail.empty()) {
    text += " (";
    text += detail;
    text += ")";
  }
  return text;
}

}  // namespace tarvel::host
