/*
 * Tests a JSON value against a described shape and answers yes or no, without saying where it
 * failed. match_shape picks the test by the kind of shape; objects go to match_object, which calls
 * match_shape again for each member, so the recursion follows the nesting of the shape.
 */
#include "tarvel/contracts/shape.hpp"

#include <algorithm>

#include "tarvel/contracts/safe_integer.hpp"

namespace tarvel::contracts {
namespace {

bool names_member(const std::vector<shape::Member>& members, const std::string& name) {
  return std::ranges::any_of(members, [&](const shape::Member& m) { return m.name == name; });
}

bool match_object(const shape::Object& object, const nlohmann::json& value) {
  if (!value.is_object()) return false;
  // Any name that neither list knows refuses the object, so extra members are never ignored.
  for (const auto& [name, member] : value.items()) {
    if (!names_member(object.required, name) && !names_member(object.optional, name)) return false;
  }
  for (const auto& member : object.required) {
    const auto it = value.find(member.name);
    // A required member that is null counts as missing.
    if (it == value.end() || it->is_null() || !match_shape(member.shape, *it)) return false;
  }
  for (const auto& member : object.optional) {
    const auto it = value.find(member.name);
    // An optional member may be absent or null, but any other value must fit its shape.
    if (it != value.end() && !it->is_null() && !match_shape(member.shape, *it)) return false;
  }
  return true;
}

}  // namespace

bool match_shape(const Shape& shape, const nlohmann::json& value) {
  struct Visitor {
    const nlohmann::json& value;
    bool operator()(const shape::String&) const { return value.is_string(); }
    bool operator()(const shape::Bool&) const { return value.is_boolean(); }
    bool operator()(const shape::SafeInteger&) const { return is_safe_integer(value); }
    bool operator()(const shape::OneOf& one_of) const {
      if (!value.is_string()) return false;
      // get_ref throws on a value of another type, so the string test has to come first.
      const auto& text = value.get_ref<const std::string&>();
      return std::ranges::find(one_of.texts, std::string_view(text)) != one_of.texts.end();
    }
    bool operator()(const shape::ArrayOf& array_of) const {
      // The element shape is held in a list that must have exactly one entry. An empty JSON array
      // matches, since no element fails.
      if (!value.is_array() || array_of.element.size() != 1) return false;
      return std::ranges::all_of(
          value, [&](const nlohmann::json& e) { return match_shape(array_of.element[0], e); });
    }
    bool operator()(const shape::Object& object) const { return match_object(object, value); }
  };
  return std::visit(Visitor{value}, shape.kind);
}

}  // namespace tarvel::contracts
