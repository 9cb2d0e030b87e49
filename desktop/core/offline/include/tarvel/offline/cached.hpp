#pragma once
// The form of every answer that may come from the offline cache: the record, whether it came from the
// cache, and when that copy was written.

#include <optional>
#include <string>

#include "tarvel/json/codec.hpp"
#include "tarvel/json/record.hpp"

namespace tarvel::offline {

/// {data, offline, cachedAt}: a fresh answer is {record, false, none}; one from the cache is
/// {record, true, the entry's cachedAt text unchanged}.
template <class T>
struct Cached {
  T data{};
  bool offline = false;
  std::optional<std::string> cached_at;
  friend bool operator==(const Cached&, const Cached&) = default;
};
template <class T>
constexpr auto describe(json::Tag<Cached<T>>) {
  using json::field;
  return json::record<Cached<T>>("Cached", field<&Cached<T>::data>("data"),
                                 field<&Cached<T>::offline>("offline"),
                                 field<&Cached<T>::cached_at>("cachedAt"));
}

/// The answer's text for the page: compact, members data, offline, cachedAt (null when absent). Cannot fail.
template <class T>
std::string cached_json(const Cached<T>& answer) {
  return json::to_compact_text(answer);
}

}  // namespace tarvel::offline
