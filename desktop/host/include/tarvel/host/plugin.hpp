#pragma once
// A plugin: a named group of commands with optional set-up and run-event hooks.

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "tarvel/host/app_handle.hpp"
#include "tarvel/host/command.hpp"
#include "tarvel/host/error.hpp"

namespace tarvel::host {

enum class RunEvent {
  ready,  // the loop runs and the application's setup hook has succeeded
  exit,   // the loop has ended; the task pool still runs
};

/// Runs while the application is built, before its setup hook; an error text ends the build.
using PluginSetup = std::function<std::expected<void, std::string>(const AppHandle&)>;
/// Runs on the window thread.
using RunEventHook = std::function<void(const AppHandle&, RunEvent)>;

struct Plugin {
  std::string name;
  PluginSetup setup;      // may be empty
  RunEventHook on_event;  // may be empty
  std::vector<Command> commands;
};

class PluginBuilder {
 public:
  explicit PluginBuilder(std::string name);

  PluginBuilder& setup(PluginSetup fn);
  PluginBuilder& on_event(RunEventHook fn);
  /// Adds a command run on the window thread.
  PluginBuilder& sync(std::string command, CommandHandler handler);
  /// Adds a command run on the task pool.
  PluginBuilder& task(std::string command, CommandHandler handler);
  /// Adds a command run on the network lane (one that waits on a server).
  PluginBuilder& network(std::string command, CommandHandler handler);
  /// Adds a command run on the transfer lane (one that may wait minutes: a long download, a sign-in).
  PluginBuilder& transfer(std::string command, CommandHandler handler);
  /// Adds a command run on the task pool after every ordered command sent before it has ended.
  PluginBuilder& ordered(std::string command, CommandHandler handler);

  /// Fails with reserved_plugin_name for "core" and "event", whose commands the layer answers itself.
  /// Moves the plugin out: build once.
  Result<Plugin> build();

 private:
  Plugin plugin_;
};

}  // namespace tarvel::host
