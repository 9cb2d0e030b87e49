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

// A star matches any run of items, any other pattern item exactly one text item for which `one` holds.
// Going back only to the latest star is enough, so a walk costs at most pattern items times text items.
// The star is looked at first: a "*" in the text is no reason to take the pattern's "*" literally.
template <class Pattern, class Text, class IsStar, class One>
bool wildcard_walk(const Pattern& pattern, const Text& text, IsStar is_star, One one) {
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::string_view::npos;  // pattern position just after the remembered star
  std::size_t star_text = 0;
  while (t < text.size()) {
    if (p < pattern.size() && is_star(pattern[p])) {
      star = ++p;
      star_text = t;
    } else if (p < pattern.size() && one(pattern[p], text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && is_star(pattern[p])) ++p;
  return p == pattern.size();
}

}  // namespace

bool match_segment(std::string_view pattern, std::string_view text) {
  return wildcard_walk(
      pattern, text, [](char c) { return c == '*'; }, [](char p, char t) { return p == '?' || p == t; });
}

// One level up, "**" plays "*" and a whole segment plays a byte.
bool match_segments(std::span<const std::string_view> pattern, std::span<const std::string_view> path) {
  return wildcard_walk(
      pattern, path, [](std::string_view part) { return part == "**"; }, match_segment);
}

bool matches(std::string_view pattern, std::string_view path) {
  const std::vector<std::string_view> p = split(pattern, true);
  const std::vector<std::string_view> s = split(path, false);
  return match_segments(p, s);
}

}  // namespace tarvel::saves::glob
