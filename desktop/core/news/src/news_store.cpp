/*
 * Keeps each game's fetched posts and the shared read marks as JSON files in one folder. Slugs are
 * checked before they become file names, and both kinds of file are written through one helper
 * that makes the folder and replaces the file atomically. Loading a copy turns every failure into
 * no copy, while reading the marks reports failures, so that a view can ignore them and a marking
 * can move the damaged file away first. Only `mark_read` locks; the other functions rely on their
 * caller's lock.
 */
#include "tarvel/news/news_store.hpp"

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>

#include "tarvel/contracts/encoding.hpp"
#include "tarvel/errors/io_error.hpp"
#include "tarvel/folders/atomic_file.hpp"
#include "tarvel/folders/read_file.hpp"
#include "tarvel/json/codec.hpp"

namespace tarvel::news {
namespace {

constexpr std::string_view kReadMarksFile = "read.json";

errors::CommandError unreadable_marks(const std::string& why) {
  return errors::CommandError::make("io", std::string(kReadMarksFile) + " can't be read: " + why);
}

std::filesystem::path game_file(const NewsStore& store, std::string_view slug) {
  return store.folder() / (std::string(slug) + ".json");
}

std::expected<void, errors::CommandError> write_file(const NewsStore& store,
                                                     const std::filesystem::path& target,
                                                     std::string_view bytes) {
  // The folder is made at each write, not when the store is constructed, so a store that has only
  // been read leaves nothing on disk.
  if (auto made = folders::create_private_folders(store.folder()); !made)
    return std::unexpected(errors::io_error(made.error()));
  if (auto written = folders::write_file_atomic(target, bytes); !written)
    return std::unexpected(errors::io_error(written.error()));
  return {};
}

}  // namespace

errors::CommandError no_such_game() {
  return errors::CommandError::from_texts("not-found", "There is no such game.");
}

std::expected<NewsReadMarks, errors::CommandError> read_marks(const NewsStore& store) {
  auto bytes = folders::read_file(store.folder() / kReadMarksFile);
  if (!bytes) {
    // Only a missing file may count as no marks. Any other failure has to reach `mark_read`, which
    // would otherwise replace a file that still holds other games' marks.
    if (bytes.error() == std::errc::no_such_file_or_directory) return NewsReadMarks{};
    return std::unexpected(unreadable_marks(errors::io_error_text(bytes.error())));
  }
  auto marks = json::from_json_text<NewsReadMarks>(*bytes);
  if (!marks) return std::unexpected(unreadable_marks(marks.error().text()));
  return std::move(*marks);
}

std::optional<CachedNews> load(const NewsStore& store, std::string_view slug) {
  // The slug becomes part of a path, so this check has to come before `game_file`: "../x" would
  // name a file outside the folder.
  if (!contracts::encoding::is_slug(slug)) return std::nullopt;
  auto bytes = folders::read_file(game_file(store, slug));
  if (!bytes) return std::nullopt;
  auto news = json::from_json_text<CachedNews>(*bytes);
  if (!news) return std::nullopt;
  return std::move(*news);
}

std::expected<void, errors::CommandError> store(const NewsStore& store, std::string_view slug,
                                                const std::vector<records::NewsPost>& posts,
                                                std::string_view fetched_at) {
  if (!contracts::encoding::is_slug(slug)) return std::unexpected(no_such_game());
  const CachedNews news{posts, std::string(fetched_at)};
  return write_file(store, game_file(store, slug), json::to_compact_text(news));
}

std::expected<GameNews, errors::CommandError> build_view(const NewsStore& store, std::string_view slug,
                                                         std::vector<records::NewsPost> posts, bool offline,
                                                         std::optional<std::string> cached_at) {
  // Marks that do not read hide nothing: every post shows unread until the next mark replaces them.
  const NewsReadMarks marks = read_marks(store).value_or(NewsReadMarks{});
  std::set<std::string, std::less<>> read;
  if (const auto it = marks.find(std::string(slug)); it != marks.end())
    read.insert(it->second.begin(), it->second.end());
  GameNews view{{}, 0, offline, std::move(cached_at)};
  view.items.reserve(posts.size());
  for (records::NewsPost& post : posts) {
    // Looked up before the push below, which moves the id out of the post.
    const bool is_read = read.contains(post.id);
    if (!is_read) ++view.unread;
    view.items.push_back({std::move(post.id), std::move(post.game_id), std::move(post.title),
                          std::move(post.body_md), std::move(post.published_at), is_read});
  }
  return view;
}

std::expected<std::uint64_t, errors::CommandError> mark_read(const NewsStore& store, std::string_view slug,
                                                             std::optional<std::vector<std::string>> ids,
                                                             std::int64_t now_ms) {
  if (!contracts::encoding::is_slug(slug)) return std::unexpected(no_such_game());
  // Held from the first read to the last write, so two markings at once can't each write back a
  // list that lacks the other's ids. `load` and `read_marks` take no lock themselves, which
  // matters because this mutex is not recursive.
  const std::lock_guard lock(store.mutex());
  std::vector<std::string> stored;
  if (auto news = load(store, slug)) {
    for (records::NewsPost& post : news->posts) stored.push_back(std::move(post.id));
  }
  std::vector<std::string> to_add;
  // An empty list is not the same as none: it adds no ids, while none marks every stored post.
  if (ids) {
    for (std::string& id : *ids) {
      if (id.size() <= kMaxIdBytes) to_add.push_back(std::move(id));
    }
  } else {
    to_add = stored;
  }
  auto marks = read_marks(store);
  if (!marks) {
    // The damaged file keeps the other games' marks for whoever wants them back; a fresh one starts.
    if (auto kept = folders::set_aside(store.folder() / kReadMarksFile, now_ms); !kept)
      return std::unexpected(errors::io_error(kept.error()));
    marks = NewsReadMarks{};
  }
  // Creates the game's entry when there is none, so even a marking that adds nothing writes an
  // empty list.
  std::vector<std::string>& list = (*marks)[std::string(slug)];
  for (std::string& id : to_add) {
    // An id already present keeps its old place, so marking it again does not protect it from the
    // cap.
    if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(std::move(id));
  }
  // New ids sit at the end, so the cut is made at the front: with 501 ids the first goes and 500
  // stay.
  if (list.size() > kMaxReadIds)
    list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(kMaxReadIds));
  // Built after the cut, so a stored post whose id was just dropped counts as unread again.
  const std::set<std::string, std::less<>> read(list.begin(), list.end());
  // Counts posts, not distinct ids: an unread id stored twice adds two. With no stored copy the
  // result is 0.
  const auto unread = static_cast<std::uint64_t>(
      std::count_if(stored.begin(), stored.end(), [&](const std::string& id) { return !read.contains(id); }));
  if (auto written = write_file(store, store.folder() / kReadMarksFile, json::to_compact_text(*marks));
      !written)
    return std::unexpected(std::move(written.error()));
  return unread;
}

}  // namespace tarvel::news
