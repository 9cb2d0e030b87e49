#pragma once
// How each kind of member value is read from JSON text and written back (to a JSON value, to compact or
// indented text). Records and enumerations get theirs from their descriptions (record.hpp,
// enumeration.hpp); the standard kinds are here. The entry points at the end serve every kind alike.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarvel/contracts/utf8.hpp"
#include "tarvel/json/read_error.hpp"
#include "tarvel/json/text_reader.hpp"
#include "tarvel/json/text_writer.hpp"

namespace tarvel::json {

/// The key under which a type's description is found: `describe(Tag<T>{})`, looked up beside T or in
/// this namespace.
template <class T>
struct Tag {};

/// read(TextReader&, T&) -> bool; to_value(const T&) -> nlohmann::json; to_text(TextWriter&, const T&);
/// from_value(nlohmann::json&, T&, std::string& error) -> bool, which takes the value's texts, lists and
/// maps over instead of copying them and leaves the value in an unspecified state.
template <class T>
struct Codec;

// Readers of parsed values share these; their errors carry no place. Each returns false with `error` set.

/// "invalid type: {found}, expected {expected}".
bool fail_value_type(const nlohmann::json& found, std::string_view expected, std::string& error);
/// A non-negative integer up to `max`: a negative or larger integer is "invalid value", a float or any
/// other kind "invalid type"; `word` names the kind ("u64", "u8").
bool unsigned_from_value(const nlohmann::json& v, std::uint64_t max, std::string_view word,
                         std::uint64_t& out, std::string& error);
/// A signed 64-bit integer (expected word "i64").
bool i64_from_value(const nlohmann::json& v, std::int64_t& out, std::string& error);

template <>
struct Codec<std::string> {
  static bool read(TextReader& r, std::string& out) { return r.read_string(out); }
  static bool from_value(nlohmann::json& v, std::string& out, std::string& error) {
    if (!v.is_string()) return fail_value_type(v, "a string", error);
    out = std::move(v.get_ref<std::string&>());
    return true;
  }
  static nlohmann::json to_value(const std::string& v) { return v; }
  static void to_text(TextWriter& w, const std::string& v) { w.string(v); }
};

template <>
struct Codec<bool> {
  static bool read(TextReader& r, bool& out) { return r.read_bool(out); }
  static bool from_value(nlohmann::json& v, bool& out, std::string& error) {
    if (!v.is_boolean()) return fail_value_type(v, "a boolean", error);
    out = v.get<bool>();
    return true;
  }
  static nlohmann::json to_value(bool v) { return v; }
  static void to_text(TextWriter& w, bool v) { w.boolean(v); }
};

/// Paths travel as JSON strings of their bytes. Writers that face the page check them first; this codec
/// alone would repair bad bytes.
template <>
struct Codec<std::filesystem::path> {
  static bool read(TextReader& r, std::filesystem::path& out) {
    std::string text;
    if (!r.read_string(text)) return false;
    out = std::move(text);
    return true;
  }
  static bool from_value(nlohmann::json& v, std::filesystem::path& out, std::string& error) {
    if (!v.is_string()) return fail_value_type(v, "a string", error);
    out = std::move(v.get_ref<std::string&>());
    return true;
  }
  static nlohmann::json to_value(const std::filesystem::path& v) { return contracts::utf8_lossy(v.native()); }
  static void to_text(TextWriter& w, const std::filesystem::path& v) {
    if (w.form() == TextWriter::Form::Value) {
      w.string(contracts::utf8_lossy(v.native()));
    } else {
      w.string(v.native());
    }
  }
};

/// Reads any JSON value, kept as it was read (a job's report); false with the reader's error otherwise.
bool read_any_value(TextReader& r, nlohmann::json& out);

/// Any JSON value. Objects are written in ascending key order.
template <>
struct Codec<nlohmann::json> {
  static bool read(TextReader& r, nlohmann::json& out) { return read_any_value(r, out); }
  static bool from_value(nlohmann::json& v, nlohmann::json& out, std::string& /*error*/) {
    out = std::move(v);
    return true;
  }
  static nlohmann::json to_value(const nlohmann::json& v) { return v; }
  static void to_text(TextWriter& w, const nlohmann::json& v) { write_value(w, v); }
};

/// Unsigned integers up to the range of `T`, named in the texts by `Word`.
template <class T, std::uint64_t Max, const char* Word>
struct UnsignedCodec {
  static bool read(TextReader& r, T& out) {
    std::uint64_t value = 0;
    if (!r.read_unsigned(value, Max, Word)) return false;
    out = static_cast<T>(value);
    return true;
  }
  static bool from_value(nlohmann::json& v, T& out, std::string& error) {
    std::uint64_t value = 0;
    if (!unsigned_from_value(v, Max, Word, value, error)) return false;
    out = static_cast<T>(value);
    return true;
  }
  static nlohmann::json to_value(T v) { return static_cast<std::uint64_t>(v); }
  static void to_text(TextWriter& w, T v) { w.number(static_cast<std::uint64_t>(v)); }
};

inline constexpr char kWordU64[] = "u64";
inline constexpr char kWordU32[] = "u32";
inline constexpr char kWordU8[] = "u8";

template <>
struct Codec<std::uint64_t> : UnsignedCodec<std::uint64_t, UINT64_MAX, kWordU64> {};
template <>
struct Codec<std::uint32_t> : UnsignedCodec<std::uint32_t, UINT32_MAX, kWordU32> {};
template <>
struct Codec<std::uint8_t> : UnsignedCodec<std::uint8_t, UINT8_MAX, kWordU8> {};

template <>
struct Codec<std::int64_t> {
  static bool read(TextReader& r, std::int64_t& out) { return r.read_i64(out); }
  static bool from_value(nlohmann::json& v, std::int64_t& out, std::string& error) {
    return i64_from_value(v, out, error);
  }
  static nlohmann::json to_value(std::int64_t v) { return v; }
  static void to_text(TextWriter& w, std::int64_t v) { w.number(v); }
};

/// Optional values: null (or, in a record, an absent member) is none; written as null.
template <class T>
struct Codec<std::optional<T>> {
  static bool read(TextReader& r, std::optional<T>& out) {
    bool was_null = false;
    if (!r.take_null(was_null)) return false;
    if (was_null) {
      out.reset();
      return true;
    }
    return Codec<T>::read(r, out.emplace());
  }
  static bool from_value(nlohmann::json& v, std::optional<T>& out, std::string& error) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    return Codec<T>::from_value(v, out.emplace(), error);
  }
  static nlohmann::json to_value(const std::optional<T>& v) {
    return v ? Codec<T>::to_value(*v) : nlohmann::json(nullptr);
  }
  static void to_text(TextWriter& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::to_text(w, *v);
    } else {
      w.null();
    }
  }
};

