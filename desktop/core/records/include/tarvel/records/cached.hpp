#pragma once
// An answer that may have come from the offline cache instead of the server.

#include <optional>
#include <string>

#include "tarvel/json/record.hpp"

namespace tarvel::records {

/// `offline` is true exactly when `cached_at` is present: the time text the cache stored with the copy.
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

}  // namespace tarvel::records
