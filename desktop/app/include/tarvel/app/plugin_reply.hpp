#pragma once
// What every own plugin shares: the "ping" answer, the version, and the layer's refusals for arguments and
// state a command body cannot run without.

#include <string>
#include <string_view>

#include "tarvel/host/plugin.hpp"
#include "tarvel/host/reply.hpp"

namespace tarvel::app {

/// The version of every own plugin and of the launcher.
inline constexpr std::string_view kPluginVersion = "0.1.0";

/// {"area":"<plugin>","version":"0.1.0"}.
std::string ping_json(std::string_view area);
host::Reply ping_reply(std::string_view area);

/// A builder for the own plugin `name` with its "ping" command attached.
host::PluginBuilder own_plugin(std::string_view name);

/// "invalid args `<argument>` for command `<command>`: <why>": a required argument missing or unreadable.
host::Reply invalid_argument(std::string_view command, std::string_view argument, std::string_view why);

/// "state not managed for field `state` on command `<command>`": the command ran before the setup step
/// placed the application state.
host::Reply state_not_managed(std::string_view command);

}  // namespace tarvel::app
