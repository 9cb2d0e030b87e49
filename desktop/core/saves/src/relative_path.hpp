#pragma once

#include <string_view>

namespace tarvel::saves::detail {

// A path that stays below the folder it is read under: relative, with no empty, "." or ".." part.
inline bool plain_relative(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  for (;;) {
    const std::size_t cut = path.find('/');
    const std::string_view part = path.substr(0, cut);
    if (part.empty() || part == "." || part == "..") return false;
    if (cut == std::string_view::npos) return true;
    path.remove_prefix(cut + 1);
  }
}

}  // namespace tarvel::saves::detail
