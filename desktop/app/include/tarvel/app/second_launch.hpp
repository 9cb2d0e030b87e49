#pragma once
// What the running launcher does with a later start of the program and with deep links: bring the window
// to the front and turn every "tarvel-launcher" link into the page event "deep-link:open".

#include <string>
#include <string_view>
#include <vector>

#include "tarvel/host/app_handle.hpp"
#include "tarvel/net/url.hpp"

namespace tarvel::app {

/// The deep-link scheme, compared with a parsed URL's (lower-cased) scheme byte for byte.
inline constexpr std::string_view kDeepLinkScheme = "tarvel-launcher";

/// Window thread, once per later start: hands `args` (program path first) to the deep-link facility,
/// restores, shows and focuses the window "main" (each request's failure ignored), then emits a
/// "deep-link" event for every argument that parses as a link of the scheme, with the argument exactly as
/// received. Before the application state is placed the links are dropped. `cwd` is not used.
void on_second_instance(const host::AppHandle& app, const std::vector<std::string>& args,
                        const std::string& cwd);

/// The deep-link facility's announcement: a JSON array of URL texts. Anything else is ignored.
void on_deep_link_event(const host::AppHandle& app, std::string_view payload);

/// Emits a "deep-link" event, in order, for each URL whose text parses again as a link of the scheme.
void forward_deep_links(const host::AppHandle& app, const std::vector<net::Url>& urls);

}  // namespace tarvel::app
