#include "tarvel/offline/cache.hpp"

#include "tarvel/contracts/encoding.hpp"
#include "tarvel/folders/atomic_file.hpp"
#include "tarvel/folders/read_file.hpp"
#include "tarvel/json/codec.hpp"

namespace tarvel::offline::cache {
namespace {

std::string key_name(std::string_view name) {
  return contracts::encoding::is_slug(name) ? std::string(name) : contracts::encoding::sha256_hex(name);
}

}  // namespace

std::string people_key(std::string_view sub, std::string_view name) {
  return "people/" + contracts::encoding::sha256_hex(sub) + "/" + key_name(name);
}

std::string public_key(std::string_view name) {
  return "public/" + key_name(name);
}

std::string news_page_key(std::string_view slug, const std::optional<std::string>& cursor) {
  std::string name = "news-" + std::string(slug);
  if (cursor) name += "--" + *cursor;
  return public_key(name);
}

std::filesystem::path OfflineCache::path_of(std::string_view key) const {
  return root_ / (std::string(key) + ".json");
}

std::optional<Entry> OfflineCache::read(std::string_view key) const {
  auto bytes = folders::read_file(path_of(key));
  if (!bytes) return std::nullopt;
  // The reader's budget is one more than the brackets it lets open, and the entry's own bracket counts:
  // an entry 128 levels deep in all reads.
  json::TextReader reader(*bytes, json::kNestingBudget + 1);
  Entry entry;
  if (!json::read_value(reader, entry) || reader.peek() != -1) return std::nullopt;
  return entry;
}

std::expected<void, std::error_code> OfflineCache::write(std::string_view key, const nlohmann::json& data,
                                                         std::string_view cached_at) const {
  const std::filesystem::path target = path_of(key);
  if (auto made = folders::create_private_folders(target.parent_path()); !made) return made;
  // Written by hand rather than from an Entry, so the caller's value is not copied.
  std::string out;
  json::TextWriter w(out, json::TextWriter::Layout::Compact);
  w.begin_object();
  w.key("cachedAt");
  w.string(cached_at);
  w.key("data");
  json::write_value(w, data);
  w.end_object();
  return folders::write_file_atomic(target, out);
}

std::expected<void, std::error_code> OfflineCache::forget_person(std::string_view sub) const {
  std::error_code error;
  std::filesystem::remove_all(root_ / "people" / contracts::encoding::sha256_hex(sub), error);
  if (error && error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory)
    return std::unexpected(error);
  return {};
}

}  // namespace tarvel::offline::cache
