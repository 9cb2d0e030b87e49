/*
 * Turns a JSON name into the index of an enumeration's variant, from text or from a parsed value.
 * Both routes accept a plain string or an object with one member whose value is null, and both
 * look the name up through `match`. The text route reports failures through the reader, with a
 * place; the value route only fills `error`.
 */
#include "tarvel/json/enumeration.hpp"

#include <span>
#include <string>

#include "one_of.hpp"
#include "tarvel/contracts/found.hpp"

namespace tarvel::json {
namespace {

std::string unknown_variant(const EnumShape& shape, std::string_view name) {
  return "unknown variant `" + std::string(name) + "`, expected " +
         expected_names(std::span<const std::string_view>(shape.texts, shape.count));
}

// The variant of `name`, or `shape.count` when the name is unknown and there is no catch-all.
std::size_t match(const EnumShape& shape, std::string_view name) {
  // With three texts, an unknown name gives 2 (the last entry) when there is a catch-all, else 3,
  // which callers treat as failure.
  for (std::size_t i = 0; i < shape.count; ++i) {
    if (shape.texts[i] == name) return i;
  }
  return shape.has_other ? shape.count - 1 : shape.count;
}

}  // namespace

bool enum_index_from_name(const EnumShape& shape, std::string_view name, std::size_t& index,
                          std::string& error) {
  // On failure `index` is left at `shape.count`, which is no variant, so callers must test the
  // result before using it.
  index = match(shape, name);
  if (index < shape.count) return true;
  error = unknown_variant(shape, name);
  return false;
}

bool read_enum_index(TextReader& r, const EnumShape& shape, std::size_t& index) {
  const auto read_name = [&] {
    std::string_view name;
    if (!r.read_name(name)) return false;
    index = match(shape, name);
    // The name is judged at once, before anything after it is looked at.
    return index < shape.count ? true : r.fail_here(unknown_variant(shape, name));
  };
  switch (r.peek()) {
    case -1:
      return r.fail_next("EOF while parsing a value");
    case '"':
      return read_name();
    case '{':
      break;
    default:
      return r.fail_next("expected value");
  }
  // The object form {"name": null}.
  if (!r.open_bracket()) return false;
  switch (r.peek()) {
    case -1:
      return r.fail_next("EOF while parsing an object");
    case '}':
      return r.fail_next("expected value");
    case '"':
      break;
    default:
      return r.fail_next("key must be a string");
  }
  // Name, colon and value must be taken in this order, since each step starts where the one before
  // it stopped.
  if (!read_name() || !r.colon()) return false;
  switch (r.peek()) {
    case -1:
      return r.fail_next("EOF while parsing a value");
    case 'n': {
      bool was_null = false;
      if (!r.take_null(was_null)) return false;
      break;
    }
    default:
      return r.fail_invalid_type("unit");
  }
  // Errors after the value point at the last byte taken, not at the byte that is wrong.
  switch (r.peek()) {
    case '}':
      r.take();
      // Gives back the budget unit taken by `open_bracket`. The failing paths leave it taken, as a
      // reader is not used after its first failure.
      r.close_bracket();
      return true;
    case -1:
      return r.fail_here("EOF while parsing an object");
    default:
      return r.fail_here("expected value");
  }
}

bool enum_index_from_value(const EnumShape& shape, const nlohmann::json& value, std::size_t& index,
                           std::string& error) {
  if (value.is_string())
    return enum_index_from_name(shape, value.get_ref<const std::string&>(), index, error);
  if (!value.is_object()) {
    error = "invalid type: " + contracts::found_value(value) + ", expected string or map";
    return false;
  }
  // Refuses the empty object as well as several members, so `begin()` below always has a member to
  // point at.
  if (value.size() != 1) {
    error = "invalid value: map, expected map with a single key";
    return false;
  }
  const auto member = value.items().begin();
  if (!enum_index_from_name(shape, member.key(), index, error)) return false;
  if (!member.value().is_null()) {
    error = "invalid type: " + contracts::found_value(member.value()) + ", expected unit";
    return false;
  }
  return true;
}

}  // namespace tarvel::json
