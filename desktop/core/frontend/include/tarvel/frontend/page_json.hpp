#pragma once
// Writing records for the page: compact JSON, members in their fixed order, absent values as null. A path
// is written as its text; the page can only take UTF-8, so a record holding any other path is refused
// whole.

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "tarvel/contracts/utf8.hpp"
#include "tarvel/errors/command_error_json.hpp"
#include "tarvel/json/codec.hpp"
#include "tarvel/json/record.hpp"

namespace tarvel::frontend {

/// Why a record could not be written; the whole answer fails with it.
inline constexpr std::string_view kInvalidPathText = "path contains invalid UTF-8 characters";

/// The compact JSON text of a record, or `kInvalidPathText`.
using PageJson = std::expected<std::string, std::string>;

inline bool is_utf8_path(const std::filesystem::path& path) {
  return contracts::is_valid_utf8(path.native());
}

/// A described record as compact text, members in declaration order.
template <class T>
std::string compact_json(const T& record) {
  return json::to_compact_text(record);
}

/// A record holding paths: refused when one of them is not UTF-8 (`has_utf8_paths` is found beside T).
template <class T>
PageJson checked_json(const T& record) {
  if (!has_utf8_paths(record)) return std::unexpected(std::string(kInvalidPathText));
  return json::to_compact_text(record);
}

/// A list of such records: refused whole when any path of any of them is not UTF-8.
template <class T>
PageJson checked_json(std::span<const T> records) {
  for (const T& record : records) {
    if (!has_utf8_paths(record)) return std::unexpected(std::string(kInvalidPathText));
  }
  std::string out;
  json::TextWriter w(out, json::TextWriter::Layout::Compact);
  w.begin_array();
  for (const T& record : records) {
    w.element();
    json::write_value(w, record);
  }
  w.end_array();
  return out;
}

}  // namespace tarvel::frontend
