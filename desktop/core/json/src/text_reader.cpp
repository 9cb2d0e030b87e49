/*
 * Pulls typed values out of a JSON text with one cursor, `pos_`, that moves forward as bytes are
 * taken. Callers look ahead with peek(), ask for the type they want, and walk arrays and objects
 * through next_element, or next_member and colon. A failing method stores `error_` and returns
 * false; the cursor at that moment fixes the reported line and column, so the order of taking
 * bytes and failing is part of the behaviour. Unwanted values go through skip_value, which checks
 * their syntax without spending the nesting budget that open_bracket uses.
 */
#include "tarvel/json/text_reader.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "tarvel/contracts/found.hpp"
#include "tarvel/contracts/safe_integer.hpp"
#include "tarvel/contracts/utf8.hpp"

namespace tarvel::json {
namespace {

// Shared by parse_string and skip_string, so a raw control byte gives the same message whether the
// string is kept or skipped.
constexpr char kControlInString[] = "control character (\\u0000-\\u001F) found while parsing a string";

bool is_blank(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
// Takes an int so that the result of peek(), including -1 at the end of the text, can be passed
// straight in.
bool is_digit(int c) {
  return c >= '0' && c <= '9';
}

// Bytes that end a plain run inside a string: the quote, the backslash and raw control bytes.
constexpr std::array<bool, 256> kStringStop = [] {
  std::array<bool, 256> stop{};
  for (int c = 0; c < 0x20; ++c) stop[c] = true;
  stop['"'] = true;
  stop['\\'] = true;
  return stop;
}();

// Gives -1 for a byte that is not a hex digit, which decode_hex needs to tell a bad digit from a
// zero.
int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a well-formed number that is out of a double's range is small (rather than large): the decimal
// place of its first significant digit plus its exponent is not above zero.
bool below_one(std::string_view number) {
  // Examples: 12e-400 has place 2 and exponent -400, so the sum -398 means small; 1e400 gives 1 +
  // 400 = 401, so large; 0.001e2 gives -2 + 2 = 0, which is 0.1 and still below one.
  std::size_t i = number[0] == '-' ? 1 : 0;
  std::int64_t place = 0;
  if (number[i] == '0') {
    ++i;
    if (i < number.size() && number[i] == '.') {
      ++i;
      while (i < number.size() && number[i] == '0') {
        --place;
        ++i;
      }
    }
  } else {
    while (i < number.size() && is_digit(number[i])) {
      ++place;
      ++i;
    }
  }
  const std::size_t e = number.find_first_of("eE");
  std::int64_t exponent = 0;
  if (e != std::string_view::npos) {
    std::size_t j = e + 1;
    const bool negative = number[j] == '-';
    if (number[j] == '-' || number[j] == '+') ++j;
    // Stops adding digits once the exponent has reached a thousand million, so an absurdly long
    // exponent cannot overflow the 64-bit sum.
    for (; j < number.size() && exponent < 1'000'000'000; ++j) exponent = exponent * 10 + (number[j] - '0');
    if (negative) exponent = -exponent;
  }
  return place + exponent <= 0;
}

// Open brackets of a skipped value, one bit each (set: object). Skipped values may nest without limit,
// so the stack spills from a fixed block into the heap only for very deep values.
class BracketStack {
 public:
  // The first 256 levels (4 words of 64 bits) live in the fixed block; level 257 is the first to
  // use `spill_`.
  void push(bool object) {
    const std::size_t word = size_ / 64;
    // pop() never shrinks `spill_`, so a word may still be there from an earlier deep stretch; one
    // is added just when the index runs past the end.
    if (word >= kInline && word - kInline >= spill_.size()) spill_.push_back(0);
    std::uint64_t& bits = word < kInline ? inline_[word] : spill_[word - kInline];
    const std::uint64_t mask = std::uint64_t{1} << (size_ % 64);
    // The bit is written both ways because pop() leaves old bits behind, and a list pushed where
    // an object used to be must clear its bit.
    bits = object ? (bits | mask) : (bits & ~mask);
    ++size_;
  }
  void pop() { --size_; }
  bool empty() const { return size_ == 0; }
  bool top_is_object() const {
    // The stack must not be empty here: with `size_` at zero the subtraction would wrap to a huge
    // index.
    const std::size_t index = size_ - 1;
    const std::size_t word = index / 64;
    const std::uint64_t bits = word < kInline ? inline_[word] : spill_[word - kInline];
    return (bits >> (index % 64)) & 1U;
  }

 private:
  static constexpr std::size_t kInline = 4;
  std::array<std::uint64_t, kInline> inline_{};
  std::vector<std::uint64_t> spill_;
  std::size_t size_ = 0;
};

}  // namespace

std::string JsonReadError::text() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Moves the cursor past blanks for good, so a later failure is placed relative to the byte found
// and not to the blanks. The byte is returned unsigned, which keeps values from 0x80 up from being
// mistaken for the -1 that means end of text.
int TextReader::peek_after_blanks() {
  while (pos_ < text_.size() && is_blank(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
}

// The place of the byte just before index `end`: its line, and its column counted from 1. When that byte
// is a line feed the place is the start of the next line, column 0.
bool TextReader::fail_at(std::size_t end, std::string message) {
  const std::string_view before = text_.substr(0, end);
  const std::size_t last_feed = before.rfind('\n');
  const std::size_t line_start = last_feed == std::string_view::npos ? 0 : last_feed + 1;
  error_.message = std::move(message);
  error_.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
  error_.column = end - line_start;
  return false;
}

// Places the error at the last byte taken. Use it once the offending byte is behind the cursor.
bool TextReader::fail_here(std::string message) {
  return fail_at(pos_, std::move(message));
}

// Places the error at the byte under the cursor, which is not taken yet. The cap matters at the
// end of the text, where the place becomes the last byte instead of one beyond it.
bool TextReader::fail_next(std::string message) {
  return fail_at(std::min(text_.size(), pos_ + 1), std::move(message));
}

// Takes the closing bracket first if it is the next byte after blanks, so the error then points at
// that bracket; otherwise it points just before whatever follows.
bool TextReader::fail_after(std::string message, char closing) {
  if (peek() == static_cast<unsigned char>(closing)) take();
  return fail_here(std::move(message));
}

// Each byte is taken before it is compared, so a mismatch is reported at the wrong byte itself: in
// {"beta":nul} that is the brace in column 12. What follows the literal is not looked at; the
// caller's next peek() meets it.
bool TextReader::ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ == text_.size()) return fail_here("EOF while parsing a value");
    if (text_[pos_++] != expected) return fail_here("expected ident");
  }
  return true;
}

// The caller must have peeked `n`, `t` or `f`, since whatever is not `n` or `t` is matched as
// `false`.
bool TextReader::take_literal(int first) {
  take();
  return ident(first == 'n' ? "ull" : first == 't' ? "rue" : "alse");
}

// Returns false on every path. Scalars are read to their end first, so a malformed one reports its
// own syntax error and a sound one is described by its value, with the place at its last byte.
bool TextReader::fail_invalid_type(std::string_view expected) {
  std::string found;
  switch (peek()) {
    case -1:
      return fail_next("EOF while parsing a value");
    case 'n':
      if (!take_literal('n')) return false;
      found = "null";
      break;
    case 't':
      if (!take_literal('t')) return false;
      found = "boolean `true`";
      break;
    case 'f':
      if (!take_literal('f')) return false;
      found = "boolean `false`";
      break;
    case '"': {
      take();
      std::string text;
      // Decoding into a local string leaves `scratch_` alone, so a member name still held as a
      // view into it stays intact.
      if (!parse_string(&text, nullptr)) return false;
      found = contracts::found_string(text);
      break;
    }
    // Lists and maps are named without taking the bracket, so the place is the byte before it.
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default: {
      const int c = peek();
      if (c != '-' && !is_digit(c)) return fail_next("expected value");
      Number number;
      if (!read_number(number)) return false;
      switch (number.kind) {
        case Number::Kind::Unsigned:
          found = contracts::found_integer(number.unsigned_value);
          break;
        case Number::Kind::Signed:
          found = contracts::found_integer(number.signed_value);
          break;
        case Number::Kind::Float:
          found = contracts::found_float(number.float_value);
          break;
      }
    }
  }
  std::string message = "invalid type: ";
  message += found;
  message += ", expected ";
  message += expected;
  return fail_here(std::move(message));
}

// --- Strings ------------------------------------------------------------------------------------------

// The end of the run of plain string bytes starting at `from`: the index of the first quote, backslash or
// control byte (or the end of the text). The bytes passed over are or-ed into `high`, so a caller can tell
// whether the run was ASCII. Eight bytes are looked at per step.
std::size_t TextReader::plain_run(std::size_t from, std::uint64_t& high) const {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  // Nonzero exactly when some byte of `v` is zero: taking 1 from a zero byte borrows and sets its
  // top bit, while `~v` rules out bytes whose top bit was set already.
  const auto has_zero_byte = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHighs) != 0; };
  std::size_t i = from;
  while (text_.size() - i >= 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, text_.data() + i, 8);
    // The xor turns a byte equal to the quote or backslash into zero. The last test finds bytes
    // below 0x20 by the same borrow. Only whether a stop byte is present is asked, so the byte
    // order of the machine does not matter.
    const bool stop = has_zero_byte(word ^ (kOnes * '"')) || has_zero_byte(word ^ (kOnes * '\\')) ||
                      (((word - kOnes * 0x20) & ~word & kHighs) != 0);
    if (stop) break;
    high |= word;
    i += 8;
  }
  // Finishes the last few bytes and also finds the exact stop within a word that broke the loop
  // above. These bytes go into the lowest lane of `high`, so callers must test the top bit of all
  // eight lanes.
  while (i < text_.size() && !kStringStop[static_cast<unsigned char>(text_[i])]) {
    high |= static_cast<unsigned char>(text_[i]);
    ++i;
  }
  return i;
}

