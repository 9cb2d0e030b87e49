#pragma once
// The form of every answer that may come from the offline cache: the record, whether it came from the
// cache, and when that copy was written.

#include <optional>
#include <string>

#include "tarvel/json/codec.hpp"
#include "tarvel/records/cached.hpp"

namespace tarvel::offline {

/// {data, offline, cachedAt}: a fresh answer is {record, false, none}; one from the cache is
/// {record, true, the entry's cachedAt text unchanged}. The record lives with the API records, so the
/// play service's backend interface can name it too.
template <class T>
using Cached = records::Cached<T>;

/// The answer's text for the page: compact, members data, offline, cachedAt (null when absent). Cannot fail.
template <class T>
std::string cached_json(const Cached<T>& answer) {
  return json::to_compact_text(answer);
}

}  // namespace tarvel::offline
