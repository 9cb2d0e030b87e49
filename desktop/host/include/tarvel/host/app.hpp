#pragma once
// Building and running the application: plugins in order, a setup hook, then the window event loop.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tarvel/host/app_handle.hpp"
#include "tarvel/host/context.hpp"
#include "tarvel/host/error.hpp"
#include "tarvel/host/plugin.hpp"
#include "tarvel/host/window.hpp"

namespace tarvel::host {

/// Runs once on the window thread when the loop has started, before any plugin's ready hook.
/// An error text ends the run (App::run fails with setup_failed and that text as detail).
using SetupHook = std::function<std::expected<void, std::string>(const AppHandle&)>;

class App;

class AppBuilder {
 public:
  AppBuilder();
  ~AppBuilder();
  AppBuilder(AppBuilder&&) noexcept;
  AppBuilder& operator=(AppBuilder&&) noexcept;

  /// Plugins keep the order in which they are added (set-ups and run-event hooks run in it).
  AppBuilder& plugin(Plugin plugin);
  AppBuilder& setup(SetupHook hook);
  /// The process arguments after the program name. The layer itself reads only "--automation", and only
  /// in builds made with TARVEL_AUTOMATION; everything else is for the plugins.
  AppBuilder& arguments(std::vector<std::string> args);

  /// Checks the plugins (duplicate or reserved names), then runs their set-ups in order. The context is
  /// read-only from here on. Needs no display. Moves the plugins out: build once.
  Result<App> build(Context context);

 private:
  std::vector<Plugin> plugins_;
  SetupHook setup_;
  std::vector<std::string> args_;
};

class App {
 public:
  App(App&&) noexcept;
  App& operator=(App&&) noexcept;
  ~App();

  AppHandle handle() const;

  /// Runs the event loop on the calling thread (which becomes the window thread) until the last window
  /// closes or an exit is requested, then runs the exit hooks, stops the task pool and drops the managed
  /// state. Returns the exit code. Fails with no_display or setup_failed. Call at most once.
  Result<int> run();

 private:
  friend class AppBuilder;
  explicit App(std::shared_ptr<detail::Core> core);
  std::shared_ptr<detail::Core> core_;
};

}  // namespace tarvel::host
