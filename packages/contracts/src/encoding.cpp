/*
 * Converts bytes to hex and to and from two base64 alphabets, checks fixed text forms such as
 * timestamps and slugs, and parses and orders semantic versions. Both base64 encoders share
 * `encode` and the decoders share `decode_unpadded_into`, with the alphabet passed in. The public
 * decoders then encode their result again and compare it with the input, so a byte string has one
 * accepted spelling per alphabet. Versions are compared as digit text, so a long number cannot
 * overflow. Nothing is kept between calls, and malformed input comes back as false or an empty
 * optional.
 */
#include "tarvel/contracts/encoding.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

#include "tarvel/contracts/sha256.hpp"

namespace tarvel::contracts::encoding {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBase64UrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
constexpr bool is_lower_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f');
}
constexpr bool is_alnum(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// 0xff marks a byte outside the alphabet.
using DecodeTable = std::array<std::uint8_t, 256>;

// Fills the table with the marker, then gives each character its index: in the standard alphabet
// 'A' maps to 0 and '/' to 63.
constexpr DecodeTable decode_table(std::string_view alphabet) {
  DecodeTable table{};
  table.fill(0xff);
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return table;
}

constexpr DecodeTable kBase64Table = decode_table(kBase64Alphabet);
constexpr DecodeTable kBase64UrlTable = decode_table(kBase64UrlAlphabet);

// Reads three bytes as a 24-bit group and writes it as four 6-bit indexes. A tail of one byte
// gives two characters, a tail of two gives three, and `pad` fills either up to four. The single
// byte 0x4d gives indexes 19 and 16, so "TQ", or "TQ==" with padding.
std::string encode(std::span<const std::uint8_t> bytes, std::string_view alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve 8 characters, enough with or without padding.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += alphabet[(group >> 18) & 0x3f];
    out += alphabet[(group >> 12) & 0x3f];
    out += alphabet[(group >> 6) & 0x3f];
    out += alphabet[group & 0x3f];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t group = std::uint32_t{bytes[i]} << 16;
    out += alphabet[(group >> 18) & 0x3f];
    out += alphabet[(group >> 12) & 0x3f];
    if (pad) out += "==";
  } else if (rest == 2) {
    const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += alphabet[(group >> 18) & 0x3f];
    out += alphabet[(group >> 12) & 0x3f];
    out += alphabet[(group >> 6) & 0x3f];
    if (pad) out += '=';
  }
  return out;
}

