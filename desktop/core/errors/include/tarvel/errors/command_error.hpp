#pragma once
// The error record every failing command hands to the page: a stable code word and a message.

#include <string>
#include <string_view>

namespace tarvel::errors {

/// What the page receives when a command fails. `code` is a stable lower-case (hyphenated) word the page
/// can branch on; `message` is what the user is shown. Neither text is checked or trimmed.
struct CommandError {
  std::string code;
  std::string message;

  /// Copies `code` and takes `message`. Cannot fail.
  static CommandError make(std::string_view code, std::string message);
  /// Copies both texts. Cannot fail.
  static CommandError from_texts(std::string_view code, std::string_view message);

  bool operator==(const CommandError&) const = default;
};

}  // namespace tarvel::errors
