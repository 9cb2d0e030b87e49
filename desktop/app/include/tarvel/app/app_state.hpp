#pragma once
// The application's main shared state: one per process, placed by the setup step and kept until the
// process ends.

#include <filesystem>
#include <memory>

#include "tarvel/frontend/event_sink.hpp"
#include "tarvel/settings/settings_store.hpp"

namespace tarvel::app {

/// Any thread. `data_dir` and `events` never change once placed; the live settings and "settings.json"
/// change only under the store's lock.
struct AppState {
  /// The launcher data folder as resolved at start-up; created by the writers on first use.
  std::filesystem::path data_dir;
  /// Where core code and commands hand events for the page.
  std::shared_ptr<frontend::EventSink> events;
  /// The live copy of "settings.json" and its writers' lock.
  std::shared_ptr<settings::SettingsStore> settings;
};

}  // namespace tarvel::app
