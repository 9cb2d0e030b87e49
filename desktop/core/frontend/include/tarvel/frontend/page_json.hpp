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
#include "tarvel/errors/command_error.hpp"
#include "tarvel/json/codec.hpp"
#include "tarvel/json/record.hpp"

namespace tarvel::json {

/// Paths travel as JSON strings of their bytes. Writers that face the page check them first
/// (`has_utf8_paths`); this codec alone would repair bad bytes.
template <>
struct Codec<std::filesystem::path> {
  static bool read(TextReader& r, std::filesystem::path& out) {
    std::string text;
    if (!r.read_string(text)) return false;
    out = std::move(text);
    return true;
  }
  static nlohmann::json to_value(const std::filesystem::path& v) { return contracts::utf8_lossy(v.native()); }
  static void to_text(TextWriter& w, const std::filesystem::path& v) { w.string(v.native()); }
};

/// Any JSON value, kept as it was read (a job's report). Objects are written in ascending key order.
bool read_any_value(TextReader& r, nlohmann::json& out);
void write_any_value(TextWriter& w, const nlohmann::json& value);

template <>
struct Codec<nlohmann::json> {
  static bool read(TextReader& r, nlohmann::json& out) { return read_any_value(r, out); }
  static nlohmann::json to_value(const nlohmann::json& v) { return v; }
  static void to_text(TextWriter& w, const nlohmann::json& v) { write_any_value(w, v); }
};

}  // namespace tarvel::json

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

namespace tarvel::errors {

/// {"code","message"}: the error record of commands, jobs and save syncs, when nested in a record.
constexpr auto describe(json::Tag<CommandError>) {
  return json::record<CommandError>("CommandError", json::field<&CommandError::code>("code"),
                                    json::field<&CommandError::message>("message"));
}

}  // namespace tarvel::errors
