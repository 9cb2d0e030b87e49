#pragma once
// Records described once, read and written by one engine. A record is a plain struct with a description
// found by `describe(Tag<R>)` beside it:
//
//   constexpr auto describe(json::Tag<Price>) {
//     return json::record<Price>("Price", json::field<&Price::model>("model"),
//                                json::field<&Price::display>("display"));
//   }
//
// Reading takes the object form ({"display": ..., "model": ...}, members in any order, unknown names
// skipped, a repeated known name refused before its value, the first missing required member in
// declaration order named at "}") or the positional form ([model, display], one element per member in
// declaration order). Members of type std::optional are optional: absent or null gives none.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "tarvel/json/codec.hpp"

namespace tarvel::json {

/// Member options, combined with |.
enum MemberOption : unsigned {
  /// Absent gives the member's default value; null is refused like any value of the wrong kind.
  kDefaulted = 1U << 0,
  /// In the positional form the array may end before this member (it then holds none or its default).
  kMayBeLeftOff = 1U << 1,
  /// The JSON value and text writers leave the member out when it holds none (query records).
  kOmitWhenNone = 1U << 2,
};

/// One member of a record, type-erased for the engine.
struct MemberShape {
  std::string_view name;
  bool required = true;
  bool may_be_left_off = false;
  bool omit_when_none = false;
  bool (*read)(TextReader& r, void* record) = nullptr;
  bool (*from_value)(nlohmann::json& v, void* record, std::string& error) = nullptr;
  void (*to_value)(const void* record, nlohmann::json& out) = nullptr;
  void (*to_text)(const void* record, TextWriter& w) = nullptr;
  bool (*is_none)(const void* record) = nullptr;
};

template <std::size_t N>
struct RecordSpec {
  std::string_view name;  ///< as in "struct {name}" and "struct {name} with {N} elements"
  std::array<MemberShape, N> members;
  bool refuse_unknown = false;  ///< a member name the record does not have fails the read
};

struct RecordShape {
  std::string_view name;
  const MemberShape* members;
  std::size_t count;
  bool refuse_unknown;
  /// The members' indexes in ascending byte order of their names (the order of the record's JSON value).
  const std::uint8_t* by_name;
};

/// The engine; `record` points at the record the shape describes.
bool read_record(TextReader& r, const RecordShape& shape, void* record);
/// From a parsed value: an object's members in its (sorted) order, then the first missing required member
/// in declaration order; an array by position; errors without a place.
bool record_from_value(nlohmann::json& v, const RecordShape& shape, void* record, std::string& error);
nlohmann::json record_to_value(const RecordShape& shape, const void* record);
void record_to_text(const RecordShape& shape, const void* record, TextWriter& w);

namespace detail {

template <auto Ptr>
struct FieldAccess;
template <class R, class F, F R::*Ptr>
struct FieldAccess<Ptr> {
  using Record = R;
  using Type = F;
};

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <auto Ptr>
bool read_member(TextReader& r, void* record) {
  using A = FieldAccess<Ptr>;
  return Codec<typename A::Type>::read(r, static_cast<typename A::Record*>(record)->*Ptr);
}

template <auto Ptr, auto Reader>
bool read_member_by(TextReader& r, void* record) {
  using A = FieldAccess<Ptr>;
  return std::invoke(Reader, r, static_cast<typename A::Record*>(record)->*Ptr);
}

template <auto Ptr>
bool member_from_value(nlohmann::json& v, void* record, std::string& error) {
  using A = FieldAccess<Ptr>;
  return Codec<typename A::Type>::from_value(v, static_cast<typename A::Record*>(record)->*Ptr, error);
}

template <auto Ptr>
void member_to_value(const void* record, nlohmann::json& out) {
  using A = FieldAccess<Ptr>;
  out = Codec<typename A::Type>::to_value(static_cast<const typename A::Record*>(record)->*Ptr);
}

template <auto Ptr>
void member_to_text(const void* record, TextWriter& w) {
  using A = FieldAccess<Ptr>;
  Codec<typename A::Type>::to_text(w, static_cast<const typename A::Record*>(record)->*Ptr);
}

template <auto Ptr>
bool member_is_none(const void* record) {
  using A = FieldAccess<Ptr>;
  if constexpr (kIsOptional<typename A::Type>) {
    return !(static_cast<const typename A::Record*>(record)->*Ptr).has_value();
  } else {
    return false;
  }
}

}  // namespace detail

/// A described member of record R.
template <class R>
struct Field {
  MemberShape shape;
};

/// The member `Ptr` under its JSON `name`. `Reader`, callable as bool(TextReader&, F&), replaces the
/// reader of the member's type, for example `&TextReader::read_safe_integer` for a whole number read by
/// the safe-integer rule.
template <auto Ptr, auto Reader = nullptr>
constexpr Field<typename detail::FieldAccess<Ptr>::Record> field(std::string_view name,
                                                                 unsigned options = 0) {
  using Type = typename detail::FieldAccess<Ptr>::Type;
  MemberShape shape;
  shape.name = name;
  shape.required = !detail::kIsOptional<Type> && (options & kDefaulted) == 0;
  shape.may_be_left_off = (options & kMayBeLeftOff) != 0;
  shape.omit_when_none = (options & kOmitWhenNone) != 0;
  if constexpr (std::is_same_v<decltype(Reader), std::nullptr_t>) {
    shape.read = &detail::read_member<Ptr>;
  } else {
    shape.read = &detail::read_member_by<Ptr, Reader>;
  }
  shape.from_value = &detail::member_from_value<Ptr>;
  shape.to_value = &detail::member_to_value<Ptr>;
  shape.to_text = &detail::member_to_text<Ptr>;
  shape.is_none = &detail::member_is_none<Ptr>;
  return {shape};
}

/// A record of the ordinary rules: unknown member names are skipped.
template <class R, class... Members>
constexpr RecordSpec<sizeof...(Members)> record(std::string_view name, Members... members) {
  static_assert((std::is_same_v<Members, Field<R>> && ...), "every member must belong to the record");
  static_assert(sizeof...(Members) <= 64, "a record has at most 64 members");
  return {name, {members.shape...}, false};
}

/// A record that refuses member names it does not have ("unknown field `x`, expected one of ...").
template <class R, class... Members>
constexpr RecordSpec<sizeof...(Members)> strict_record(std::string_view name, Members... members) {
  auto described = record<R>(name, members...);
  described.refuse_unknown = true;
  return described;
}

/// A type with a record description.
template <class T>
concept DescribedRecord = requires {
  describe(Tag<T>{}).members;
}
&&!std::is_enum_v<T>;

namespace detail {

template <std::size_t N>
constexpr std::array<std::uint8_t, N> indexes_by_name(const RecordSpec<N>& record) {
  std::array<std::uint8_t, N> order{};
  for (std::size_t i = 0; i < N; ++i) order[i] = static_cast<std::uint8_t>(i);
  // string_view compares as unsigned bytes, as the value's object orders its names.
  std::sort(order.begin(), order.end(),
            [&](std::uint8_t a, std::uint8_t b) { return record.members[a].name < record.members[b].name; });
  return order;
}

}  // namespace detail

template <DescribedRecord T>
struct Codec<T> {
  static constexpr auto kSpec = describe(Tag<T>{});
  static constexpr auto kByName = detail::indexes_by_name(kSpec);
  static constexpr RecordShape kShape{kSpec.name, kSpec.members.data(), kSpec.members.size(),
                                      kSpec.refuse_unknown, kByName.data()};

  static bool read(TextReader& r, T& out) { return read_record(r, kShape, &out); }
  static bool from_value(nlohmann::json& v, T& out, std::string& error) {
    return record_from_value(v, kShape, &out, error);
  }
  static nlohmann::json to_value(const T& v) { return record_to_value(kShape, &v); }
  static void to_text(TextWriter& w, const T& v) { record_to_text(kShape, &v, w); }
};

}  // namespace tarvel::json
