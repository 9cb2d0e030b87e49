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
    // The star is looked at first: a "*" in the text is no reason to take the pattern's "*" literally.
    if (p < pattern.size() && pattern[p] == '*') {
      star = ++p;
      star_text = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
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

// The same walk as within a segment, one level up: "**" plays "*" and a whole segment plays a byte. Going
// back only to the latest "**" is enough, so a path costs at most pattern segments times path segments.
bool match_segments(std::span<const std::string_view> pattern, std::span<const std::string_view> path) {
  std::size_t p = 0;
  std::size_t s = 0;
  std::size_t star = std::string_view::npos;  // pattern position just after the remembered "**"
  std::size_t star_path = 0;
  while (s < path.size()) {
    if (p < pattern.size() && pattern[p] == "**") {
      star = ++p;
      star_path = s;
    } else if (p < pattern.size() && match_segment(pattern[p], path[s])) {
      ++p;
      ++s;
    } else if (star != std::string_view::npos) {
      p = star;
      s = ++star_path;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == "**") ++p;
  return p == pattern.size();
}

bool matches(std::string_view pattern, std::string_view path) {
  const std::vector<std::string_view> p = split(pattern, true);
  const std::vector<std::string_view> s = split(path, false);
  return match_segments(p, s);
}

}  // namespace tarvel::saves::glob