/// Lists: a JSON array of any length, in order; null is not an empty list.
template <class T>
struct Codec<std::vector<T>> {
  static bool read(TextReader& r, std::vector<T>& out) {
    const int c = r.peek();
    if (c == -1) return r.fail_next("EOF while parsing a value");
    if (c != '[') return r.fail_invalid_type("a sequence");
    if (!r.open_bracket()) return false;
    out.clear();
    bool first = true;
    for (;;) {
      bool more = false;
      if (!r.next_element(first, more)) return false;
      if (!more) return r.end_array();
      if (!Codec<T>::read(r, out.emplace_back())) return false;
    }
  }
  static bool from_value(nlohmann::json& v, std::vector<T>& out, std::string& error) {
    if (!v.is_array()) return fail_value_type(v, "a sequence", error);
    auto& elements = v.get_ref<nlohmann::json::array_t&>();
    out.clear();
    out.reserve(elements.size());
    for (nlohmann::json& element : elements) {
      if (!Codec<T>::from_value(element, out.emplace_back(), error)) return false;
    }
    return true;
  }
  static nlohmann::json to_value(const std::vector<T>& v) {
    nlohmann::json array = nlohmann::json::array();
    for (const T& element : v) array.push_back(Codec<T>::to_value(element));
    return array;
  }
  static void to_text(TextWriter& w, const std::vector<T>& v) {
    w.begin_array();
    for (const T& element : v) {
      w.element();
      Codec<T>::to_text(w, element);
    }
    w.end_array();
  }
};