bool TextReader::decode_hex(std::uint32_t& value) {
  // With fewer than four bytes left the end of the text is reported, even if one of those bytes is
  // no hex digit.
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return fail_here("EOF while parsing a string");
  }
  value = 0;
  bool ok = true;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_digit(static_cast<unsigned char>(text_[pos_ + i]));
    if (digit < 0) ok = false;
    // A bad digit counts as zero just to keep the arithmetic defined; the value is of no use when
    // the call fails. All four bytes are taken before failing, so the place is the fourth one.
    value = value * 16 + static_cast<std::uint32_t>(std::max(digit, 0));
  }
  pos_ += 4;
  return ok ? true : fail_here("invalid escape");
}

// Appends one code point to `out`. Codes outside the surrogate range stand alone; a leading
// surrogate needs a second escape, and a trailing one cannot come first.
bool TextReader::parse_unicode_escape(std::string& out) {
  std::uint32_t first = 0;
  if (!decode_hex(first)) return false;
  if (first >= 0xDC00 && first <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
  if (first < 0xD800 || first > 0xDBFF) {
    contracts::append_utf8(out, first);
    return true;
  }
  // A leading surrogate: its trailing half must follow at once as a second \u escape.
  for (char expected : {'\\', 'u'}) {
    if (pos_ == text_.size()) return fail_here("EOF while parsing a string");
    if (text_[pos_++] != expected) return fail_here("unexpected end of hex escape");
  }
  std::uint32_t second = 0;
  if (!decode_hex(second)) return false;
  if (second < 0xDC00 || second > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
  // Each half carries ten bits. For D83D and DE00 the parts are 0x3D and 0x200, which join to
  // 0xF600, and adding 0x10000 gives U+1F600.
  contracts::append_utf8(out, (((first - 0xD800) << 10) | (second - 0xDC00)) + 0x10000);
  return true;
}

// The backslash is taken. With `out` null the escape is only checked the way a skipped string is.
bool TextReader::parse_escape(std::string* out) {
  if (pos_ == text_.size()) return fail_here("EOF while parsing a string");
  const char c = text_[pos_++];
  char decoded = 0;
  switch (c) {
    case '"':
      decoded = '"';
      break;
    case '\\':
      decoded = '\\';
      break;
    case '/':
      decoded = '/';
      break;
    case 'b':
      decoded = '\b';
      break;
    case 'f':
      decoded = '\f';
      break;
    case 'n':
      decoded = '\n';
      break;
    case 'r':
      decoded = '\r';
      break;
    case 't':
      decoded = '\t';
      break;
    case 'u': {
      // Kept strings get the full surrogate check. The skipping path below asks just for four hex
      // digits, so a lone surrogate passes in a skipped string.
      if (out != nullptr) return parse_unicode_escape(*out);
      std::uint32_t ignored = 0;
      return decode_hex(ignored);
    }
    default:
      return fail_here("invalid escape");
  }
  if (out != nullptr) *out += decoded;
  return true;
}

// The opening quote is taken. A string without escapes is handed out as a view of the text (`view`
// set) or copied once into `out`; with escapes it is decoded into `out`, or into the scratch buffer when
// only a view is wanted.
bool TextReader::parse_string(std::string* out, std::string_view* view) {
  // One of the two pointers must be set. The target is cleared at once, so after a failure `out`
  // may be empty or partly filled. A view may point into `scratch_`, where the next name read
  // overwrites it.
  std::string& buffer = out != nullptr ? *out : scratch_;
  buffer.clear();
  bool decoded = false;
  std::uint64_t high = 0;
  std::size_t start = pos_;
  for (;;) {
    pos_ = plain_run(pos_, high);
    if (pos_ == text_.size()) return fail_here("EOF while parsing a string");
    const char c = text_[pos_];
    if (c == '"') break;
    if (c == '\\') {
      // Copies the plain bytes since the last escape before decoding the next. For a\nb the buffer
      // gets "a", then the line feed, and the "b" is added after the loop.
      buffer.append(text_.data() + start, pos_ - start);
      decoded = true;
      ++pos_;
      if (!parse_escape(&buffer)) return false;
      start = pos_;
      continue;
    }
    // Taking the control byte first makes the error point at it.
    ++pos_;
    return fail_here(kControlInString);
  }
  std::string_view result;
  if (decoded) {
    buffer.append(text_.data() + start, pos_ - start);
    result = buffer;
  } else {
    result = text_.substr(start, pos_ - start);
  }
  ++pos_;  // the closing quote
  // Escapes always decode to well-formed UTF-8, so only raw bytes above 0x7F need the check.
  const std::size_t bad =
      (high & 0x8080808080808080ULL) != 0 ? contracts::first_invalid_utf8(result) : std::string_view::npos;
  if (bad != std::string_view::npos) {
    fail_here("invalid unicode code point");
    // The place was just set to the closing quote, so it is moved back by the number of result
    // bytes from the bad one to the end. For a quote, `a`, 0xFF and a quote, column 4 minus 1
    // gives column 3, the bad byte.
    const std::size_t back = result.size() - bad;
    error_.column = error_.column > back ? error_.column - back : 0;
    return false;
  }
  if (view != nullptr) {
    *view = result;
  } else if (!decoded) {
    // A decoded string is in `out` already, so just the plain case still needs its one copy.
    out->assign(result);
  }
  return true;
}

// Checks the quote, escapes and control bytes but not UTF-8, as the or-ed bytes are dropped. The
// opening quote must be taken already.
bool TextReader::skip_string() {
  std::uint64_t ignored = 0;
  for (;;) {
    pos_ = plain_run(pos_, ignored);
    if (pos_ == text_.size()) return fail_here("EOF while parsing a string");
    const char c = text_[pos_++];
    if (c == '"') return true;
    if (c != '\\') return fail_here(kControlInString);
    if (!parse_escape(nullptr)) return false;
  }
}

bool TextReader::read_string(std::string& out) {
  const int c = peek();
  if (c == -1) return fail_next("EOF while parsing a value");
  if (c != '"') return fail_invalid_type("a string");
  take();
  return parse_string(&out, nullptr);
}

// The view lasts no longer than the next read_name call when the name held escapes, since both
// share `scratch_`. Copy it if it must outlive that.
bool TextReader::read_name(std::string_view& name) {
  take();  // the opening quote, found by next_member
  return parse_string(nullptr, &name);
}

// --- Literals and numbers -----------------------------------------------------------------------------

bool TextReader::take_null(bool& was_null) {
  // Decided from the first letter alone, so `was_null` is true even for a broken literal such as
  // `nul`; check the returned value first. When the value is not null it is left in place for the
  // caller to read.
  was_null = peek() == 'n';
  if (!was_null) return true;
  return take_literal('n');
}

bool TextReader::read_bool(bool& out) {
  switch (const int c = peek()) {
    case -1:
      return fail_next("EOF while parsing a value");
    case 't':
    case 'f':
      // Set before the rest of the literal is checked, so `out` may have changed when the call
      // fails.
      out = c == 't';
      return take_literal(c);
    default:
      return fail_invalid_type("a boolean");
  }
}

// The cursor must stand on a minus or a digit; the first byte is read without a bounds check. The
// integer is built while scanning, and a fraction, an exponent or an overflow sends the whole span
// to the double conversion instead.
bool TextReader::read_number(Number& out) {
  const std::size_t start = pos_;
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  if (pos_ == text_.size()) return fail_here("EOF while parsing a value");
  const char lead = text_[pos_++];
  std::uint64_t significand = 0;
  bool overflow = false;
  if (lead == '0') {
    // A second digit after a leading zero is refused, so 01 fails at its 1 while 0, 0.5 and 0e1 go
    // on.
    if (pos_ < text_.size() && is_digit(text_[pos_])) return fail_next("invalid number");
  } else if (lead >= '1' && lead <= '9') {
    significand = static_cast<std::uint64_t>(lead - '0');
    while (pos_ < text_.size() && is_digit(text_[pos_])) {
      const auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
      // Tests for overflow before multiplying. With 1844674407370955161 so far, a 5 still fits and
      // gives the largest 64-bit value, while a 6 overflows. Later digits are still passed over so
      // that the span is complete.
      if (!overflow && significand > (UINT64_MAX - digit) / 10) overflow = true;
      if (!overflow) significand = significand * 10 + digit;
      ++pos_;
    }
  } else {
    return fail_here("invalid number");
  }
  bool is_float = overflow;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    const std::size_t digits = pos_;
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    // A point needs at least one digit after it, so `1.` is refused.
    if (pos_ == digits) {
      return pos_ == text_.size() ? fail_next("EOF while parsing a value") : fail_next("invalid number");
    }
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ == text_.size()) return fail_here("EOF while parsing a value");
    if (!is_digit(text_[pos_++])) return fail_here("invalid number");
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  if (!is_float) {
    if (!negative) {
      out.kind = Number::Kind::Unsigned;
      out.unsigned_value = significand;
      return true;
    }
    // -0 is the double -0.0, as is every negative integer below the signed 64-bit range.
    if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
      out.kind = Number::Kind::Signed;
      // Subtracting in unsigned arithmetic avoids negating a signed value, so the magnitude 2^63
      // turns into the lowest signed integer without overflow.
      out.signed_value = static_cast<std::int64_t>(0 - significand);
      return true;
    }
  }
  out.kind = Number::Kind::Float;
  double value = 0.0;
  // Converts from the sign onward, independent of the locale. A result out of range leaves `value`
  // untouched and does not say in which direction, which is why below_one is asked: 1e-400 becomes
  // 0.0 and 1e400 fails.
  const auto [end, ec] = std::from_chars(text_.data() + start, text_.data() + pos_, value);
  if (ec == std::errc::result_out_of_range) {
    // Too small rounds to zero; too large is refused rather than read as infinity.
    if (!below_one(text_.substr(start, pos_ - start))) return fail_here("number out of range");
    value = negative ? -0.0 : 0.0;
  } else if (ec != std::errc{} || end != text_.data() + pos_ || std::isinf(value)) {
    return fail_here("number out of range");
  }
  out.float_value = value;
  return true;
}

