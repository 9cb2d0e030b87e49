/*
 * Reads and writes any described record by walking its table of type-erased members, from JSON
 * text or from a parsed value. `read_record` and `record_from_value` choose the object or
 * positional form by the kind of value, and the member functions then store into the record
 * through its untyped pointer. Object forms track the members met in a bit set, which serves the
 * check for missing ones. A member that is absent is not touched, so the record must hold its
 * defaults before reading starts.
 */
#include "tarvel/json/record.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "one_of.hpp"

namespace tarvel::json {
namespace {

std::string struct_with(const RecordShape& shape) {
  std::string out = "struct ";
  out += shape.name;
  out += " with ";
  out += std::to_string(shape.count);
  out += shape.count == 1 ? " element" : " elements";
  return out;
}

std::string unknown_field(const RecordShape& shape, std::string_view name);

bool read_object_form(TextReader& r, const RecordShape& shape, void* record) {
  // Bit i stands for member i, which is why `record` allows at most 64 members. With members 0 and
  // 2 read, `seen` is binary 101 and member 1 is still missing.
  std::uint64_t seen = 0;
  const bool read = r.read_members([&](std::string_view name) {
    std::size_t index = 0;
    while (index < shape.count && shape.members[index].name != name) ++index;
    if (index == shape.count) {
      if (shape.refuse_unknown) return r.fail_after(unknown_field(shape, name), '}');
      // The skipped value still has its syntax tested, so broken text under an unknown name fails
      // the read.
      return r.colon() && r.skip_value();
    }
    const std::uint64_t bit = std::uint64_t{1} << index;
    // Tested before the colon, so a repeated name fails whatever follows it and the first value is
    // not overwritten.
    if ((seen & bit) != 0) return r.fail_after("duplicate field `" + std::string(name) + "`", '}');
    if (!r.colon() || !shape.members[index].read(r, record)) return false;
    seen |= bit;
    return true;
  });
  if (!read) return false;
  for (std::size_t i = 0; i < shape.count; ++i) {
    if (shape.members[i].required && (seen & (std::uint64_t{1} << i)) == 0) {
      return r.fail_after("missing field `" + std::string(shape.members[i].name) + "`", '}');
    }
  }
  // `read_members` stopped before the "}", so it is taken here and its budget unit given back.
  r.take();
  r.close_bracket();
  return true;
}

bool read_positional_form(TextReader& r, const RecordShape& shape, void* record) {
  bool first = true;
  for (std::size_t i = 0; i < shape.count; ++i) {
    bool more = false;
    if (!r.next_element(first, more)) return false;
    if (!more) {
      // The "]" has not been taken, so later turns find it again and each remaining member is
      // tested for being optional in length too.
      if (shape.members[i].may_be_left_off) continue;
      // `i` equals the number of elements read: one element for a two-member record named Price
      // gives "invalid length 1, expected struct Price with 2 elements".
      return r.fail_after("invalid length " + std::to_string(i) + ", expected " + struct_with(shape), ']');
    }
    if (!shape.members[i].read(r, record)) return false;
  }
  // Takes the "]" with its budget unit, and fails if elements remain beyond the last member.
  return r.end_array();
}

std::string unknown_field(const RecordShape& shape, std::string_view name) {
  std::vector<std::string_view> names;
  for (std::size_t i = 0; i < shape.count; ++i) names.push_back(shape.members[i].name);
  return "unknown field `" + std::string(name) + "`, expected " + expected_names(names);
}

bool object_from_value(nlohmann::json::object_t& object, const RecordShape& shape, void* record,
                       std::string& error) {
  std::uint64_t seen = 0;
  // The object keeps its members sorted by name, so they are visited in that order.
  for (auto& [name, member] : object) {
    std::size_t index = 0;
    while (index < shape.count && shape.members[index].name != name) ++index;
    if (index == shape.count) {
      if (!shape.refuse_unknown) continue;
      error = unknown_field(shape, name);
      return false;
    }
    // No test for repeats is needed, because the object holds each name once. With several bad
    // members, the first in name order is reported.
    if (!shape.members[index].from_value(member, record, error)) return false;
    seen |= std::uint64_t{1} << index;
  }
  for (std::size_t i = 0; i < shape.count; ++i) {
    if (shape.members[i].required && (seen & (std::uint64_t{1} << i)) == 0) {
      error = "missing field `" + std::string(shape.members[i].name) + "`";
      return false;
    }
  }
  return true;
}

bool array_from_value(nlohmann::json::array_t& elements, const RecordShape& shape, void* record,
                      std::string& error) {
  for (std::size_t i = 0; i < shape.count; ++i) {
    if (i >= elements.size()) {
      if (shape.members[i].may_be_left_off) continue;
      error = "invalid length " + std::to_string(i) + ", expected " + struct_with(shape);
      return false;
    }
    if (!shape.members[i].from_value(elements[i], record, error)) return false;
  }
  // Checked last, so a bad element among the wanted ones is reported before the excess length.
  if (elements.size() > shape.count) {
    error = "invalid length " + std::to_string(elements.size()) + ", expected fewer elements in array";
    return false;
  }
  return true;
}

}  // namespace

bool record_from_value(nlohmann::json& v, const RecordShape& shape, void* record, std::string& error) {
  if (v.is_object()) return object_from_value(v.get_ref<nlohmann::json::object_t&>(), shape, record, error);
  if (v.is_array()) return array_from_value(v.get_ref<nlohmann::json::array_t&>(), shape, record, error);
  return fail_value_type(v, "struct " + std::string(shape.name), error);
}

bool read_record(TextReader& r, const RecordShape& shape, void* record) {
  const int c = r.peek();
  if (c == -1) return r.fail_next("EOF while parsing a value");
  if (c != '{' && c != '[') return r.fail_invalid_type("struct " + std::string(shape.name));
  if (!r.open_bracket()) return false;
  return c == '{' ? read_object_form(r, shape, record) : read_positional_form(r, shape, record);
}

nlohmann::json record_to_value(const RecordShape& shape, const void* record) {
  nlohmann::json object = nlohmann::json::object();
  for (std::size_t i = 0; i < shape.count; ++i) {
    const MemberShape& member = shape.members[i];
    // Must come before `object[...]`, which would insert the name with a null value.
    if (member.omit_when_none && member.is_none(record)) continue;
    member.to_value(record, object[std::string(member.name)]);
  }
  return object;
}

void record_to_text(const RecordShape& shape, const void* record, TextWriter& w) {
  const bool by_name = w.form() == TextWriter::Form::Value;
  w.begin_object();
  for (std::size_t i = 0; i < shape.count; ++i) {
    // For members declared as model, display, `by_name` holds 1, 0: the value form writes display
    // first, the declared form model.
    const MemberShape& member = shape.members[by_name ? shape.by_name[i] : i];
    if (member.omit_when_none && member.is_none(record)) continue;
    w.key(member.name);
    member.to_text(record, w);
  }
  w.end_object();
}

}  // namespace tarvel::json
