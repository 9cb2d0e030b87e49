#pragma once
// A run the launcher starts by itself (the queue pass, a parked upload) gives way to what a user asked
// for: while it holds the save sync's lock, a user's action that needs the lock ends its requests at once,
// and what it was sending waits for a later pass.

#include <optional>
#include <stop_token>

#include "tarvel/api/client.hpp"
#include "tarvel/saves/sync.hpp"
#include "tarvel/saves/sync_run.hpp"

namespace tarvel::saves {

/// Lives for one background run, under the lock its caller took. Its `client` is the run's own copy of
/// the shared one, whose requests end when a user's action asks for the lock as well as when the launcher
/// closes.
class BackgroundRun {
 public:
  BackgroundRun(const SaveSync& sync, const OnlineClient& shared);
  ~BackgroundRun();
  BackgroundRun(const BackgroundRun&) = delete;
  BackgroundRun& operator=(const BackgroundRun&) = delete;

  /// Null when the shared client was.
  [[nodiscard]] OnlineClient client() const { return client_ ? client_->client() : nullptr; }
  /// Whether a user's action asked for the lock: what is left of the run waits for the next pass.
  [[nodiscard]] bool yielding() const { return stop_.stop_requested(); }

 private:
  const SaveSync& sync_;
  std::stop_source stop_;
  std::optional<api::StoppableClient> client_;
};

}  // namespace tarvel::saves
