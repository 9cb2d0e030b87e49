#include "tarvel/offline/cache.hpp"

#include "tarvel/contracts/encoding.hpp"
#include "tarvel/folders/atomic_file.hpp"
#include "tarvel/folders/read_file.hpp"
#include "tarvel/json/codec.hpp"

namespace tarvel::offline::cache {
namespace {

// No more is set aside ahead for a file's text, whatever an old file measures.
constexpr std::uintmax_t kMaxReserve = 512ULL << 20;

constexpr std::string_view kEntryEnding = ".json";

std::string key_name(std::string_view name) {
  return contracts::encoding::is_slug(name) ? std::string(name) : contracts::encoding::sha256_hex(name);
}

// A file name `path_of` gives: a key's last part (a slug or a sha256 hex) and ".json".
bool is_entry_name(std::string_view name) {
  if (!name.ends_with(kEntryEnding)) return false;
  const std::string_view stem = name.substr(0, name.size() - kEntryEnding.size());
  return contracts::encoding::is_slug(stem) || contracts::encoding::is_sha256_hex(stem);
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
  return root_ / (std::string(key) + std::string(kEntryEnding));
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
  namespace fs = std::filesystem;
  const fs::path folder = root_ / "people" / contracts::encoding::sha256_hex(sub);
  const auto gone = [](const std::error_code& error) {
    return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
  };
  // The cache may stand behind its user's link: of the person's folder only the entries and what the
  // atomic writer left of them go, never a sub-folder, and the folder itself only once emptied.
  std::error_code error;
  fs::directory_iterator it(folder, error);
  for (const fs::directory_iterator end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    const auto target = folders::atomic_temporary_target(name);
    if (!is_entry_name(target ? *target : std::string_view(name))) continue;
    std::error_code entry_error;
    if (it->symlink_status(entry_error).type() == fs::file_type::directory) continue;
    if (!fs::remove(it->path(), entry_error) && entry_error && !gone(entry_error))
      return std::unexpected(entry_error);
  }
  if (error) return gone(error) ? std::expected<void, std::error_code>() : std::unexpected(error);
  if (!fs::remove(folder, error) && error && !gone(error) && error != std::errc::directory_not_empty)
    return std::unexpected(error);
  return {};
}

}  // namespace tarvel::offline::cache
