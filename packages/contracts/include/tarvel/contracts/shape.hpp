#pragma once
// A fixed description of the exact form of a signed document's JSON value. Documents are matched
// against their shape before any record is read, so the readers never meet an unknown, missing,
// null or mistyped member.

#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvel::contracts {

struct Shape;

namespace shape {

/// Any string, also empty.
struct String {};
/// true or false.
struct Bool {};
/// A number accepted by the safe-integer test (safe_integer.hpp).
struct SafeInteger {};
/// A string equal, byte for byte, to one of the texts; an empty list matches nothing.
struct OneOf {
  std::vector<std::string_view> texts;
};
/// An array whose every element matches `element.front()` (holds exactly one shape).
struct ArrayOf {
  std::vector<Shape> element;
};
struct Member;
/// An object with exactly the `required` members (none null) and any of the `optional` ones (null
/// allowed there); any other member name refuses the object.
struct Object {
  std::vector<Member> required;
  std::vector<Member> optional;
};

}  // namespace shape

struct Shape {
  std::variant<shape::String, shape::Bool, shape::SafeInteger, shape::OneOf, shape::ArrayOf, shape::Object>
      kind;
};

namespace shape {
struct Member {
  std::string_view name;
  Shape shape;
};

inline Shape string() {
  return {String{}};
}
inline Shape boolean() {
  return {Bool{}};
}
inline Shape safe_integer() {
  return {SafeInteger{}};
}
inline Shape one_of(std::vector<std::string_view> texts) {
  return {OneOf{std::move(texts)}};
}
inline Shape array_of(Shape element) {
  return {ArrayOf{{std::move(element)}}};
}
inline Shape object(std::vector<Member> required, std::vector<Member> optional = {}) {
  return {Object{std::move(required), std::move(optional)}};
}
}  // namespace shape

/// True when `value` matches `shape`; a mismatch carries no reason, the caller names its own failure.
bool match_shape(const Shape& shape, const nlohmann::json& value);

}  // namespace tarvel::contracts
