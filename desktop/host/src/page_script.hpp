#pragma once
// The script the layer injects into its own pages, and the scripts it runs in them to deliver events.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tarvel::host::detail {

/// Name of the script message handler the injected script posts to.
inline constexpr std::string_view kMessageHandler = "tarvel";

/// Defines window.__TARVEL__ {invoke, listen} before any page script runs.
std::string_view injected_script();

/// Calls the page's event dispatcher; every text is passed as a string literal, never spliced as code.
std::string event_script(std::span<const std::uint64_t> handlers, std::string_view payload_json);

}  // namespace tarvel::host::detail
