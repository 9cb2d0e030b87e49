#pragma once
// The bodies of the "play" plugin's "news" and "mark_news_read" commands. The play service hands over
// its news store, its clock and its account backend; the bodies answer JSON text or a command error.
// They block their thread (the backend fetches): run them on the command pool.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvel/clock/clock.hpp"
#include "tarvel/errors/command_error.hpp"
#include "tarvel/news/news_store.hpp"
#include "tarvel/play/play_backend.hpp"

namespace tarvel::app::commands::play {

/// "news" {gameSlug}: the game's first news page with read marks, as `GameNews` text. Fresh posts are
/// stored with the time taken before the request; offline, the stored copy wins over the account
/// cache's, and with neither the answer is "not-cached". The news lock is never held across the fetch.
std::expected<std::string, errors::CommandError> game_news(const news::NewsStore& store,
                                                           const clock::Clock& clock,
                                                           ::tarvel::play::PlayBackend& backend,
                                                           std::string_view game_slug);

/// "mark_news_read" {gameSlug, ids?}: marks the ids (or every stored post) as read and answers the
/// stored posts still unread as a bare number. A damaged marks file is moved aside under the clock's time.
std::expected<std::string, errors::CommandError> mark_news_read(const news::NewsStore& store,
                                                                const clock::Clock& clock,
                                                                std::string_view game_slug,
                                                                std::optional<std::vector<std::string>> ids);

}  // namespace tarvel::app::commands::play