// Accepts 0 to `max` inclusive and writes `out` only on success. Other integers are an invalid
// value, but doubles are an invalid type even when whole, and that covers 3.0, -0 and integers
// above the unsigned 64-bit range.
bool TextReader::read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view word) {
  const int c = peek();
  if (c == -1) return fail_next("EOF while parsing a value");
  if (c != '-' && !is_digit(c)) return fail_invalid_type(word);
  Number number;
  if (!read_number(number)) return false;
  std::string found;
  switch (number.kind) {
    case Number::Kind::Unsigned:
      if (number.unsigned_value <= max) {
        out = number.unsigned_value;
        return true;
      }
      found = contracts::found_integer(number.unsigned_value);
      break;
    case Number::Kind::Signed:
      found = contracts::found_integer(number.signed_value);
      break;
    case Number::Kind::Float:
      return fail_here("invalid type: " + contracts::found_float(number.float_value) + ", expected " +
                       std::string(word));
  }
  return fail_here("invalid value: " + found + ", expected " + std::string(word));
}

bool TextReader::read_i64(std::int64_t& out) {
  const int c = peek();
  if (c == -1) return fail_next("EOF while parsing a value");
  if (c != '-' && !is_digit(c)) return fail_invalid_type("i64");
  Number number;
  if (!read_number(number)) return false;
  switch (number.kind) {
    // A literal without a minus arrives as unsigned, so the upper bound is checked here; the
    // signed kind fits by construction.
    case Number::Kind::Unsigned:
      if (number.unsigned_value > static_cast<std::uint64_t>(INT64_MAX)) {
        return fail_here("invalid value: " + contracts::found_integer(number.unsigned_value) +
                         ", expected i64");
      }
      out = static_cast<std::int64_t>(number.unsigned_value);
      return true;
    case Number::Kind::Signed:
      out = number.signed_value;
      return true;
    case Number::Kind::Float:
      break;
  }
  return fail_here("invalid type: " + contracts::found_float(number.float_value) + ", expected i64");
}

