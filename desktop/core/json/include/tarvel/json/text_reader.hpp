#pragma once
// The one-pass reader of JSON text: a position in the text, a nesting budget and the first failure.
// Record, list, map and enumeration readers are built on it (record.hpp, enumeration.hpp); code that
// reads a shape no description covers can use the same steps directly.
//
// Every step returns true on success. On failure it returns false and keeps the failure (message and
// place); the caller stops at once and hands `error()` on. A reader is used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tarvel/json/read_error.hpp"

namespace tarvel::json {

/// Records, lists, maps and enumerations in object form that may be open at once, plus one.
inline constexpr std::uint32_t kNestingBudget = 128;

/// A JSON number as the text wrote it: a non-negative integer that fits 64 bits unsigned, a negative
/// integer that fits 64 bits signed, or a double (fraction, exponent, "-0", or an integer that fits neither).
struct Number {
  enum class Kind : std::uint8_t { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0.0;
};

class TextReader {
 public:
  explicit TextReader(std::string_view text, std::uint32_t nesting_budget = kNestingBudget)
      : text_(text), budget_(nesting_budget) {}

  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;

  // --- Position -------------------------------------------------------------------------------------

  /// Skips blanks (space, tab, line feed, carriage return) and returns the next byte without taking
  /// it, or -1 at the end of the text.
  int peek() {
    // Most values follow their separator at once; blanks are the rarer case.
    if (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c > ' ') return c;
    }
    return peek_after_blanks();
  }
  /// Takes the byte that `peek` returned.
  void take() { ++pos_; }
  std::size_t position() const { return pos_; }

  // --- Failure --------------------------------------------------------------------------------------

  const JsonReadError& error() const { return error_; }
  /// Fails with `message`, placed at the last byte taken.
  bool fail_here(std::string message);
  /// Fails with `message`, placed at the next byte (at the end of the text: the last byte).
  bool fail_next(std::string message);
  /// A failure of a record's own rules (missing, repeated or unknown member, short array): the blanks
  /// that follow and the record's `closing` bracket, when it stands next, are taken first; the failure is
  /// placed at the last byte taken.
  bool fail_after(std::string message, char closing);
  /// "invalid type: {found}, expected {expected}": the value at the position is read whole (not entered
  /// when it is an array or object) and described; a syntax error on the way wins.
  bool fail_invalid_type(std::string_view expected);

  // --- Values ---------------------------------------------------------------------------------------

  /// A JSON string, escapes decoded, checked to be UTF-8 (expected word "a string").
  bool read_string(std::string& out);
  /// Takes the literal null when it stands next and sets `was_null`; otherwise takes nothing.
  bool take_null(bool& was_null);
  /// The literals true and false (expected word "a boolean").
  bool read_bool(bool& out);
  /// A non-negative integer up to `max`; `word` names the kind in the texts ("u64", "u8").
  bool read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view word);
  /// A signed 64-bit integer (expected word "i64").
  bool read_i64(std::int64_t& out);
  /// A whole number from 0 to 2^53 - 1, also when written as a double without fraction (1.0, 1e0, -0).
  bool read_safe_integer(std::uint64_t& out);
  /// A number at the position (the next byte is '-' or a digit).
  bool read_number(Number& out);
  /// Passes over one whole value of any kind, testing its syntax; it takes nothing from the budget.
  bool skip_value();

  // --- Arrays and objects ---------------------------------------------------------------------------

  /// Takes the bracket that `peek` returned and one unit of the nesting budget
  /// ("recursion limit exceeded" when the last unit would be taken).
  bool open_bracket();
  /// Gives the unit back.
  void close_bracket() { ++budget_; }
  /// Looks for the next array element: `more` is false at "]" (not taken). `first` is true before the
  /// first element and is cleared here.
  bool next_element(bool& first, bool& more);
  /// After the last wanted element: takes "]" and gives the budget unit back; more elements fail
  /// with "trailing characters".
  bool end_array();
  /// Looks for the next object member: `more` is false at "}" (not taken), else the next byte opens the
  /// member's name.
  bool next_member(bool& first, bool& more);
  /// Reads the member's name (escapes decoded; borrowed from the text when it holds none, otherwise
  /// valid until the next name is read).
  bool read_name(std::string_view& name);
  /// Takes the colon after a member's name.
  bool colon();
  /// Walks the members of the object whose "{" `open_bracket` took: for each, reads its name and calls
  /// `on_member(name)`, which takes the colon and the value (false stops the walk with its failure).
  /// Stops before the "}", which the caller takes.
  template <class OnMember>
  bool read_members(OnMember&& on_member) {
    bool first = true;
    for (;;) {
      bool more = false;
      if (!next_member(first, more)) return false;
      if (!more) return true;
      std::string_view name;
      if (!read_name(name) || !on_member(name)) return false;
    }
  }

 private:
  int peek_after_blanks();
  std::size_t plain_run(std::size_t from, std::uint64_t& high) const;
  bool ident(std::string_view rest);
  bool take_literal(int first);
  bool next_item(char closing, bool& first, bool& more);
  bool parse_string(std::string* out, std::string_view* view);
  bool parse_escape(std::string* out);
  bool parse_unicode_escape(std::string& out);
  bool decode_hex(std::uint32_t& value);
  bool skip_string();
  bool fail_at(std::size_t end, std::string message);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::uint32_t budget_;
  std::string scratch_;
  JsonReadError error_;
};

}  // namespace tarvel::json
