#pragma once
// The play service's events: a game's play state, every cloud-save sync, save conflicts and recorded
// play sessions. Their payloads carry no "type": the event name tells the kind.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tarvel/frontend/core_event.hpp"
#include "tarvel/frontend/save_sync.hpp"
#include "tarvel/records/playtime.hpp"

namespace tarvel::frontend {

struct SavesEvent {
  std::string game_slug;
  SyncPhase phase = SyncPhase::BeforeLaunch;
  std::optional<SyncOutcome> outcome;
  std::optional<ErrorInfo> error;
  bool operator==(const SavesEvent&) const = default;
};

struct SaveConflictEvent {
  std::string game_slug;
  SaveConflictInfo conflict;
  bool operator==(const SaveConflictEvent&) const = default;
};

struct SessionEvent {
  std::string game_slug;
  records::ReportedSession session;
  bool operator==(const SessionEvent&) const = default;
};

/// How far a game's cloud save has come down: the player sees why the game hasn't started yet.
struct SaveDownloadEvent {
  std::string game_slug;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  bool operator==(const SaveDownloadEvent&) const = default;
};

/// The state kind is the core event's: the shell hands it on as "play-state".
using PlayEvent =
    std::variant<PlayStateEvent, SavesEvent, SaveConflictEvent, SessionEvent, SaveDownloadEvent>;

/// "play:state", "play:saves", "play:save-conflict", "play:session" or "play:save-download".
std::string_view play_event_name(const PlayEvent& event);
/// The compact payload, members in their fixed order, absent values as null, no "type".
std::string play_event_json(const PlayEvent& event);

/// Implemented by the shell. Any thread; never reports a failure.
class PlayEventSink {
 public:
  virtual ~PlayEventSink() = default;
  virtual void emit(PlayEvent event) = 0;
};

}  // namespace tarvel::frontend
