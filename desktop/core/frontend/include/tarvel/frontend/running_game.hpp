#pragma once
// One running game, as the running-games command lists it.

#include <cstdint>
#include <string>

#include "tarvel/json/record.hpp"

namespace tarvel::frontend {

struct RunningGame {
  std::string game_slug;
  std::string session_id;
  std::uint32_t pid = 0;
  std::string started_at;  ///< a time text with milliseconds
  /// A stop is under way: asked to end, the game is given the stop wait before it is killed.
  bool stopping = false;
  /// The game's program has ended, and only a process it left (a crash reporter, an updater) runs.
  bool background = false;
  bool operator==(const RunningGame&) const = default;
};

constexpr auto describe(json::Tag<RunningGame>) {
  return json::record<RunningGame>(
      "RunningGame", json::field<&RunningGame::game_slug>("gameSlug"),
      json::field<&RunningGame::session_id>("sessionId"), json::field<&RunningGame::pid>("pid"),
      json::field<&RunningGame::started_at>("startedAt"),
      json::field<&RunningGame::stopping>("stopping", json::kDefaulted | json::kMayBeLeftOff),
      json::field<&RunningGame::background>("background", json::kDefaulted | json::kMayBeLeftOff));
}

}  // namespace tarvel::frontend
