#pragma once
// The list of what was expected in the unknown-name texts: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".

#include <string>
#include <string_view>

namespace tarvel::json {

template <class Names>
std::string expected_names(const Names& names) {
  std::string out;
  const std::size_t count = std::size(names);
  if (count > 2) out += "one of ";
  std::size_t i = 0;
  for (std::string_view name : names) {
    if (i > 0) out += count == 2 ? " or " : ", ";
    out += '`';
    out += name;
    out += '`';
    ++i;
  }
  return out;
}

}  // namespace tarvel::json
