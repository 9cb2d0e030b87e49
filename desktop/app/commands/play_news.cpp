/*
 * Answers two calls about a game's news, each as JSON text or a coded error. A fetch asks the
 * backend first: fresh items are stored and then shown, while an offline page or a network failure
 * falls back to the stored copy and its own fetch time. Marking posts read goes straight to the
 * same store.
 */
#include "tarvel/app/commands/play_news.hpp"

#include <mutex>
#include <utility>

#include "tarvel/contracts/encoding.hpp"
#include "tarvel/json/codec.hpp"

namespace tarvel::app::commands::play {
namespace {

// Passes a failed view on unchanged, so the branches below can wrap build_view in a single return.
std::expected<std::string, errors::CommandError> view_text(
    std::expected<news::GameNews, errors::CommandError> view) {
  if (!view) return std::unexpected(std::move(view.error()));
  return json::to_compact_text(*view);
}

}  // namespace

std::expected<std::string, errors::CommandError> game_news(const news::NewsStore& store,
                                                           const clock::Clock& clock,
                                                           ::tarvel::play::PlayBackend& backend,
                                                           std::string_view game_slug) {
  // A fresh copy is dated by when it was asked for, not when the answer arrived.
  const std::string fetched_at = clock.now_text();
  // A malformed slug ends here, before any request is made or the store is touched.
  if (!contracts::encoding::is_slug(game_slug)) return std::unexpected(news::no_such_game());
  auto page = backend.news_page(game_slug);
  if (page && !page->offline) {
    // Taken only after the backend has answered, so a slow request does not hold the mutex. It
    // covers both store and build_view, so no other holder of the mutex can come between them.
    const std::lock_guard lock(store.mutex());
    if (auto stored = news::store(store, game_slug, page->data.items, fetched_at); !stored)
      return std::unexpected(std::move(stored.error()));
    return view_text(news::build_view(store, game_slug, std::move(page->data.items), false, std::nullopt));
  }
  if (page) {
    const std::lock_guard lock(store.mutex());
    // The stored copy wins over the items in the offline page; if load fails for whatever reason,
    // the page's items and its cached_at are used instead.
    if (auto kept = news::load(store, game_slug))
      return view_text(
          news::build_view(store, game_slug, std::move(kept->posts), true, std::move(kept->fetched_at)));
    return view_text(
        news::build_view(store, game_slug, std::move(page->data.items), true, std::move(page->cached_at)));
  }
  // Here there is no page to fall back on, so a failed load becomes "not-cached". Errors that are
  // not network failures skip the store and keep their own code and message.
  if (page.error().network) {
    const std::lock_guard lock(store.mutex());
    auto kept = news::load(store, game_slug);
    if (!kept) {
      return std::unexpected(errors::CommandError::from_texts(
          "not-cached", "The news can't be loaded offline because it was never fetched."));
    }
    return view_text(
        news::build_view(store, game_slug, std::move(kept->posts), true, std::move(kept->fetched_at)));
  }
  return std::unexpected(errors::CommandError{std::move(page.error().code), std::move(page.error().message)});
}

std::expected<std::string, errors::CommandError> mark_news_read(const news::NewsStore& store,
                                                                const clock::Clock& clock,
                                                                std::string_view game_slug,
                                                                std::optional<std::vector<std::string>> ids) {
  auto unread = news::mark_read(store, game_slug, std::move(ids), clock.now_ms());
  if (!unread) return std::unexpected(std::move(unread.error()));
  // Bare digits are already valid JSON, so a count of 3 goes out as the text 3.
  return std::to_string(*unread);
}

}  // namespace tarvel::app::commands::play
