#pragma once
// Writing JSON text: compact (no blanks or line breaks) or indented (two spaces per level, one member or
// element per line, "key": value). Members come out in the order they are written. Nothing here fails.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tarvel::json {

class TextWriter {
 public:
  enum class Layout { Compact, Indented };
  /// How records come out: as declared (members in declaration order), or as the text of their JSON
  /// value (`to_json_value` written by `write_value`: members in ascending byte order of their names,
  /// paths as that value holds them), without the value being built.
  enum class Form { Declared, Value };

  /// Appends to `out`. `depth` is the indentation level of the line the first value starts on.
  TextWriter(std::string& out, Layout layout, std::size_t depth = 0, Form form = Form::Declared)
      : out_(out), layout_(layout), form_(form), depth_(depth) {}

  Form form() const { return form_; }

  /// In the compact layout, each member or element of the objects and arrays opened at `depth` (the
  /// outermost is 1) starts a line of its own, and a line break comes before such a container's
  /// closing bracket: a reader can then take a long array a slice of lines at a time. JSON text never
  /// holds a line break elsewhere (strings escape theirs).
  void break_lines_at(std::size_t depth) { lines_depth_ = depth; }

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  /// Starts the next member of the open object: separator, line break and indentation, the quoted
  /// name and the colon. The member's value follows.
  void key(std::string_view name);
  /// Starts the next element of the open array.
  void element();

  void string(std::string_view text);
  void number(std::uint64_t value);
  void number(std::int64_t value);
  /// The shortest text that reads back as `value`; null for infinity and NaN, which JSON cannot hold.
  void number(double value);
  void boolean(bool value);
  void null();

 private:
  void open(char bracket);
  void close(char bracket);
  void separate();

  std::string& out_;
  Layout layout_;
  Form form_;
  std::size_t depth_;
  std::size_t lines_depth_ = 0;
  bool first_ = true;
};

/// Appends `text` as a quoted JSON string: quote and backslash escaped, \b \f \n \r \t, other bytes
/// below 0x20 as \u00xx (lower-case hex), everything else unchanged; bytes that are not UTF-8 become
/// U+FFFD so the result is always valid JSON text.
void append_quoted(std::string& out, std::string_view text);

/// Appends a JSON value at the writer's position, in the writer's layout: members in the value's
/// (ascending byte) order, numbers as the writer spells them. Never throws.
void write_value(TextWriter& w, const nlohmann::json& value);

/// A JSON value as compact text, members in the value's (ascending byte) order, strings escaped as
/// `append_quoted` does. Never throws, also on strings that are not UTF-8.
std::string value_to_text(const nlohmann::json& value);

}  // namespace tarvel::json
