#pragma once
// The managed cells of the own plugins. Each holds the service of its subsystem once that is built; the
// cells themselves are placed empty while the application is built, in the order Downloads, AccountCell,
// PlayCell, Hub, Activity.

#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "tarvel/app/once_cell.hpp"
#include "tarvel/download/chunk_source.hpp"
#include "tarvel/errors/command_error.hpp"
#include "tarvel/frontend/activity.hpp"

namespace tarvel::offline {
class OfflineAccount;
}
namespace tarvel::download {
class DownloadQueue;
}  // namespace tarvel::download
namespace tarvel::host {
class AppHandle;
}
namespace tarvel::play {
class PlayService;
}
namespace tarvel::update {
class UpdateManager;
class UpdateCheckThread;
}  // namespace tarvel::update

namespace tarvel::app {

/// The downloads plugin's state: the chunk-source slot jobs read when they start (its own lock), and the
/// queue, opened once on the ordered lane after the ready event (or by the first command that needs it).
struct Downloads {
  download::ChunkSourceSlot chunk_source;
  OnceCell<std::shared_ptr<download::DownloadQueue>> queue;
  /// Set at exit: no queue opens from then on.
  std::atomic<bool> closing = false;

  /// The queue, opened by the first caller (the others wait for it); {"starting", "the launcher is
  /// still starting"} while the application state is not placed, {"closing", "the launcher is closing"}
  /// once `close` was called. Defined with the downloads plugin.
  std::expected<std::shared_ptr<download::DownloadQueue>, errors::CommandError> ensure_queue(
      const host::AppHandle& app);
  /// Stops any later opening; the queue once an opening in progress has ended (none when none opened).
  std::optional<std::shared_ptr<download::DownloadQueue>> close();
};

/// The account service, built by the first command that needs it (or the first use of PlayCell).
struct AccountCell {
  OnceCell<std::shared_ptr<offline::OfflineAccount>> service;
};

/// The play service, built by the first command that needs it, or at the ready event when a session is
/// still open.
struct PlayCell {
  OnceCell<std::shared_ptr<play::PlayService>> service;
};

/// The update manager, built by the first update command or the first check of the update-check thread,
/// and that thread, started at the ready event and joined at exit. `mu` guards `checks`. `stop` is
/// requested at exit: the commands' checks and downloads end at once.
struct Hub {
  OnceCell<std::shared_ptr<update::UpdateManager>> manager;
  std::mutex mu;
  std::shared_ptr<update::UpdateCheckThread> checks;
  std::stop_source stop;
};

/// Managed behind a shared pointer, so the services it is handed to share the one record.
using Activity = frontend::Activity;

}  // namespace tarvel::app
