/*
 * Brings links and a second launch to the launcher that is already running. A second launch raises
 * the main window and passes its arguments on; links from the deep-link facility arrive as JSON
 * text, are parsed and then forwarded. On both paths only URLs of the launcher's own scheme become
 * a DeepLinkEvent, sent through the sink in AppState, and without that state nothing is emitted.
 */
#include "tarvel/app/second_launch.hpp"

#include "tarvel/app/app_state.hpp"
#include "tarvel/host/deep_link.hpp"
#include "tarvel/host/window.hpp"
#include "tarvel/json/codec.hpp"
#include "tarvel/net/url.hpp"

namespace tarvel::app {
namespace {

bool is_deep_link(std::string_view text) {
  const auto url = net::parse_url(text);
  return url && url->scheme == kDeepLinkScheme;
}

}  // namespace

void on_second_instance(const host::AppHandle& app, const std::vector<std::string>& args,
                        const std::string&) {
  if (const auto links = app.try_state<host::DeepLinks>()) links->handle_arguments(args);
  if (const auto window = app.window("main")) {
    (void)window->unminimize();
    (void)window->show();
    (void)window->set_focus();
  }
  const auto state = app.try_state<AppState>();
  if (!state) return;
  for (const auto& arg : args) {
    if (is_deep_link(arg)) state->events->emit(frontend::DeepLinkEvent{arg});
  }
}

void on_deep_link_event(const host::AppHandle& app, std::string_view payload) {
  const auto texts = json::from_json_text<std::vector<std::string>>(payload);
  if (!texts) return;
  std::vector<net::Url> urls;
  for (const auto& text : *texts) {
    auto url = net::parse_url(text);
    // One bad entry drops the whole list, since nothing is forwarded until all of it has parsed.
    if (!url) return;  // not a list of URLs
    urls.push_back(std::move(*url));
  }
  forward_deep_links(app, urls);
}

void forward_deep_links(const host::AppHandle& app, const std::vector<net::Url>& urls) {
  const auto state = app.try_state<AppState>();
  if (!state) return;
  for (const auto& url : urls) {
    std::string text = url.href();
    if (is_deep_link(text)) state->events->emit(frontend::DeepLinkEvent{std::move(text)});
  }
}

}  // namespace tarvel::app
