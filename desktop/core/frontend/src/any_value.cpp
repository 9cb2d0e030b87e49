/*
 * Reads JSON text of whatever shape into an nlohmann::json tree and writes such a tree back out.
 * Both directions recurse once per nested value, and the reader picks its branch from one peeked
 * character. A failed read returns false up through the enclosing levels and may leave `out`
 * partly filled. Objects land in nlohmann's sorted map, so {"b":1,"a":2} is written back as
 * {"a":2,"b":1}.
 */
#include "tarvel/frontend/page_json.hpp"

namespace tarvel::json {

bool read_any_value(TextReader& r, nlohmann::json& out) {
  const int c = r.peek();
  if (c == -1) return r.fail_next("EOF while parsing a value");
  if (c == '{') {
    if (!r.open_bracket()) return false;
    out = nlohmann::json::object();
    bool first = true;
    for (;;) {
      bool more = false;
      if (!r.next_member(first, more)) return false;
      if (!more) break;
      std::string_view name;
      if (!r.read_name(name)) return false;
      // The view doesn't own the name's text, so it is copied before the reader moves on to the
      // value.
      std::string key(name);
      nlohmann::json value;
      if (!r.colon() || !read_any_value(r, value)) return false;
      // A repeated name overwrites the earlier value: {"a":1,"a":2} ends with "a" as 2.
      out[key] = std::move(value);
    }
    r.take();
    r.close_bracket();
    return true;
  }
  if (c == '[') {
    if (!r.open_bracket()) return false;
    out = nlohmann::json::array();
    bool first = true;
    for (;;) {
      bool more = false;
      if (!r.next_element(first, more)) return false;
      if (!more) return r.end_array();
      // The new element starts as null and is filled in place; its read is over before the next
      // emplace_back can move it.
      if (!read_any_value(r, out.emplace_back())) return false;
    }
  }
  if (c == '"') {
    std::string text;
    if (!r.read_string(text)) return false;
    out = std::move(text);
    return true;
  }
  if (c == 't' || c == 'f') {
    bool flag = false;
    if (!r.read_bool(flag)) return false;
    out = flag;
    return true;
  }
  if (c == 'n') {
    bool was_null = false;
    if (!r.take_null(was_null)) return false;
    if (!was_null) return r.fail_next("expected value");
    out = nullptr;
    return true;
  }
  // Any first character not handled above lands here, so refusing one that starts no number is
  // left to read_number.
  Number number;
  if (!r.read_number(number)) return false;
  // The number's kind is kept in the tree, because write_any_value switches on it to choose the
  // overload.
  switch (number.kind) {
    case Number::Kind::Unsigned:
      out = number.unsigned_value;
      break;
    case Number::Kind::Signed:
      out = number.signed_value;
      break;
    case Number::Kind::Float:
      out = number.float_value;
      break;
  }
  return true;
}

void write_any_value(TextWriter& w, const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object:
      w.begin_object();
      for (const auto& [key, member] : value.items()) {
        w.key(key);
        write_any_value(w, member);
      }
      w.end_object();
      return;
    case nlohmann::json::value_t::array:
      w.begin_array();
      for (const auto& element : value) {
        w.element();
        write_any_value(w, element);
      }
      w.end_array();
      return;
    case nlohmann::json::value_t::string:
      w.string(value.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::boolean:
      w.boolean(value.get<bool>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      w.number(value.get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_integer:
      w.number(value.get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      w.number(value.get<double>());
      return;
    // Null ends up here, and so would nlohmann's binary and discarded kinds, which JSON text can't
    // express.
    default:
      w.null();
      return;
  }
}

}  // namespace tarvel::json
