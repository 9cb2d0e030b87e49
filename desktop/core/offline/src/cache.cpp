#include "tarvel/offline/cache.hpp"

#include "tarvel/contracts/encoding.hpp"
#include "tarvel/folders/atomic_file.hpp"
#include "tarvel/folders/read_file.hpp"
#include "tarvel/json/codec.hpp"

namespace tarvel::offline::cache {
namespace {

// No more is set aside ahead for a file's text, whatever an old file measures.
constexpr std::uintmax_t kMaxReserve = 512ULL << 20;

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

std::optional<std::string> OfflineCache::text_of(std::string_view key) const {
  auto bytes = folders::read_file(path_of(key));
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::optional<std::size_t> OfflineCache::room_for(std::string_view key) const {
  std::error_code error;
  const auto size = std::filesystem::file_size(path_of(key), error);
  if (error || size > kMaxReserve) return std::nullopt;
  return static_cast<std::size_t>(size);
}

std::optional<Entry> OfflineCache::read(std::string_view key) const {
  auto bytes = text_of(key);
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
  return write_with(key, cached_at, [&](json::TextWriter& w) { json::write_value(w, data); });
}

std::expected<void, std::error_code> OfflineCache::write_with(
    std::string_view key, std::string_view cached_at,
    const std::function<void(json::TextWriter&)>& write_data) const {
  const std::filesystem::path target = path_of(key);
  if (auto made = folders::create_private_folders(target.parent_path()); !made) return made;
  std::string out;
  // The last copy's length measures the next one's, so a long text is not copied over as it grows.
  if (const auto last = room_for(key)) out.reserve(*last + 64);
  json::TextWriter w(out, json::TextWriter::Layout::Compact, 0, json::TextWriter::Form::Value);
  w.begin_object();
  w.key("cachedAt");
  w.string(cached_at);
  w.key("data");
  write_data(w);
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
