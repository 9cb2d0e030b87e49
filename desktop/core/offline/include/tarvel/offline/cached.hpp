#pragma once
// The form of every answer that may come from the offline cache: the record, whether it came from the
// cache, and when that copy was written.

#include <map>
#include <optional>
#include <string>

#include "tarvel/json/codec.hpp"
#include "tarvel/json/record.hpp"
#include "tarvel/records/cached.hpp"
#include "tarvel/records/library.hpp"

namespace tarvel::offline {

/// {data, offline, cachedAt}: a fresh answer is {record, false, none}; one from the cache is
/// {record, true, the entry's cachedAt text unchanged}. The record lives with the API records, so the
/// play service's backend interface can name it too.
template <class T>
using Cached = records::Cached<T>;

/// The library as the page gets it: the `Cached` members and, on an answer from the saved copy, whose
/// games keep their picture addresses, `pictures`: each distinct cached picture once, its data: URL
/// under its address, however many games share it. Left out of the text when none (a fresh answer).
/// `busy_retry_secs` as in `Cached`.
struct LibraryAnswer {
  records::LibraryResponse data;
  bool offline = false;
  std::optional<std::string> cached_at;
  std::optional<std::map<std::string, std::string>> pictures;
  std::optional<std::uint64_t> busy_retry_secs{};
};
constexpr auto describe(json::Tag<LibraryAnswer>) {
  using json::field;
  return json::record<LibraryAnswer>(
      "LibraryAnswer", field<&LibraryAnswer::data>("data"), field<&LibraryAnswer::offline>("offline"),
      field<&LibraryAnswer::cached_at>("cachedAt"),
      field<&LibraryAnswer::pictures>("pictures", json::kOmitWhenNone),
      field<&LibraryAnswer::busy_retry_secs>("busyRetrySecs", json::kOmitWhenNone));
}

/// The answer's text for the page: compact, members data, offline, cachedAt (null when absent). Cannot fail.
template <class T>
std::string cached_json(const Cached<T>& answer) {
  return json::to_compact_text(answer);
}

}  // namespace tarvel::offline
