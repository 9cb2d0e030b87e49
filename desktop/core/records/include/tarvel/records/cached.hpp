#pragma once
// An answer that may have come from the offline cache instead of the server.

#include <cstdint>
#include <optional>
#include <string>

#include "tarvel/json/record.hpp"

namespace tarvel::records {

/// `offline` is true exactly when `cached_at` is present: the time text the cache stored with the copy.
/// `busy_retry_secs` is set when the copy stands in for a store that answered it is busy (it is there,
/// the computer is not offline): the seconds after which it is asked again. Left out of the text otherwise.
template <class T>
struct Cached {
  T data{};
  bool offline = false;
  std::optional<std::string> cached_at;
  std::optional<std::uint64_t> busy_retry_secs{};
  friend bool operator==(const Cached&, const Cached&) = default;
};
template <class T>
constexpr auto describe(json::Tag<Cached<T>>) {
  using json::field;
  return json::record<Cached<T>>(
      "Cached", field<&Cached<T>::data>("data"), field<&Cached<T>::offline>("offline"),
      field<&Cached<T>::cached_at>("cachedAt"),
      field<&Cached<T>::busy_retry_secs>("busyRetrySecs", json::kMayBeLeftOff | json::kOmitWhenNone));
}

}  // namespace tarvel::records
