#pragma once
// A built (not running) application with the application state placed over a temporary data folder, an
// event sink that records, and a link opener that records.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tarvel/app/app_state.hpp"
#include "tarvel/host/app.hpp"
#include "tarvel/host/command.hpp"
#include "tarvel/host/opener.hpp"
#include "tarvel/testing/recording_sink.hpp"
#include "tarvel/testing/temp_dir.hpp"

namespace tarvel::app::test {

using RecordingSink = testing::RecordingSink;

class RecordingOpener final : public host::LinkOpener {
 public:
  std::expected<void, std::string> open_url(std::string_view url) override {
    opened.emplace_back(url);
    return {};
  }
  std::vector<std::string> opened;
};

/// An application built from `plugins` (never run).
inline host::App build_app(std::vector<host::Plugin> plugins = {}) {
  host::AppBuilder builder;
  for (auto& plugin : plugins) builder.plugin(std::move(plugin));
  return std::move(builder).build(host::Context{}).value();
}

struct AppFixture {
  testing::TempDir folder;
  host::App app = build_app();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();

  /// Places the application state over `data_dir` (the temporary folder when empty).
  void place_state(std::filesystem::path data_dir = {}) {
    if (data_dir.empty()) data_dir = folder.path();
    auto state = std::make_shared<AppState>();
    state->data_dir = data_dir;
    state->events = sink;
    state->settings = settings::SettingsStore::open(data_dir);
    app.handle().manage(state);
    app.handle().manage<host::LinkOpener>(opener);
  }

  host::Invocation call(std::string plugin, std::string command, std::string args = "{}") const {
    host::Invocation invocation;
    invocation.name = "plugin:" + plugin + "|" + command;
    invocation.plugin = std::move(plugin);
    invocation.command = std::move(command);
    invocation.args = std::move(args);
    invocation.window = "main";
    invocation.app = app.handle();
    return invocation;
  }
};

}  // namespace tarvel::app::test
