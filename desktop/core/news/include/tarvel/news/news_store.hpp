#pragma once
// The play service's news folder: per game the posts of the last fresh answer ("{slug}.json"), and for all
// games the ids of the posts marked as read ("read.json"). One lock serialises all file work on it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvel/errors/command_error.hpp"
#include "tarvel/json/record.hpp"
#include "tarvel/records/page.hpp"

namespace tarvel::news {

/// Most ids kept per game in the read marks; the oldest go first.
inline constexpr std::size_t kMaxReadIds = 500;
/// Longest post id `mark_read` keeps, in bytes.
inline constexpr std::size_t kMaxIdBytes = 64;

/// The news folder and its one lock. Any thread; the lock guards every read and write of the files.
class NewsStore {
 public:
  explicit NewsStore(std::filesystem::path folder) : folder_(std::move(folder)) {}
  NewsStore(const NewsStore&) = delete;
  NewsStore& operator=(const NewsStore&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  /// Held around `load`, `store` and `build_view`; `mark_read` takes it itself.
  std::mutex& mutex() const { return mu_; }

 private:
  std::filesystem::path folder_;
  mutable std::mutex mu_;
};

/// A game's stored copy: the posts in the server's order and the time text of their fetch.
struct CachedNews {
  std::vector<records::NewsPost> posts;
  std::string fetched_at;
  friend bool operator==(const CachedNews&, const CachedNews&) = default;
};
constexpr auto describe(json::Tag<CachedNews>) {
  return json::record<CachedNews>("CachedNews", json::field<&CachedNews::posts>("posts"),
                                  json::field<&CachedNews::fetched_at>("fetchedAt"));
}

/// Game slug to the ids marked as read, in the order they were first marked.
using NewsReadMarks = std::map<std::string, std::vector<std::string>>;

/// One post with its read mark.
struct NewsItem {
  std::string id;
  std::string game_id;
  std::string title;
  std::string body_md;
  std::optional<std::string> published_at;
  bool read = false;
  friend bool operator==(const NewsItem&, const NewsItem&) = default;
};
constexpr auto describe(json::Tag<NewsItem>) {
  using json::field;
  return json::record<NewsItem>("NewsItem", field<&NewsItem::id>("id"), field<&NewsItem::game_id>("gameId"),
                                field<&NewsItem::title>("title"), field<&NewsItem::body_md>("bodyMd"),
                                field<&NewsItem::published_at>("publishedAt"),
                                field<&NewsItem::read>("read"));
}

/// The news command's answer.
struct GameNews {
  std::vector<NewsItem> items;
  std::uint64_t unread = 0;
  bool offline = false;
  std::optional<std::string> cached_at;
  friend bool operator==(const GameNews&, const GameNews&) = default;
};
constexpr auto describe(json::Tag<GameNews>) {
  using json::field;
  return json::record<GameNews>("GameNews", field<&GameNews::items>("items"),
                                field<&GameNews::unread>("unread"), field<&GameNews::offline>("offline"),
                                field<&GameNews::cached_at>("cachedAt"));
}

/// {code "not-found", message "There is no such game."}.
errors::CommandError no_such_game();

/// The read marks. A missing "read.json" is no marks; any other read failure, or a file that is not an
/// object of arrays of strings, is the "io" error naming the file. The caller holds the lock.
std::expected<NewsReadMarks, errors::CommandError> read_marks(const NewsStore& store);

/// The game's stored copy; none when the slug is not a slug, or the file is missing or does not read.
/// The caller holds the lock.
std::optional<CachedNews> load(const NewsStore& store, std::string_view slug);

/// Replaces the game's stored copy with `posts` fetched at `fetched_at`. A bad slug is `no_such_game`;
/// a failure to create the folder or write the file is the "io" error and the old copy stays. The caller
/// holds the lock.
std::expected<void, errors::CommandError> store(const NewsStore& store, std::string_view slug,
                                                const std::vector<records::NewsPost>& posts,
                                                std::string_view fetched_at);

/// The posts with their read marks, as given; writes nothing. Marks that do not read count as none, so
/// this never fails. The caller holds the lock.
std::expected<GameNews, errors::CommandError> build_view(const NewsStore& store, std::string_view slug,
                                                         std::vector<records::NewsPost> posts, bool offline,
                                                         std::optional<std::string> cached_at);

/// Adds `ids` (ids over 64 bytes dropped), or every stored post's id when none, to the game's marks and
/// writes "read.json"; gives the number of stored posts still unread. A bad slug is `no_such_game`
/// before anything. Marks that do not read are moved aside ("read.json.bad-{now_ms}") and the file starts
/// again from this game's marks; a failure to move them is the "io" error and nothing is written. Takes
/// the lock itself.
std::expected<std::uint64_t, errors::CommandError> mark_read(const NewsStore& store, std::string_view slug,
                                                             std::optional<std::vector<std::string>> ids,
                                                             std::int64_t now_ms);

}  // namespace tarvel::news