bool TextReader::read_safe_integer(std::uint64_t& out) {
  const int c = peek();
  if (c == -1) return fail_next("EOF while parsing a value");
  // Compares with 1 because open_bracket would lower the budget to 0 and refuse. Nothing is spent
  // here, as the bracket is never really entered.
  if (c == '[' || c == '{') {
    // The value is opened as a whole and refused at once; only an immediate closing bracket is taken.
    if (budget_ == 1) return fail_next("recursion limit exceeded");
    take();
    const char closing = c == '[' ? ']' : '}';
    return fail_after(std::string("invalid type: ") + (c == '[' ? "sequence" : "map") + ", expected " +
                          std::string(contracts::kSafeIntegerExpected),
                      closing);
  }
  if (c != '-' && !is_digit(c)) return fail_invalid_type(contracts::kSafeIntegerExpected);
  Number number;
  if (!read_number(number)) return false;
  contracts::JsonNumber value;
  switch (number.kind) {
    case Number::Kind::Unsigned:
      value = number.unsigned_value;
      break;
    case Number::Kind::Signed:
      value = number.signed_value;
      break;
    case Number::Kind::Float:
      value = number.float_value;
      break;
  }
  // The shared contract decides which numbers pass, doubles included, and its own message is
  // placed at the last byte of the number.
  const auto read = contracts::safe_integer_from_number(value);
  if (!read) return fail_here(std::string(read.error()));
  out = *read;
  return true;
}

