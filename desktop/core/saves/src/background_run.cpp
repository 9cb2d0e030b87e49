/*
 * Keeps this run's stop source registered with the sync from construction until destruction.
 */
#include "tarvel/saves/background_run.hpp"

namespace tarvel::saves {

BackgroundRun::BackgroundRun(const SaveSync& sync, const OnlineClient& shared) : sync_(sync) {
  // With no shared client, client_ is never filled.
  if (shared) client_.emplace(shared, stop_.get_token());
  sync_.add_background(stop_);
}

BackgroundRun::~BackgroundRun() {
  sync_.remove_background(stop_);
}

}  // namespace tarvel::saves
