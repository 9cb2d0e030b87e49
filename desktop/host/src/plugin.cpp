/*
 * Collects a plugin's name, hooks and commands through chained calls, then gives the whole away in
 * build(), which has to come last. The five command methods differ only in the Runs value they
 * store, and commands keep the order in which they were added.
 */
#include "tarvel/host/plugin.hpp"

#include <utility>

namespace tarvel::host {

PluginBuilder::PluginBuilder(std::string name) {
  plugin_.name = std::move(name);
}

// A second call replaces the earlier hook, whereas commands accumulate.
PluginBuilder& PluginBuilder::setup(PluginSetup fn) {
  plugin_.setup = std::move(fn);
  return *this;
}

PluginBuilder& PluginBuilder::on_event(RunEventHook fn) {
  plugin_.on_event = std::move(fn);
  return *this;
}

PluginBuilder& PluginBuilder::sync(std::string command, CommandHandler handler) {
  plugin_.commands.push_back(Command{std::move(command), Runs::sync, std::move(handler)});
  return *this;
}

PluginBuilder& PluginBuilder::task(std::string command, CommandHandler handler) {
  plugin_.commands.push_back(Command{std::move(command), Runs::task, std::move(handler)});
  return *this;
}

PluginBuilder& PluginBuilder::network(std::string command, CommandHandler handler) {
  plugin_.commands.push_back(Command{std::move(command), Runs::network, std::move(handler)});
  return *this;
}

PluginBuilder& PluginBuilder::transfer(std::string command, CommandHandler handler) {
  plugin_.commands.push_back(Command{std::move(command), Runs::transfer, std::move(handler)});
  return *this;
}

PluginBuilder& PluginBuilder::ordered(std::string command, CommandHandler handler) {
  plugin_.commands.push_back(Command{std::move(command), Runs::ordered, std::move(handler)});
  return *this;
}

// The name match is exact, and a refusal carries the name as its detail. On success the plugin is
// moved out, so the builder is spent afterwards.
Result<Plugin> PluginBuilder::build() {
  if (plugin_.name == "core" || plugin_.name == "event") {
    return std::unexpected(Error{ErrorKind::reserved_plugin_name, plugin_.name});
  }
  return std::move(plugin_);
}

}  // namespace tarvel::host
