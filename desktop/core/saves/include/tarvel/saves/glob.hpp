#pragma once
// The pattern language of save rules. "*" is any run of bytes within one path segment, "?" exactly one
// byte, and a segment that is exactly "**" any number of whole segments; nothing else is special ("[",
// "]" and "\" are literal). Case-sensitive, on UTF-8 bytes. Pure; any thread.

#include <span>
#include <string_view>

namespace tarvel::saves::glob {

/// Whether `path` (a relative path, "/" between its parts) matches `pattern`. Empty pattern segments
/// are dropped, so "/a//b/" is "a/b"; an empty pattern matches no path.
bool matches(std::string_view pattern, std::string_view path);

/// Pattern segments against path segments, in time bounded by their product; the worker of `matches`.
bool match_segments(std::span<const std::string_view> pattern, std::span<const std::string_view> path);

/// Whether one pattern segment matches one path segment, in time bounded by the product of their sizes.
bool match_segment(std::string_view pattern, std::string_view text);

/// Whether a save file at `path` is picked: `include` empty or one include pattern matches, and no
/// exclude pattern matches.
template <class Patterns>
bool selected(const Patterns& include, const Patterns& exclude, std::string_view path) {
  bool in = include.empty();
  for (const auto& p : include) {
    if (matches(p, path)) {
      in = true;
      break;
    }
  }
  if (!in) return false;
  for (const auto& p : exclude) {
    if (matches(p, path)) return false;
  }
  return true;
}

}  // namespace tarvel::saves::glob
