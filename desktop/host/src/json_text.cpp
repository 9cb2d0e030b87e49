/*
 * Writes string literals that are valid as both JSON and JavaScript, and reads the one small
 * object that registers a listener. The writer walks its input one UTF-8 sequence at a time, so
 * malformed bytes are replaced singly. The reader is a strict cursor: its helpers shorten a shared
 * view from the front, and the first mismatch gives up on the whole text.
 */
#include "json_text.hpp"

#include <charconv>

namespace tarvel::host::detail {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at the start of `s`, 0 when it is not one.
std::size_t utf8_sequence(std::string_view s) {
  // `s` must not be empty; json_quote calls this only while text remains.
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len = 0;
  std::uint32_t min = 0;
  std::uint32_t cp = 0;
  if (b0 < 0x80) return 1;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, min = 0x80, cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, min = 0x800, cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms, surrogates and values past the last code point: C0 AF decodes to 0x2F,
  // below the two-byte minimum 0x80, so it returns 0.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

void skip_blanks(std::string_view& s) {
  while (!s.empty() && (s[0] == ' ' || s[0] == '\t' || s[0] == '\n' || s[0] == '\r')) s.remove_prefix(1);
}

bool take(std::string_view& s, char c) {
  skip_blanks(s);
  if (s.empty() || s[0] != c) return false;
  s.remove_prefix(1);
  return true;
}

// A string without escapes or control characters.
std::optional<std::string_view> take_plain_string(std::string_view& s) {
  if (!take(s, '"')) return std::nullopt;
  // An escaped quote also ends the search, but it leaves its backslash inside `text`, which the
  // loop below refuses.
  const auto end = s.find('"');
  if (end == std::string_view::npos) return std::nullopt;
  const auto text = s.substr(0, end);
  for (const char c : text) {
    if (c == '\\' || static_cast<unsigned char>(c) < 0x20) return std::nullopt;
  }
  s.remove_prefix(end + 1);
  return text;
}

}  // namespace

std::string json_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text[0]);
    const std::size_t len = utf8_sequence(text);
    if (len == 0) {
      out += kReplacement;
      // One byte only, so a valid sequence right after the bad byte is still kept.
      text.remove_prefix(1);
      continue;
    }
    // JSON allows these two raw, but older JavaScript engines end a line at them inside a literal.
    if (len == 3 && text.substr(0, 3) == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (len == 3 && text.substr(0, 3) == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7F) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out.append(text.substr(0, len));
    }
    text.remove_prefix(len);
  }
  out += '"';
  return out;
}

std::optional<ListenArgs> parse_listen_args(std::string_view s) {
  ListenArgs args;
  bool have_event = false;
  bool have_handler = false;
  if (!take(s, '{')) return std::nullopt;
  // Two rounds, with repeated and unknown keys refused, mean that both members are present once
  // the loop ends.
  for (int member = 0; member < 2; ++member) {
    if (member == 1 && !take(s, ',')) return std::nullopt;
    const auto key = take_plain_string(s);
    if (!key || !take(s, ':')) return std::nullopt;
    if (*key == "event" && !have_event) {
      const auto value = take_plain_string(s);
      if (!value || !valid_event_name(*value)) return std::nullopt;
      args.event = std::string(*value);
      have_event = true;
    } else if (*key == "handler" && !have_handler) {
      skip_blanks(s);
      // An unsigned target takes no minus sign, and a number past 64 bits sets `ec`. For 1.5 it
      // stops at the dot, and the next take fails.
      const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), args.handler);
      if (ec != std::errc{} || end == s.data()) return std::nullopt;
      s.remove_prefix(static_cast<std::size_t>(end - s.data()));
      have_handler = true;
    } else {
      return std::nullopt;
    }
  }
  if (!take(s, '}')) return std::nullopt;
  skip_blanks(s);
  if (!s.empty()) return std::nullopt;
  return args;
}

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace tarvel::host::detail
