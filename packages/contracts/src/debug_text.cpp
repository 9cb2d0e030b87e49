/*
 * Renders text as a double-quoted, escaped literal: each pass decodes one code point, then writes
 * it as a short escape, as itself, or as a hex escape when `prints` refuses it.
 */
#include "tarvel/contracts/debug_text.hpp"

#include <cstdio>

#include <unicode/uchar.h>

#include "tarvel/contracts/utf8.hpp"

namespace tarvel::contracts {
namespace {

bool prints(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    case U_SPACE_SEPARATOR:
      return c == U' ';
    default:
      return true;
  }
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  std::size_t at = 0;
  while (at < text.size()) {
    const Utf8Step step = decode_utf8_at(text, at);
    // An invalid sequence shows as U+FFFD, a symbol that `prints` accepts.
    const char32_t c = step.valid ? step.code_point : U'\uFFFD';
    switch (c) {
      case U'\\':
        out += "\\\\";
        break;
      case U'"':
        out += "\\\"";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\0':
        out += "\\0";
        break;
      default:
        if (prints(c)) {
          append_utf8(out, c);
        } else {
          char hex[16];
          std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(c));
          out += hex;
        }
    }
    // The loop ends only if invalid steps, too, report a length of at least 1.
    at += step.length;
  }
  out += '"';
  return out;
}

}  // namespace tarvel::contracts
