#pragma once
// Sending finished play sessions to the server and the playtime a game's page shows.

#include <cstdint>
#include <expected>
#include <string_view>

#include "tarvel/errors/command_error.hpp"
#include "tarvel/play/sessions.hpp"

namespace tarvel::play {

class PlayService;

inline constexpr std::size_t kPlaytimeBatch = 100;

/// Sends the unreported sessions in batches of 100 (all marked with one time) while online; stops at the
/// first failure. The number of sessions marked as reported. Blocks.
std::expected<std::uint64_t, errors::CommandError> report_playtime(PlayService& service);

/// The "playtime" command's body: report, then (online, and when the stored totals are older than the
/// config's `totals_life`) store the fresh library's totals, waiting for them at most `fresh_wait`,
/// then the view.
std::expected<sessions::PlaytimeView, errors::CommandError> playtime(PlayService& service,
                                                                     std::string_view slug);

}  // namespace tarvel::play
