#include "tarvel/contracts/json_value.hpp"

#include <cmath>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

namespace tarvel::contracts {
namespace {

using nlohmann::json;

// The library's event interface carries no text positions, and it reads "-0" as the integer 0. This
// cursor walks the same text token by token, one token per event, so each event can look at its own
// bytes. Events match tokens one to one for as long as the text parses; after a syntax error nothing
// here is looked at any more.
class TokenCursor {
 public:
  explicit TokenCursor(std::string_view text) : text_(text) {}

  /// Byte offset of the next token, and steps past it.
  std::size_t next() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ':') {
        ++pos_;
        continue;
      }
      const std::size_t start = pos_;
      if (c == '"') {
        ++pos_;
        while (pos_ < text_.size() && text_[pos_] != '"') pos_ += text_[pos_] == '\\' ? 2 : 1;
        ++pos_;
      } else if (c == '{' || c == '}' || c == '[' || c == ']') {
        ++pos_;
      } else {
        ++pos_;
        while (pos_ < text_.size() && is_word_byte(text_[pos_])) ++pos_;
      }
      return start;
    }
    return text_.size();
  }

 private:
  static bool is_word_byte(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' ||
           c == '-' || c == '.';
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

class Builder {
 public:
  Builder(std::string_view text, const JsonParseOptions& options)
      : text_(text), options_(options), cursor_(text) {}

  bool null() { return put(json(nullptr)); }
  bool boolean(bool value) { return put(json(value)); }
  bool number_integer(json::number_integer_t value) {
    const std::size_t at = cursor_.next();
    // A negative integer that equals zero can only have been written "-0".
    if (value == 0 && at < text_.size() && text_[at] == '-') return place(json(-0.0));
    return place(json(value));
  }
  bool number_unsigned(json::number_unsigned_t value) { return put(json(value)); }
  bool number_float(json::number_float_t value, const json::string_t& /*text*/) {
    const std::size_t at = cursor_.next();
    if (!std::isfinite(value)) return fail("number out of range", at);
    return place(json(value));
  }
  bool string(json::string_t& value) { return put(json(std::move(value))); }
  bool binary(json::binary_t& /*value*/) { return fail("binary values are not JSON", cursor_.next()); }

  bool start_object(std::size_t /*size*/) { return open(json::object()); }
  bool start_array(std::size_t /*size*/) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& name) {
    const std::size_t at = cursor_.next();
    if (options_.reject_duplicate_members && stack_.back()->contains(name)) {
      return fail("duplicate field `" + name + "`", at);
    }
    key_ = std::move(name);
    return true;
  }

  bool parse_error(std::size_t position, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& ex) {
    // The library counts bytes read; the offending byte is the last one it read.
    const std::size_t at = position > 0 ? position - 1 : 0;
    return fail(library_message(ex.what()), at);
  }

  std::optional<JsonParseError>& error() { return error_; }
  json& root() { return root_; }

 private:
  static std::string library_message(std::string_view what) {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..." -> "syntax error
    // ..."
    if (const auto bracket = what.find("] "); what.starts_with("[json.exception.") && bracket != what.npos) {
      what.remove_prefix(bracket + 2);
    }
    if (what.starts_with("parse error")) {
      if (const auto colon = what.find(": "); colon != what.npos) what.remove_prefix(colon + 2);
    }
    return std::string(what);
  }

  bool put(json value) {
    cursor_.next();
    return place(std::move(value));
  }

  bool place(json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      last_ = &root_;
    } else if (stack_.back()->is_array()) {
      stack_.back()->push_back(std::move(value));
      last_ = &stack_.back()->back();
    } else {
      json& slot = (*stack_.back())[key_];
      slot = std::move(value);
      last_ = &slot;
    }
    return true;
  }

  bool open(json container) {
    const std::size_t at = cursor_.next();
    if (stack_.size() >= options_.max_depth) return fail("nesting too deep", at);
    place(std::move(container));
    stack_.push_back(last_);
    return true;
  }

  bool close() {
    cursor_.next();
    stack_.pop_back();
    return true;
  }

  bool fail(std::string message, std::size_t at) {
    if (!error_) error_ = JsonParseError{std::move(message), at, 1, 1};
    return false;
  }

  std::string_view text_;
  const JsonParseOptions& options_;
  TokenCursor cursor_;
  json root_;
  json* last_ = nullptr;
  std::vector<json*> stack_;
  std::string key_;
  std::optional<JsonParseError> error_;
};

void locate(std::string_view text, JsonParseError& error) {
  error.offset = std::min(error.offset, text.size());
  error.line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < error.offset; ++i) {
    if (text[i] == '\n') {
      ++error.line;
      line_start = i + 1;
    }
  }
  error.column = error.offset - line_start + 1;
}

}  // namespace

std::expected<nlohmann::json, JsonParseError> parse_json_value(std::string_view text,
                                                               const JsonParseOptions& options) {
  JsonParseError error;
  try {
    // The library skips a leading byte-order mark; here it is no white space and no value.
    if (text.starts_with("\xEF\xBB\xBF")) {
      error = {"a byte-order mark is not JSON", 0, 1, 1};
    } else {
      Builder builder(text, options);
      const bool ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json,
                                      /*strict=*/true, /*ignore_comments=*/false);
      // The library ends its input at a NUL byte, so whatever follows one would go unread. No JSON
      // text holds a raw NUL (not even in a string), so the first one is the fault.
      const std::size_t nul = text.find('\0');
      if (ok && !builder.error() && nul == text.npos) return std::move(builder.root());
      error = builder.error().value_or(JsonParseError{"invalid JSON text", text.size(), 1, 1});
      if (nul != text.npos && (ok || error.offset >= nul)) error = {"a NUL byte is not JSON", nul, 1, 1};
    }
  } catch (const std::exception& ex) {
    error = {ex.what(), 0, 1, 1};
  } catch (...) {
    error = {"invalid JSON text", 0, 1, 1};
  }
  locate(text, error);
  return std::unexpected(std::move(error));
}

JsonParseError json_error_at(std::string_view text, std::size_t offset, std::string message) {
  JsonParseError error{std::move(message), offset, 1, 1};
  locate(text, error);
  return error;
}

}  // namespace tarvel::contracts
