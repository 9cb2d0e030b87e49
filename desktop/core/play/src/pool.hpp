#pragma once
// The pools play tasks run on. Work that waits on the store never shares threads with the watch of a
// running game or with local steps: a store that holds its answers fills only the pools of requests.

#include <asio/thread_pool.hpp>
#include <functional>

namespace tarvel::play {

/// Local work only: the watchers, the background task's timer, the start-up task and after play's own
/// steps. Shared by every service of the process and joined at exit; timers wait without holding a thread.
asio::thread_pool& task_pool();

/// Requests a launch or a page waits for (the launch's lookups, the totals' refresh). A lookup the player
/// went on without stays here until the store answers or its time-out, delaying only other lookups.
asio::thread_pool& lookup_pool();

/// What goes up once a game has ended and in the background passes: the after-exit sync and the playtime
/// report, never queued behind lookups left out.
asio::thread_pool& upload_pool();

void spawn_lookup(std::function<void()> fn);
void spawn_upload(std::function<void()> fn);

}  // namespace tarvel::play
