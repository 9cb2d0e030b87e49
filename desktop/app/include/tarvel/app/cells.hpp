#pragma once
// The managed cells of the own plugins. Each holds the service of its subsystem once that is built; the
// cells themselves are placed empty while the application is built, in the order Downloads, AccountCell,
// PlayCell, Hub, Activity.

#include <memory>
#include <mutex>

#include "tarvel/app/once_cell.hpp"
#include "tarvel/download/chunk_source.hpp"
#include "tarvel/frontend/activity.hpp"

namespace tarvel::offline {
class OfflineAccount;
}
namespace tarvel::download {
class DownloadQueue;
}  // namespace tarvel::download
namespace tarvel::play {
class PlayService;
}
namespace tarvel::update {
class UpdateManager;
class UpdateCheckThread;
}  // namespace tarvel::update

namespace tarvel::app {

/// The downloads plugin's state: the chunk-source slot jobs read when they start (its own lock), and the
/// queue, opened once at the ready event.
struct Downloads {
  download::ChunkSourceSlot chunk_source;
  OnceCell<std::shared_ptr<download::DownloadQueue>> queue;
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
/// and that thread, started at the ready event and joined at exit. `mu` guards `checks`.
struct Hub {
  OnceCell<std::shared_ptr<update::UpdateManager>> manager;
  std::mutex mu;
  std::shared_ptr<update::UpdateCheckThread> checks;
};

/// Managed behind a shared pointer, so the services it is handed to share the one record.
using Activity = frontend::Activity;

}  // namespace tarvel::app
