/*
 * Declares the types that the tests read and write, and ties each to JSON through a describe
 * overload taking a Tag of that type. A description gives the names, the order of the members and
 * flags that loosen the rules for single members. The outcome helper turns a read into one string,
 * so that success and errors fit in the same table. Changing a name, a flag or the order of
 * members changes the texts and columns the tests expect.
 */
#pragma once
// Small records and enumerations that exercise every member kind of the reader and writers.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tarvel/json/codec.hpp"
#include "tarvel/json/enumeration.hpp"
#include "tarvel/json/record.hpp"

namespace tarvel::json::test {

enum class Model { Free, TestPaid, Other };
constexpr auto describe(Tag<Model>) {
  // Names belong to enumerators by position, so test-paid is TestPaid, and both lists must change
  // together.
  return enumeration_with_other<Model>({"free", "test-paid", "other"});
}

enum class Channel { Stable, Beta, Internal };
constexpr auto describe(Tag<Channel>) {
  return enumeration<Channel>({"stable", "beta", "internal"});
}

enum class Pair { Left, Right };
constexpr auto describe(Tag<Pair>) {
  return enumeration<Pair>({"left", "right"});
}

struct Price {
  Model model = Model::Free;
  std::string display;
  friend bool operator==(const Price&, const Price&) = default;
};
constexpr auto describe(Tag<Price>) {
  // This order is also that of the array form and of the compact text: in ["free","0"] model comes
  // first.
  return record<Price>("Price", field<&Price::model>("model"), field<&Price::display>("display"));
}

struct Numbers {
  std::uint64_t size = 0;
  std::uint8_t rating = 0;
  std::int64_t delta = 0;
  std::uint64_t version = 0;
  friend bool operator==(const Numbers&, const Numbers&) = default;
};
constexpr auto describe(Tag<Numbers>) {
  // Each kDefaulted member may be absent from an object. For v the second template argument
  // replaces the reading by type, so it takes 1.0 but stops at 2^53 - 1 although the field has 64
  // bits.
  return record<Numbers>("Numbers", field<&Numbers::size>("size", kDefaulted),
                         field<&Numbers::rating>("rating", kDefaulted),
                         field<&Numbers::delta>("delta", kDefaulted),
                         field<&Numbers::version, &TextReader::read_safe_integer>("v", kDefaulted));
}

// Optional members, one of which may be left off the end of the positional form.
struct Item {
  std::string id;
  std::optional<std::string> note;
  std::optional<Price> price;
  std::optional<std::string> caption;
  friend bool operator==(const Item&, const Item&) = default;
};
constexpr auto describe(Tag<Item>) {
  return record<Item>("Item", field<&Item::id>("id"), field<&Item::note>("note"),
                      field<&Item::price>("price"), field<&Item::caption>("caption", kMayBeLeftOff));
}

// A left-off optional before a required member, as in cloud-save rules.
struct Rules {
  bool enabled = false;
  std::optional<Price> unity;
  std::map<std::string, std::vector<std::string>> platforms;
  friend bool operator==(const Rules&, const Rules&) = default;
};
constexpr auto describe(Tag<Rules>) {
  return record<Rules>("Rules", field<&Rules::enabled>("enabled"),
                       field<&Rules::unity>("unity", kMayBeLeftOff), field<&Rules::platforms>("platforms"));
}

// Nests to any depth: "[" * n + "]" * n is a valid Deep.
struct Deep {
  // A vector may name an element type that is still incomplete, which lets Deep hold itself.
  std::vector<Deep> items;
  friend bool operator==(const Deep&, const Deep&) = default;
};
constexpr auto describe(Tag<Deep>) {
  // Two flags for two forms: kDefaulted lets {} read as an empty Deep, and kMayBeLeftOff does the
  // same for [].
  return record<Deep>("Deep", field<&Deep::items>("items", kDefaulted | kMayBeLeftOff));
}

struct Single {
  std::uint64_t accepted = 0;
  friend bool operator==(const Single&, const Single&) = default;
};
constexpr auto describe(Tag<Single>) {
  return record<Single>("Single", field<&Single::accepted>("accepted"));
}

// Refuses names it does not have.
struct Sealed {
  std::uint64_t v = 0;
  std::string kid;
  friend bool operator==(const Sealed&, const Sealed&) = default;
};
constexpr auto describe(Tag<Sealed>) {
  return strict_record<Sealed>("Sealed", field<&Sealed::v, &TextReader::read_safe_integer>("v"),
                               field<&Sealed::kid>("kid"));
}

struct Query {
  std::optional<std::string> cursor;
  std::optional<std::uint32_t> limit;
};
constexpr auto describe(Tag<Query>) {
  // Without this flag an optional that is none is written as null, as in Item. With it the member
  // is left out.
  return record<Query>("Query", field<&Query::cursor>("cursor", kOmitWhenNone),
                       field<&Query::limit>("limit", kOmitWhenNone));
}

/// "ok" when `text` reads as a T, else the reader's error text.
template <class T>
std::string outcome(std::string_view text) {
  // The value read is dropped, so a test that needs it calls from_json_text itself.
  auto result = from_json_text<T>(text);
  return result ? "ok" : result.error().text();
}

}  // namespace tarvel::json::test
