/*
 * Renders a JSON value as a short phrase that names its kind and, for scalars, its content, such
 * as integer `5` or string "a". found_value picks the phrase by the type the library stored and
 * passes numbers and strings on to the helper for that kind, while arrays and objects are named
 * without their contents. Text goes through an escaping step so that invisible characters and
 * broken UTF-8 still show. The functions share no state and can be called in any order.
 */
#include "tarvel/contracts/found.hpp"

#include <charconv>
#include <cstdlib>

#include <unicode/uchar.h>
#include <nlohmann/json.hpp>

#include "tarvel/contracts/utf8.hpp"

namespace tarvel::contracts {
namespace {

// Characters written as \u{...} inside a quoted found string: those that do not print on their own.
bool needs_escape(std::uint32_t cp) {
  // ASCII is settled here without asking ICU. A plain space therefore stays as it is, while other
  // space separators, such as U+00A0, are escaped below.
  if (cp < 0x20 || cp == 0x7F) return true;
  if (cp < 0x7F) return false;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
    case U_UNASSIGNED:
      return true;
    default:
      // Combining marks such as U+0301 would otherwise attach to the character before them, even
      // to the opening quote.
      return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_GRAPHEME_EXTEND) != 0;
  }
}

void append_hex_escape(std::string& out, std::uint32_t cp) {
  // A 32-bit value needs at most eight hex digits, so the conversion cannot run out of room. It
  // writes no terminator, hence the append up to result.ptr.
  char digits[8];
  const auto result = std::to_chars(digits, digits + sizeof digits, cp, 16);
  out += "\\u{";
  out.append(digits, result.ptr);
  out += '}';
}

}  // namespace

// For 1500.0 the digits are "15" and the exponent 3, so four digits stand before the point and the
// result is "1500.0". 0.00015 has exponent -4 and gets three zeros after "0.", while 1e16 falls
// outside the plain range and stays "1e16".
std::string float_text(double value) {
  // Shortest round-trip digits in scientific form, e.g. "-1.5e-07", then laid out by the decimal
  // exponent: plain for exponents from -5 to 15, scientific elsewhere.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t e = text.find('e');
  if (e == std::string_view::npos) return std::string(text);  // not finite; never met in reading
  const bool negative = text[0] == '-';
  std::string digits;
  for (char c : text.substr(negative ? 1 : 0, e - (negative ? 1 : 0))) {
    if (c != '.') digits += c;
  }
  // The copy supplies the terminator atoi needs, and atoi accepts the sign and leading zero in
  // text like "+03".
  const int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point
  std::string out = negative ? "-" : "";
  if (point > 0 && point <= 16) {
    // No digit is left for the fraction, so zeros fill up to the point, and ".0" keeps the result
    // distinct from an integer.
    if (length <= point) {
      out += digits;
      out.append(static_cast<std::size_t>(point - length), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(point));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(point));
    }
  } else if (point <= 0 && point > -5) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(exponent);
  }
  return out;
}

std::string found_integer(std::uint64_t value) {
  return "integer `" + std::to_string(value) + "`";
}
std::string found_integer(std::int64_t value) {
  return "integer `" + std::to_string(value) + "`";
}
std::string found_float(double value) {
  return "floating point `" + float_text(value) + "`";
}

std::string found_string(std::string_view text) {
  std::string out = "string \"";
  // Nine bytes cover the opening `string "` and the closing quote; escapes may still make the
  // string grow.
  out.reserve(text.size() + 9);
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t at = i;
    const Utf8Step step = decode_utf8_at(text, i);
    if (!step.valid) {
      append_hex_escape(out, static_cast<unsigned char>(text[at]));
      ++i;
      continue;
    }
    i += step.length;
    const std::uint32_t cp = step.code_point;
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (needs_escape(cp)) {
          append_hex_escape(out, cp);
        } else {
          out.append(text.substr(at, i - at));
        }
    }
  }
  out += '"';
  return out;
}

std::string found_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    // Unsigned values keep their own branch because those above the signed 64-bit maximum would
    // not survive a read as int64.
    case nlohmann::json::value_t::number_unsigned:
      return found_integer(value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer:
      return found_integer(value.get<std::int64_t>());
    case nlohmann::json::value_t::number_float:
      return found_float(value.get<double>());
    case nlohmann::json::value_t::string:
      return found_string(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "bytes";
  }
}

}  // namespace tarvel::contracts
