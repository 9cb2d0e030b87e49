#include "tarvel/saves/glob.hpp"

#include <vector>

namespace tarvel::saves::glob {
namespace {

std::vector<std::string_view> split(std::string_view text, bool drop_empty) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t cut = text.find('/');
    const std::string_view part = text.substr(0, cut);
    if (!drop_empty || !part.empty()) parts.push_back(part);
    if (cut == std::string_view::npos) return parts;
    text.remove_prefix(cut + 1);
  }
}

}  // namespace

bool match_segment(std::string_view pattern, std::string_view text) {
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::string_view::npos;  // pattern position just after the remembered "*"
  std::size_t star_text = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = ++p;
      star_text = t;
    } else if (star != std::string_view::npos) {
      p = star;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool match_segments(std::span<const std::string_view> pattern, std::span<const std::string_view> path) {
  if (pattern.empty()) return path.empty();
  if (pattern.front() == "**") {
    for (std::size_t k = 0; k <= path.size(); ++k) {
      if (match_segments(pattern.subspan(1), path.subspan(k))) return true;
    }
    return false;
  }
  if (path.empty() || !match_segment(pattern.front(), path.front())) return false;
  return match_segments(pattern.subspan(1), path.subspan(1));
}

bool matches(std::string_view pattern, std::string_view path) {
  const std::vector<std::string_view> p = split(pattern, true);
  const std::vector<std::string_view> s = split(path, false);
  return match_segments(p, s);
}

}  // namespace tarvel::saves::glob
