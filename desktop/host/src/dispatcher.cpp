/*
 * Turns a page's call into an answer. create builds a table of commands from the plugins; dispatch
 * checks access, handles the two event commands itself, then looks the command up and runs it
 * either at once or on the lane its `runs` names. Work on a lane sends its reply back through
 * to_window, so `answer` is called on the window thread.
 */
#include "dispatcher.hpp"

#include <set>

#include "json_text.hpp"

namespace tarvel::host::detail {
namespace {

constexpr std::string_view kListen = "plugin:event|listen";
constexpr std::string_view kUnlisten = "plugin:event|unlisten";

// Plugin "shell" with command "open" gives "plugin:shell|open"; dispatch cuts the name apart again
// by this shape, so the two must change together.
std::string invocation_name(const std::string& plugin, const std::string& command) {
  return "plugin:" + plugin + "|" + command;
}

}  // namespace

Result<Dispatcher> Dispatcher::create(const std::vector<Plugin>& plugins) {
  Dispatcher dispatcher;
  std::set<std::string> names;
  for (const auto& plugin : plugins) {
    if (!names.insert(plugin.name).second) {
      return std::unexpected(Error{ErrorKind::duplicate_plugin, plugin.name});
    }
    for (const auto& command : plugin.commands) {
      // Within one plugin a repeated command name is no error: the later command replaces the
      // earlier.
      dispatcher.commands_.insert_or_assign(invocation_name(plugin.name, command.name), command);
    }
  }
  return dispatcher;
}

Reply run_handler(const Command& command, const Invocation& invocation) {
  try {
    if (!command.handler) return TextReply{"Command " + invocation.name + " not found"};
    return command.handler(invocation);
  } catch (...) {
    // An exception leaving a pool thread would end the process. The page is told only that the
    // command failed, not what was thrown.
    return TextReply{"Command " + invocation.name + " failed"};
  }
}

void Dispatcher::dispatch(const AccessList& access, Listeners& listeners, const AppHandle& app, Call call,
                          const Answer& answer, const Poster& to_pool, const Poster& to_network,
                          const Poster& to_ordered, const Poster& to_window,
                          const Poster& to_transfer) const {
  // Checked before the lookup, so a refused call does not reveal whether the command exists.
  if (!is_allowed(access, call.name, call.window, call.own_origin)) {
    answer(TextReply{acl_refusal(call.name)});
    return;
  }
  if (call.name == kListen || call.name == kUnlisten) {
    const auto args = parse_listen_args(call.args);
    if (!args) {
      answer(TextReply{"Command " + call.name + " needs {event, handler} with a valid event name"});
      return;
    }
    if (call.name == kListen) {
      listeners.add(call.view, args->event, args->handler);
    } else {
      listeners.remove(call.view, args->event, args->handler);
    }
    answer(JsonReply{"null"});
    return;
  }
  const auto it = commands_.find(call.name);
  if (it == commands_.end()) {
    answer(TextReply{"Command " + call.name + " not found"});
    return;
  }
  const Command& command = it->second;
  // "plugin:" is 7 characters long. In "plugin:shell|open" the bar is at 12, so the plugin is the
  // 5 characters from 7 and the command starts at 13.
  const auto bar = call.name.find('|');
  // The name is copied, not moved, because the refusal at the end still needs it.
  Invocation invocation{call.name,
                        call.name.substr(7, bar - 7),  // after "plugin:"
                        call.name.substr(bar + 1),
                        call.args.empty() ? std::string("{}") : std::move(call.args),
                        std::move(call.window),
                        call.call_id,
                        app};
  if (command.runs == Runs::sync) {
    answer(run_handler(command, invocation));
    return;
  }
  // The job owns copies of all it uses, since the references passed to dispatch may be gone when
  // it runs.
  auto job = [command, invocation = std::move(invocation), answer, to_window]() {
    auto reply = run_handler(command, invocation);
    // When the window thread is gone the page is gone too: the answer has nobody to reach.
    // Moved on, not copied: a library's answer is megabytes.
    to_window([answer, reply = std::move(reply)]() mutable { answer(std::move(reply)); });
  };
  const Poster& lane = command.runs == Runs::network                   ? to_network
                       : command.runs == Runs::transfer && to_transfer ? to_transfer
                       : command.runs == Runs::transfer                ? to_network
                       : command.runs == Runs::ordered                 ? to_ordered
                                                                       : to_pool;
  // A lane that refuses the job never runs it, so this is the call's only answer.
  if (!lane(std::move(job))) answer(TextReply{"Command " + call.name + " could not start"});
}

}  // namespace tarvel::host::detail
