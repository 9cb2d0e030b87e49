#pragma once
// The pool every play task runs on: watchers, the background task and the start-up task.

#include <asio/thread_pool.hpp>

namespace tarvel::play {

/// Shared by every service of the process and joined at exit; timers wait without holding a thread.
asio::thread_pool& task_pool();

}  // namespace tarvel::play