// Decodes alphabet characters only (no padding); refuses a length of 1 modulo 4 and a final
// character whose leftover bits are not zero, so every byte string has exactly one spelling.
bool decode_unpadded_into(std::string_view text, const DecodeTable& table, Bytes& out) {
  // A lone last character carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return false;
  out.reserve(out.size() + text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    const std::uint8_t value = table[static_cast<unsigned char>(c)];
    // Bytes decoded before the bad character stay in `out`; callers must drop them or cut them
    // off.
    if (value == 0xff) return false;
    // `acc` is not cleared after a byte is taken: old bits move up and fall off the unsigned word,
    // and at most the low 12 bits are still pending.
    acc = (acc << 6) | value;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  // "TQ" leaves four zero bits and passes. "TR" would give the same byte 0x4d but leaves 0001, so
  // it is refused.
  return (acc & ((1u << bits) - 1)) == 0;
}

std::optional<Bytes> decode_unpadded(std::string_view text, const DecodeTable& table) {
  Bytes out;
  if (!decode_unpadded_into(text, table, out)) return std::nullopt;
  return out;
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Non-empty identifiers of [0-9A-Za-z-] separated by single dots.
bool valid_identifiers(std::string_view text, std::vector<std::string>* out) {
  for (;;) {
    const std::size_t dot = text.find('.');
    // Without a further dot `dot` is npos and substr takes the whole rest, so the last identifier
    // gets the same checks. A doubled or trailing dot yields an empty identifier and fails.
    const std::string_view identifier = text.substr(0, dot);
    if (identifier.empty()) return false;
    for (const char c : identifier)
      if (!is_alnum(c) && c != '-') return false;
    if (out != nullptr) out->emplace_back(identifier);
    if (dot == std::string_view::npos) return true;
    text.remove_prefix(dot + 1);
  }
}

bool all_digits(std::string_view text) {
  for (const char c : text)
    if (!is_digit(c)) return false;
  return !text.empty();
}

// Numbers of any length: the longer digit text is greater, equal lengths compare byte by byte.
// Callers strip leading zeros first where the text may carry them.
std::strong_ordering compare_digit_texts(std::string_view a, std::string_view b) {
  // Comparing lengths first puts "10" above "9", which a plain byte comparison would get wrong.
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

std::string_view strip_leading_zeros(std::string_view digits) {
  const std::size_t first = digits.find_first_not_of('0');
  // A text of zeros becomes empty, which is shorter than, and so below, every non-zero number.
  return first == std::string_view::npos ? std::string_view{} : digits.substr(first);
}

// Orders pre-release identifiers: two numbers by value, a number below anything with a letter or
// hyphen, the rest by bytes. So "2" < "11" < "alpha".
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  const bool a_numeric = all_digits(a);
  const bool b_numeric = all_digits(b);
  if (a_numeric && b_numeric) return compare_digit_texts(strip_leading_zeros(a), strip_leading_zeros(b));
  if (a_numeric) return std::strong_ordering::less;
  if (b_numeric) return std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

// Both positions must lie inside the text and hold digits; is_timestamp checks this before it
// calls.
int two_digits(std::string_view text, std::size_t at) {
  return (text[at] - '0') * 10 + (text[at + 1] - '0');
}

}  // namespace

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  Sha256Hasher hasher;
  hasher.update(bytes);
  return hasher.finish_hex();
}

std::string sha256_hex(std::string_view text) {
  return sha256_hex(as_bytes(text));
}

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0xf];
  }
  return out;
}

std::string encode_base64url(std::span<const std::uint8_t> bytes) {
  return encode(bytes, kBase64UrlAlphabet, false);
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
  return encode(bytes, kBase64Alphabet, true);
}

std::optional<Bytes> decode_base64url(std::string_view text) {
  auto bytes = decode_unpadded(text, kBase64UrlTable);
  // The bit checks above already make the form canonical; the round trip keeps that a stated fact.
  if (!bytes || encode_base64url(*bytes) != text) return std::nullopt;
  return bytes;
}

// Keeps what `out` already holds: on failure it is cut back to its starting size, so a caller's
// prefix survives.
bool append_base64url(std::string_view text, Bytes& out) {
  const std::size_t start = out.size();
  if (!decode_unpadded_into(text, kBase64UrlTable, out)) {
    out.resize(start);
    return false;
  }
  // The same round trip as above, a slice at a time: a payload can be tens of megabytes.
  constexpr std::size_t kGroups = 16384;
  // Taken only after decoding has finished, because growing `out` could move its buffer and leave
  // the span dangling.
  const std::span<const std::uint8_t> bytes(out.data() + start, out.size() - start);
  // The step is a multiple of 3 bytes, so every slice but the last encodes without a tail and
  // lines up with the text: byte 49152 belongs to character 65536.
  for (std::size_t at = 0; at < bytes.size(); at += kGroups * 3) {
    const auto slice = bytes.subspan(at, std::min(kGroups * 3, bytes.size() - at));
    if (encode_base64url(slice) != text.substr(at / 3 * 4, kGroups * 4)) {
      out.resize(start);
      return false;
    }
  }
  return true;
}

std::optional<Bytes> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string_view data = text;
  while (!data.empty() && data.back() == '=') data.remove_suffix(1);
  const std::size_t padding = text.size() - data.size();
  // Exactly the padding the final group needs: 2 data characters take "==", 3 take "=", 4 take none.
  if (padding > 2) return std::nullopt;
  // An '=' left inside the data fails here, since the alphabet does not contain it. Empty text
  // decodes to no bytes.
  auto bytes = decode_unpadded(data, kBase64Table);
  if (!bytes || encode_base64(*bytes) != text) return std::nullopt;
  return bytes;
}

