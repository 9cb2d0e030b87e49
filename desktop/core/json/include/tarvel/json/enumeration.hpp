#pragma once
// Enumerations described once by their texts, in declaration order (the enum's values must be 0, 1, ...
// in that order):
//
//   enum class GameChannel { Stable, Beta, Internal };
//   constexpr auto describe(json::Tag<GameChannel>) {
//     return json::enumeration<GameChannel>({"stable", "beta", "internal"});
//   }
//
// An enumeration with a catch-all (`json::enumeration_with_other`) reads every unknown name as its last
// variant; one without refuses it with "unknown variant `{name}`, expected one of `stable`, ...".
// From JSON text a variant is a string or an object {"name": null}; it is always written as its text.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>

#include "tarvel/json/codec.hpp"

namespace tarvel::json {

struct EnumShape {
  const std::string_view* texts;
  std::size_t count;
  bool has_other;  ///< the last variant takes every name that is not one of the others
};

template <std::size_t N>
struct EnumSpec {
  std::array<std::string_view, N> texts;
  bool has_other = false;
};

/// A closed set of names: any other name is refused.
template <class E, std::size_t N>
constexpr EnumSpec<N> enumeration(const std::string_view (&texts)[N]) {
  static_assert(std::is_enum_v<E>);
  EnumSpec<N> described;
  for (std::size_t i = 0; i < N; ++i) described.texts[i] = texts[i];
  return described;
}

/// A set whose last text ("other") also stands for every name it does not know.
template <class E, std::size_t N>
constexpr EnumSpec<N> enumeration_with_other(const std::string_view (&texts)[N]) {
  auto described = enumeration<E>(texts);
  described.has_other = true;
  return described;
}

/// The engine, on variant indexes. The two matchers fail (false) with the message in `error`.
bool enum_index_from_name(const EnumShape& shape, std::string_view name, std::size_t& index,
                          std::string& error);
bool enum_index_from_value(const EnumShape& shape, const nlohmann::json& value, std::size_t& index,
                           std::string& error);
bool read_enum_index(TextReader& r, const EnumShape& shape, std::size_t& index);

template <class T>
concept DescribedEnum = std::is_enum_v<T> && requires {
  describe(Tag<T>{}).texts;
};

template <DescribedEnum E>
struct Codec<E> {
  static constexpr auto kSpec = describe(Tag<E>{});
  static constexpr EnumShape kShape{kSpec.texts.data(), kSpec.texts.size(), kSpec.has_other};

  static std::string_view text(E v) { return kSpec.texts[static_cast<std::size_t>(v)]; }
  static bool read(TextReader& r, E& out) {
    std::size_t index = 0;
    if (!read_enum_index(r, kShape, index)) return false;
    out = static_cast<E>(index);
    return true;
  }
  static bool from_value(nlohmann::json& v, E& out, std::string& error) {
    std::size_t index = 0;
    if (!enum_index_from_value(kShape, v, index, error)) return false;
    out = static_cast<E>(index);
    return true;
  }
  static nlohmann::json to_value(E v) { return std::string(text(v)); }
  static void to_text(TextWriter& w, E v) { w.string(text(v)); }
};

/// The variant's text.
template <DescribedEnum E>
std::string_view enum_text(E value) {
  return Codec<E>::text(value);
}

/// The variant named exactly `name` (case matters, nothing trimmed), the catch-all, or the
/// unknown-variant error (no place).
template <DescribedEnum E>
ReadResult<E> enum_from_name(std::string_view name) {
  std::size_t index = 0;
  std::string error;
  if (!enum_index_from_name(Codec<E>::kShape, name, index, error))
    return std::unexpected(JsonReadError{error});
  return static_cast<E>(index);
}

/// From a parsed value: a string, or an object with exactly one member whose value is null. Errors carry
/// no place.
template <DescribedEnum E>
ReadResult<E> enum_from_json_value(const nlohmann::json& value) {
  std::size_t index = 0;
  std::string error;
  if (!enum_index_from_value(Codec<E>::kShape, value, index, error))
    return std::unexpected(JsonReadError{error});
  return static_cast<E>(index);
}

/// A command's optional argument: absent (nullptr) or null gives none, anything else is read as a
/// parsed value.
template <DescribedEnum E>
ReadResult<std::optional<E>> enum_from_command_argument(const nlohmann::json* argument) {
  if (argument == nullptr || argument->is_null()) return std::optional<E>{};
  auto value = enum_from_json_value<E>(*argument);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<E>{*value};
}

}  // namespace tarvel::json