// --- Arrays, objects and skipping ---------------------------------------------------------------------

bool TextReader::open_bracket() {
  // The unit is spent before the test, so a budget of 1 already refuses the bracket, and the place
  // is the bracket itself.
  if (--budget_ == 0) return fail_next("recursion limit exceeded");
  take();
  return true;
}

// Lists and objects part their items alike; an object's items open with a name.
bool TextReader::next_item(char closing, bool& first, bool& more) {
  const bool object = closing == '}';
  int c = peek();
  if (c == -1) return fail_next(object ? "EOF while parsing an object" : "EOF while parsing a list");
  if (c == closing) {
    more = false;
    return true;
  }
  more = true;
  if (first) {
    first = false;
  } else {
    if (c != ',') return fail_next(object ? "expected `,` or `}`" : "expected `,` or `]`");
    take();
    c = peek();
    // Looked at after a taken comma, so `[1,]` fails at the bracket while `[]` ended above.
    if (c == closing) return fail_next("trailing comma");
    if (c == -1) return fail_next("EOF while parsing a value");
  }
  return !object || c == '"' ? true : fail_next("key must be a string");
}

bool TextReader::next_element(bool& first, bool& more) {
  return next_item(']', first, more);
}

// Closes a list whose expected elements have all been read, so a further element is an error here,
// whether or not a comma leads to it.
bool TextReader::end_array() {
  switch (peek()) {
    case ']':
      take();
      close_bracket();
      return true;
    case ',':
      take();
      return peek() == ']' ? fail_next("trailing comma") : fail_next("trailing characters");
    case -1:
      return fail_next("EOF while parsing a list");
    default:
      return fail_next("trailing characters");
  }
}