bool is_timestamp(std::string_view text) {
  // One form passes, "YYYY-MM-DDTHH:MM:SS.mmmZ". The loop settles punctuation and digits, so the
  // number reads after it need no further checks before the ranges are tested.
  if (text.size() != 24) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char expected = 0;
    switch (i) {
      case 4:
      case 7:
        expected = '-';
        break;
      case 10:
        expected = 'T';
        break;
      case 13:
      case 16:
        expected = ':';
        break;
      case 19:
        expected = '.';
        break;
      case 23:
        expected = 'Z';
        break;
      default:
        if (!is_digit(text[i])) return false;
        continue;
    }
    if (text[i] != expected) return false;
  }
  const int year = two_digits(text, 0) * 100 + two_digits(text, 2);
  const int month = two_digits(text, 5);
  const int day = two_digits(text, 8);
  if (month < 1 || month > 12) return false;
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2000 is a leap year and 1900 is not, so 2000-02-29 passes and 1900-02-29 fails.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int days = month == 2 && leap ? 29 : kDays[static_cast<std::size_t>(month - 1)];
  if (day < 1 || day > days) return false;
  // Hour 24 and second 60 are refused, so a leap second cannot be written.
  return two_digits(text, 11) <= 23 && two_digits(text, 14) <= 59 && two_digits(text, 17) <= 59;
}

bool is_sha256_hex(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), is_lower_hex);
}

bool is_slug(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  // True at the start and after each hyphen, which refuses a leading, doubled or trailing hyphen:
  // "a-b" passes; "-a", "a--b" and "a-" fail.
  bool segment_empty = true;
  for (const char c : text) {
    if (c == '-') {
      if (segment_empty) return false;
      segment_empty = true;
    } else if (is_digit(c) || (c >= 'a' && c <= 'z')) {
      segment_empty = false;
    } else {
      return false;
    }
  }
  return !segment_empty;
}

// Only lower-case hex passes; the version and variant digits are not examined.
bool is_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !is_lower_hex(text[i])) return false;
  }
  return true;
}

std::optional<Version> parse_version(std::string_view text) {
  if (text.size() >= 65) return std::nullopt;
  // Build metadata must be cut off before the search for '-', since it may contain hyphens:
  // "1.0.0+a-b" has no pre-release. It is checked but not stored, so it plays no part in ordering.
  if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    if (!valid_identifiers(text.substr(plus + 1), nullptr)) return std::nullopt;
    text = text.substr(0, plus);
  }
  Version version;
  // The first hyphen starts the pre-release and later ones belong to it: "1.0.0-a-b" has the
  // single identifier "a-b".
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    version.pre.emplace();
    if (!valid_identifiers(text.substr(dash + 1), &*version.pre)) return std::nullopt;
    text = text.substr(0, dash);
  }
  std::string* const parts[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    const std::string_view part = text.substr(0, dot);
    // "0" is allowed but "01" is not; compare_versions relies on this when it compares these parts
    // without stripping zeros.
    if (!all_digits(part) || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    *parts[i] = part;
    text = i < 2 ? text.substr(dot + 1) : std::string_view{};
  }
  return version;
}

bool is_valid_version(std::string_view text) {
  return parse_version(text).has_value();
}

std::optional<std::strong_ordering> compare_versions(std::string_view a, std::string_view b) {
  const auto va = parse_version(a);
  const auto vb = parse_version(b);
  if (!va || !vb) return std::nullopt;
  for (const auto part : {&Version::major, &Version::minor, &Version::patch}) {
    if (const auto order = compare_digit_texts(*va.*part, *vb.*part); order != 0) return order;
  }
  // The operands are swapped because a version without a pre-release ranks higher: 1.0.0 against
  // 1.0.0-rc compares true with false and gives greater. Two plain versions come out equal.
  if (!va->pre || !vb->pre) return vb->pre.has_value() <=> va->pre.has_value();
  const auto& pa = *va->pre;
  const auto& pb = *vb->pre;
  for (std::size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
    if (const auto order = compare_identifiers(pa[i], pb[i]); order != 0) return order;
  }
  // When the shared identifiers are equal, the longer list wins: 1.0.0-rc < 1.0.0-rc.1.
  return pa.size() <=> pb.size();
}

}  // namespace tarvel::contracts::encoding
