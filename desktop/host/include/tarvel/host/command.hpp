#pragma once
// One command of a plugin, as the page invokes it.

#include <cstdint>
#include <functional>
#include <string>

#include "tarvel/host/app_handle.hpp"
#include "tarvel/host/reply.hpp"

namespace tarvel::host {

/// Where a command's handler runs. The answer always reaches the page on the window thread.
enum class Runs {
  sync,  // on the window thread, before the next page message is read: short work only
  task,  // on the layer's bounded task pool
  // On the layer's network lane: a bounded pool of its own for commands that wait on a server, so a
  // server that never answers holds only these threads and the task pool stays free for local work.
  network,
  // On a lane of its own for commands that hold a connection or a wait open for minutes (an installer
  // download, a sign-in waiting on the browser): however many of them wait, the network lane's threads
  // stay free for the store.
  transfer,
  // On the task pool, one at a time in the order the page sent them: file work that changes state, which
  // the window thread must not wait on, yet must happen in the order it was asked for.
  ordered,
};

/// One call from the page, after the access check passed.
struct Invocation {
  std::string name;     // the whole invocation name, "plugin:downloads|enqueue_install"
  std::string plugin;   // "downloads"
  std::string command;  // "enqueue_install"
  std::string args;     // the argument object as JSON text ("{}" when the page gave none)
  std::string window;   // label of the calling window
  std::uint64_t call_id = 0;
  AppHandle app;
};

/// A handler must not throw; if it does the call is rejected with "Command {name} failed".
using CommandHandler = std::function<Reply(const Invocation&)>;

struct Command {
  std::string name;  // compared byte for byte with the invocation's command part
  Runs runs = Runs::sync;
  CommandHandler handler;
};

}  // namespace tarvel::host
