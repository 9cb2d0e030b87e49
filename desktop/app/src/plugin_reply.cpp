/*
 * Builds the replies that plugins have in common: the ping answer as JSON, and plain-text refusals
 * for a bad argument or for state that isn't managed. A plugin can start from own_plugin, which
 * registers ping, and add its commands to the builder it gets back.
 */
#include "tarvel/app/plugin_reply.hpp"

#include "tarvel/json/codec.hpp"

namespace tarvel::app {

std::string ping_json(std::string_view area) {
  std::string out;
  json::TextWriter w(out, json::TextWriter::Layout::Compact);
  w.begin_object();
  w.key("area");
  w.string(area);
  w.key("version");
  w.string(kPluginVersion);
  w.end_object();
  return out;
}

host::Reply ping_reply(std::string_view area) {
  return host::JsonReply{ping_json(area)};
}

host::PluginBuilder own_plugin(std::string_view name) {
  host::PluginBuilder builder{std::string(name)};
  // The handler keeps its own copy of the name, since the view may be gone by the time a ping
  // arrives.
  builder.sync("ping", [area = std::string(name)](const host::Invocation&) { return ping_reply(area); });
  return builder;
}

host::Reply invalid_argument(std::string_view command, std::string_view argument, std::string_view why) {
  std::string text = "invalid args `";
  text.append(argument).append("` for command `").append(command).append("`: ").append(why);
  return host::TextReply{std::move(text)};
}

host::Reply state_not_managed(std::string_view command) {
  std::string text = "state not managed for field `state` on command `";
  text.append(command).append("`");
  return host::TextReply{std::move(text)};
}

}  // namespace tarvel::app
