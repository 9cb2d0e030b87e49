/*
 * Appends JSON text to a string supplied by the caller, tracking nesting depth and whether the
 * current bracket still waits for its first item. key() and element() write the separators and
 * line breaks, and the value methods add just the value, so each item needs one of those calls
 * before its value. write_value drives the same calls from a parsed tree, and value_to_text wraps
 * that in the compact layout.
 */
#include "tarvel/json/text_writer.hpp"

#include <array>
#include <charconv>
#include <iterator>

#include <nlohmann/json.hpp>

#include "tarvel/contracts/found.hpp"
#include "tarvel/contracts/utf8.hpp"

namespace tarvel::json {

namespace {

// Bytes written as they are: printable ASCII but the quote and the backslash.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  // The range includes 0x7F, which JSON lets stand unescaped.
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

}  // namespace

// Adds to `out` without clearing it. Each pass copies a plain run and then deals with the single
// byte or sequence that stopped it.
void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    // Runs of plain bytes, most of any text, go in whole.
    std::size_t end = i;
    while (end < text.size() && kPlain[static_cast<unsigned char>(text[end])]) ++end;
    out.append(text.data() + i, end - i);
    i = end;
    if (i == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // One replacement per ill-formed byte.
      const contracts::Utf8Step step = contracts::decode_utf8_at(text, i);
      if (step.valid) {
        out.append(text.substr(i, step.length));
        i += step.length;
      } else {
        out += "\xEF\xBF\xBD";
        ++i;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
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
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Puts a comma before all but the first item of a bracket. Outside the indented layout a nonzero
// `lines_depth_` breaks lines at that one depth: with depth 1, a list of 1 and 2 has each element
// on its own line and deeper values stay compact.
void TextWriter::separate() {
  if (!first_) out_ += ',';
  first_ = false;
  if (layout_ == Layout::Indented) {
    out_ += '\n';
    out_.append(depth_ * 2, ' ');
  } else if (lines_depth_ != 0 && depth_ == lines_depth_) {
    out_ += '\n';
  }
}

void TextWriter::key(std::string_view name) {
  separate();
  append_quoted(out_, name);
  out_ += layout_ == Layout::Indented ? ": " : ":";
}

void TextWriter::element() {
  separate();
}

// One `first_` flag serves all levels: opening resets it, and closing sets it to false for the
// enclosing level.
void TextWriter::open(char bracket) {
  out_ += bracket;
  ++depth_;
  first_ = true;
}

void TextWriter::close(char bracket) {
  --depth_;
  // `first_` still true means nothing was written inside, so empty brackets stay together as {} or
  // [].
  if (!first_ && layout_ == Layout::Indented) {
    out_ += '\n';
    out_.append(depth_ * 2, ' ');
  } else if (!first_ && lines_depth_ != 0 && depth_ + 1 == lines_depth_) {
    // The depth is already lowered, hence the + 1 to ask whether the items just ended were the
    // ones on lines of their own.
    out_ += '\n';
  }
  out_ += bracket;
  // The enclosing object or array holds at least this value.
  first_ = false;
}

void TextWriter::string(std::string_view text) {
  append_quoted(out_, text);
}
void TextWriter::number(std::uint64_t value) {
  // Both 64-bit types need at most 20 characters, sign included, so the conversion cannot run out
  // of room and its error code is not read.
  char digits[24];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
  out_.append(digits, end);
}
void TextWriter::number(std::int64_t value) {
  char digits[24];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
  out_.append(digits, end);
}
// Subtracting a value from itself gives zero for finite numbers and NaN for infinity and NaN, so
// one comparison sorts out both.
void TextWriter::number(double value) {
  // Infinity and NaN have no JSON form; the readers never produce them.
  if (value - value == 0.0) {
    out_ += contracts::float_text(value);
  } else {
    out_ += "null";
  }
}
void TextWriter::boolean(bool value) {
  out_ += value ? "true" : "false";
}
void TextWriter::null() {
  out_ += "null";
}

// Recurses once per nesting level. The caller must have written the key or separator for `value`
// itself. Members come in the order the library keeps them, which for its default object type is
// sorted by name.
void write_value(TextWriter& w, const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object:
      w.begin_object();
      for (const auto& [name, member] : value.items()) {
        w.key(name);
        write_value(w, member);
      }
      w.end_object();
      break;
    case nlohmann::json::value_t::array:
      w.begin_array();
      for (const auto& element : value) {
        w.element();
        write_value(w, element);
      }
      w.end_array();
      break;
    case nlohmann::json::value_t::string:
      w.string(value.get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::boolean:
      w.boolean(value.get<bool>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      w.number(value.get<std::uint64_t>());
      break;
    case nlohmann::json::value_t::number_integer:
      w.number(value.get<std::int64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      w.number(value.get<double>());
      break;
    // Takes null, and also the library's binary and discarded kinds, which are written as null.
    default:
      w.null();
      break;
  }
}

std::string value_to_text(const nlohmann::json& value) {
  std::string out;
  TextWriter writer(out, TextWriter::Layout::Compact);
  write_value(writer, value);
  return out;
}

}  // namespace tarvel::json
