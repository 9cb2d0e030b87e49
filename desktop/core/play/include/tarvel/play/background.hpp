#pragma once
// The play service's background task: it takes over the sessions an earlier run left running, then
// retries queued cloud saves and reports playtime, pausing between passes.

#include <functional>
#include <memory>
#include <string_view>

#include "tarvel/saves/sync.hpp"
#include "tarvel/saves/sync_run.hpp"

namespace tarvel::play {

class PlayService;

/// Sends the saves of plays an earlier run ended but stopped before sending (games in the map aside),
/// then watches again each listed running session whose process is still the same, and runs after play
/// for the others (ended at their last heartbeat). Sessions of games already in the map are left alone.
void take_over_sessions(PlayService& service);

/// One pass: nothing without an online client; else the queued saves (their events once the last has
/// run), then the playtime report; `then` runs at its end, told whether something is left that could
/// not go up although the store was there and someone is signed in. While the sync lock is free the
/// whole pass, `then` included, runs before this returns; otherwise it goes on as queued tasks on the
/// uploads' pool.
void background_pass(PlayService& service, std::function<void(bool waiting)> then = {});

/// Whether a sync left its game waiting to go up: queued, or failed while it stays queued.
bool left_waiting(const saves::SaveSync& sync, std::string_view slug, const saves::SyncResult& result);

/// Starts the task on the play pool: the take-over, then passes with the configured pause between them,
/// sooner when the store answers again, a person signs in or the service asks for a retry. It runs
/// until the pool ends; the service's shutdown does not stop it.
void start_background_task(const std::shared_ptr<PlayService>& service);

}  // namespace tarvel::play
