#pragma once
// A relative path inside a game folder that has passed the portable path rules.

#include <compare>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "tarvel/contracts/paths.hpp"

namespace tarvel::contracts {

class RelPath {
 public:
  /// The path, or the first path rule it breaks.
  static std::expected<RelPath, paths::PathError> parse(std::string_view text);

  /// The "/"-separated text, exactly as parsed.
  const std::string& text() const { return text_; }

  auto operator<=>(const RelPath&) const = default;

 private:
  explicit RelPath(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace tarvel::contracts
