#pragma once
// The offline cache: the last good answer of each cached request as one small compact JSON file
// {"cachedAt":…,"data":…} under a key, per person ("people/<sha256 of sub>/<name>") or public
// ("public/<name>"). Names that are not slugs are hashed, so no key climbs out of its area.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "tarvel/json/codec.hpp"
#include "tarvel/json/record.hpp"
#include "tarvel/json/text_reader.hpp"

namespace tarvel::offline::cache {

/// One cached answer: when it was written (the clock's time text, never parsed here) and the record as
/// a JSON value.
struct Entry {
  std::string cached_at;
  nlohmann::json data;
  friend bool operator==(const Entry&, const Entry&) = default;
};
constexpr auto describe(json::Tag<Entry>) {
  return json::record<Entry>("Entry", json::field<&Entry::cached_at>("cachedAt"),
                             json::field<&Entry::data>("data"));
}

/// One cached answer read as the record T.
template <class T>
struct RecordEntry {
  std::string cached_at;
  T data{};
};
template <class T>
constexpr auto describe(json::Tag<RecordEntry<T>>) {
  return json::record<RecordEntry<T>>("Entry", json::field<&RecordEntry<T>::cached_at>("cachedAt"),
                                      json::field<&RecordEntry<T>::data>("data"));
}

/// "people/" + sha256 hex of `sub` + "/" + `name` (kept when a slug, else its sha256 hex).
std::string people_key(std::string_view sub, std::string_view name);
/// "public/" + `name` (kept when a slug, else its sha256 hex).
std::string public_key(std::string_view name);
/// The key of a game's news page: "news-" + slug, or "news-" + slug + "--" + cursor with a cursor, which
/// is always hashed ("--" is no slug), so two slug and cursor pairs never share a copy.
std::string news_page_key(std::string_view slug, const std::optional<std::string>& cursor);

/// A file store over a root folder ("cache" in the data folder). Holds only the path; copies are
/// independent. No lock: readers see a whole old or a whole new file (atomic writer). Blocks on file work.
class OfflineCache {
 public:
  /// Nothing on disk is examined or created.
  explicit OfflineCache(std::filesystem::path root) : root_(std::move(root)) {}

  const std::filesystem::path& root() const { return root_; }
  /// The entry file of `key`: root / (key + ".json").
  std::filesystem::path path_of(std::string_view key) const;
  /// The length of the entry file of `key`, to set aside room for a text of about its size; none when
  /// there is no such file or it is too long to set that much aside.
  std::optional<std::size_t> room_for(std::string_view key) const;

  /// The entry under `key`; none when the file is missing, unreadable or not an entry (read as the
  /// record {cachedAt text, data any value}, object or two-element array, nesting at most 128, nothing
  /// but blanks after it). Changes nothing on disk.
  std::optional<Entry> read(std::string_view key) const;
  /// The entry under `key` with its data read as the record T straight from the file's text, by the
  /// same limits, so no JSON value of a long copy (a library of 100,000 games) is built; none when the
  /// file is missing or does not read.
  template <class T>
  std::optional<RecordEntry<T>> read_record(std::string_view key) const {
    std::optional<std::string> text = text_of(key);
    if (!text) return std::nullopt;
    json::TextReader reader(*text, json::kNestingBudget + 1);
    RecordEntry<T> entry;
    if (!json::read_value(reader, entry) || reader.peek() != -1) return std::nullopt;
    return entry;
  }
  /// Writes {"cachedAt":…,"data":…} compactly under `key`, creating the folders; the first failing step's
  /// error otherwise, and the old file stays.
  std::expected<void, std::error_code> write(std::string_view key, const nlohmann::json& data,
                                             std::string_view cached_at) const;
  /// The same with the data written by `write_data` (one value, into a compact writer whose records
  /// come out as their JSON values), so a long record goes straight into the file's text.
  std::expected<void, std::error_code> write_with(
      std::string_view key, std::string_view cached_at,
      const std::function<void(json::TextWriter&)>& write_data) const;
  /// Removes every entry of the person's area (and the atomic writer's left-overs of them), then the
  /// area's folder when nothing else is in it; a missing area is success.
  std::expected<void, std::error_code> forget_person(std::string_view sub) const;

 private:
  std::optional<std::string> text_of(std::string_view key) const;

  std::filesystem::path root_;
};

}  // namespace tarvel::offline::cache
