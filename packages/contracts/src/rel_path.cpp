/*
 * Builds a RelPath only from text that check_path accepts, and otherwise passes on its error.
 */
#include "tarvel/contracts/rel_path.hpp"

namespace tarvel::contracts {

std::expected<RelPath, paths::PathError> RelPath::parse(std::string_view text) {
  if (auto error = paths::check_path(text)) return std::unexpected(*error);
  return RelPath(std::string(text));
}

}  // namespace tarvel::contracts
