/*
 * Converts a folder path to text the page can hold and back without losing a byte. Valid UTF-8
 * passes through unchanged, "%" included; only other paths get the prefix and escapes, which
 * folder_from_key undoes. For example, the bytes "/g/", 0xFF, "%a" become "bytes:/g/%FF%25a".
 */
#include "tarvel/frontend/folder_key.hpp"

#include "tarvel/contracts/utf8.hpp"

namespace tarvel::frontend {
namespace {

constexpr std::string_view kKeyPrefix = "bytes:";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// `byte` is unsigned so that the shift can't give a negative index: 0xFF gives 15 and 15, hence
// "%FF".
void append_escaped(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[byte >> 4];
  out += kHex[byte & 0xF];
}

}  // namespace

std::string folder_key(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  if (contracts::is_valid_utf8(bytes)) return bytes;
  std::string out(kKeyPrefix);
  std::size_t at = 0;
  while (at < bytes.size()) {
    const auto step = contracts::decode_utf8_at(bytes, at);
    if (!step.valid) {
      // Only one byte is escaped before decoding resumes, so a valid character right after a
      // broken byte stays readable.
      append_escaped(out, static_cast<unsigned char>(bytes[at]));
      ++at;
    } else if (bytes[at] == '%') {
      append_escaped(out, '%');
      ++at;
    } else {
      out.append(bytes, at, step.length);
      at += step.length;
    }
  }
  return out;
}

std::optional<std::filesystem::path> folder_from_key(std::string_view text) {
  if (!text.starts_with(kKeyPrefix)) return std::filesystem::path(text);
  text.remove_prefix(kKeyPrefix.size());
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '%') {
      bytes += text[at];
      continue;
    }
    // Both digits must lie inside the text: "%4" has size 2 and fails at 0, while "%41" passes and
    // gives "A".
    if (at + 2 >= text.size()) return std::nullopt;
    const int hi = hex_value(text[at + 1]);
    const int lo = hex_value(text[at + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes += static_cast<char>(hi * 16 + lo);
    // Skips the two digits; the loop's own step skips the "%".
    at += 2;
  }
  return std::filesystem::path(std::move(bytes));
}

}  // namespace tarvel::frontend
