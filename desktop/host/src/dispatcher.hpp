#pragma once
// From a page message to an answer: access check, built-in event commands, then the plugin's handler.
// Holds no GTK state, so it is tested without a display.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "listeners.hpp"
#include "tarvel/host/access.hpp"
#include "tarvel/host/app_handle.hpp"
#include "tarvel/host/command.hpp"
#include "tarvel/host/plugin.hpp"
#include "tarvel/host/reply.hpp"

namespace tarvel::host::detail {

struct Call {
  std::string name;
  std::string args;  // JSON text
  std::string window;
  bool own_origin = false;  // the calling page is on the layer's origin
  std::uint64_t view = 0;
  std::uint64_t call_id = 0;
};

/// Receives the answer on the window thread, exactly once per call (unless the application ended).
using Answer = std::function<void(Reply)>;
/// Runs work elsewhere; false when it cannot (stopped).
using Poster = std::function<bool(std::function<void()>)>;

class Dispatcher {
 public:
  /// Fails with duplicate_plugin when two plugins share a name.
  static Result<Dispatcher> create(const std::vector<Plugin>& plugins);

  /// Window thread. Sync commands and refusals answer before this returns; task commands run through
  /// `to_pool`, network commands through `to_network`, transfer commands through `to_transfer` (through
  /// `to_network` when it is empty), ordered commands through `to_ordered`, and all of them answer
  /// through `to_window`.
  void dispatch(const AccessList& access, Listeners& listeners, const AppHandle& app, Call call,
                const Answer& answer, const Poster& to_pool, const Poster& to_network,
                const Poster& to_ordered, const Poster& to_window, const Poster& to_transfer = {}) const;

 private:
  std::map<std::string, Command, std::less<>> commands_;  // by invocation name
};

/// Runs a handler, turning an escaping exception into a refusal.
Reply run_handler(const Command& command, const Invocation& invocation);

}  // namespace tarvel::host::detail
