#pragma once
// Failures of the window layer: one kind per cause, each with a code word and a sentence.

#include <expected>
#include <string>
#include <string_view>

namespace tarvel::host {

enum class ErrorKind {
  reserved_plugin_name,  // "core" and "event" belong to the layer itself
  duplicate_plugin,
  plugin_setup_failed,
  setup_failed,
  no_display,
  not_running,  // the application has ended (or never ran): nothing can be posted to it
  invalid_event_name,
  duplicate_window,
  no_such_window,
  unknown_permission,  // a capability or set names a permission no manifest has
  page_missing,        // the page table has no "/index.html" to fall back to
};

/// Stable lower-case hyphenated word for `kind`.
std::string_view code(ErrorKind kind);
/// A complete English sentence for `kind`.
std::string_view message(ErrorKind kind);

/// `detail` is for logs and developers (a plugin name, a failed setup's own text); never shown alone.
struct Error {
  ErrorKind kind;
  std::string detail;

  /// The sentence followed by the detail in parentheses when there is one.
  std::string describe() const;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace tarvel::host
