#pragma once
// The "settings" plugin: the page reads and changes the launcher's settings, learns the default library
// folder and opens https links in the browser. Every command runs on the thread that delivers it.

#include <optional>
#include <string>
#include <string_view>

#include "tarvel/host/command.hpp"
#include "tarvel/host/plugin.hpp"

namespace tarvel::app::commands::settings {

/// The message for a link that is not https.
inline constexpr std::string_view kOnlyHttps = "only https links can be opened";

/// True when `url` parses as a URL whose scheme is exactly "https" and which names a host.
bool is_https_link(std::string_view url);

/// The live settings, compact, the record's own "schemaVersion".
host::Reply get_settings(const host::Invocation& call);
/// {"settings": {...}}: saved under the settings lock (the file says schema 1), then made live and
/// announced with "settings:changed"; answers the settings as sent. A failed save answers the settings
/// error's text and changes nothing.
host::Reply set_settings(const host::Invocation& call);
/// The chosen library folder, else the default one ("Tarvel Games" beside the data folder), else null.
host::Reply library_dir(const host::Invocation& call);
/// {"url": text}: hands an https link to the link opener; answers null, or the refusal as a text.
host::Reply open_external(const host::Invocation& call);

/// The plugin: name "settings", no set-up, "ping" and the four commands above.
host::Result<host::Plugin> init();

}  // namespace tarvel::app::commands::settings