/// Maps from text: a JSON object, keys kept in ascending byte order; a repeated key keeps the later value.
template <class T>
struct Codec<std::map<std::string, T>> {
  static bool read(TextReader& r, std::map<std::string, T>& out) {
    const int c = r.peek();
    if (c == -1) return r.fail_next("EOF while parsing a value");
    if (c != '{') return r.fail_invalid_type("a map");
    if (!r.open_bracket()) return false;
    out.clear();
    const bool read = r.read_members([&](std::string_view name) {
      std::string key(name);
      T value{};
      if (!r.colon() || !Codec<T>::read(r, value)) return false;
      out.insert_or_assign(std::move(key), std::move(value));
      return true;
    });
    if (!read) return false;
    r.take();
    r.close_bracket();
    return true;
  }
  /// Members are visited in the value's (ascending byte) order of names.
  static bool from_value(nlohmann::json& v, std::map<std::string, T>& out, std::string& error) {
    if (!v.is_object()) return fail_value_type(v, "a map", error);
    out.clear();
    for (auto& [key, member] : v.get_ref<nlohmann::json::object_t&>()) {
      T value{};
      if (!Codec<T>::from_value(member, value, error)) return false;
      out.insert_or_assign(out.end(), key, std::move(value));
    }
    return true;
  }
  static nlohmann::json to_value(const std::map<std::string, T>& v) {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, value] : v) object[key] = Codec<T>::to_value(value);
    return object;
  }
  static void to_text(TextWriter& w, const std::map<std::string, T>& v) {
    w.begin_object();
    for (const auto& [key, value] : v) {
      w.key(key);
      Codec<T>::to_text(w, value);
    }
    w.end_object();
  }
};

// --- Entry points ---------------------------------------------------------------------------------------

/// Reads one value of type T at the reader's position.
template <class T>
bool read_value(TextReader& r, T& out) {
  return Codec<T>::read(r, out);
}

/// Reads a whole text as one T: nesting budget 128, the value, then only blanks ("trailing characters"
/// otherwise). Nothing of a failed read is returned.
template <class T>
ReadResult<T> from_json_text(std::string_view text) {
  TextReader reader(text);
  T value{};
  if (!Codec<T>::read(reader, value)) return std::unexpected(reader.error());
  if (reader.peek() != -1) {
    reader.fail_next("trailing characters");
    return std::unexpected(reader.error());
  }
  return value;
}

/// Reads a parsed value as one T, taking the value over (it is left unspecified, also on failure). The
/// error's message is the reader's text with no place; nothing of a failed read is returned.
template <class T>
ReadResult<T> from_json_value(nlohmann::json value) {
  T out{};
  std::string error;
  if (!Codec<T>::from_value(value, out, error)) return std::unexpected(JsonReadError{std::move(error)});
  return out;
}

/// The value as a JSON value: objects keep their members in ascending byte order of the names, absent
/// optionals are null (members marked to be left out excepted).
template <class T>
nlohmann::json to_json_value(const T& value) {
  return Codec<T>::to_value(value);
}

/// Appends the value at the writer's position.
template <class T>
void write_value(TextWriter& w, const T& value) {
  Codec<T>::to_text(w, value);
}

/// Appends one member, "name": value, to the object the writer has open.
template <class T>
void write_member(TextWriter& w, std::string_view name, const T& value) {
  w.key(name);
  Codec<T>::to_text(w, value);
}

/// Compact text, members in declaration order.
template <class T>
std::string to_compact_text(const T& value) {
  std::string out;
  TextWriter w(out, TextWriter::Layout::Compact);
  Codec<T>::to_text(w, value);
  return out;
}

/// The compact text of the value's JSON value (`value_to_text(to_json_value(value))`, byte for byte),
/// written straight from the value: records' members in ascending byte order of their names.
template <class T>
std::string to_value_text(const T& value) {
  std::string out;
  TextWriter w(out, TextWriter::Layout::Compact, 0, TextWriter::Form::Value);
  Codec<T>::to_text(w, value);
  return out;
}

/// Indented text (two spaces per level), members in declaration order; `depth` is the level of the
/// line the value starts on.
template <class T>
std::string to_indented_text(const T& value, std::size_t depth = 0) {
  std::string out;
  TextWriter w(out, TextWriter::Layout::Indented, depth);
  Codec<T>::to_text(w, value);
  return out;
}

}  // namespace tarvel::json