bool TextReader::next_member(bool& first, bool& more) {
  return next_item('}', first, more);
}

bool TextReader::colon() {
  switch (peek()) {
    case ':':
      take();
      return true;
    case -1:
      return fail_next("EOF while parsing an object");
    default:
      return fail_next("expected `:`");
  }
}

// Works with a loop and a bit stack instead of recursion, so deep nesting costs memory but no call
// stack. Numbers are still fully read, so one that is too large fails even in a skipped value.
bool TextReader::skip_value() {
  BracketStack open;
  for (;;) {
    // A value is due.
    bool opened = false;
    switch (const int c = peek()) {
      case -1:
        return fail_next("EOF while parsing a value");
      case 'n':
      case 't':
      case 'f':
        if (!take_literal(c)) return false;
        break;
      case '"':
        take();
        if (!skip_string()) return false;
        break;
      case '[':
      case '{':
        take();
        open.push(c == '{');
        opened = true;
        break;
      default: {
        if (c != '-' && !is_digit(c)) return fail_next("expected value");
        Number ignored;
        if (!read_number(ignored)) return false;
      }
    }
    // Step to the next value due: the first item of the bracket just opened, or the item after the value
    // that ended, closing brackets until one wants another value.
    bool want_value = false;
    // For [1] the open bracket wants a value, the 1 is read, then the closing bracket is taken and
    // popped. The stack is now empty with no value wanted, and the skip is done.
    while (!open.empty() && !want_value) {
      bool more = false;
      if (open.top_is_object()) {
        if (!next_member(opened, more)) return false;
        if (more) {
          // Takes the opening quote, which next_member has already checked is there.
          take();
          if (!skip_string() || !colon()) return false;
          want_value = true;
        }
      } else {
        if (!next_element(opened, more)) return false;
        want_value = more;
      }
      if (!more) {
        take();
        open.pop();
      }
      // `opened` serves as the `first` flag for the bracket just entered. After one step, or after
      // a close, the enclosing bracket already has an item, so a comma must come next.
      opened = false;
    }
    if (!want_value) return true;
  }
}

}  // namespace tarvel::json
