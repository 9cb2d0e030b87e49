// The link opener on GIO (the desktop's default application for the URL's scheme), and its page script:
// links meant for a new window leave the application for that application instead.

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "closure_data.hpp"
#include "tarvel/host/opener.hpp"
#include "tarvel/net/url.hpp"
#include "window_lookup.hpp"

namespace tarvel::host {
namespace {

constexpr char kChannel[] = "tarvelOpener";

// A primary click, not handled by the page and without Meta or Alt, on a link whose target is "_blank"
// (its own or the document's base target) or clicked with Ctrl or Shift, to an http, https, mailto or tel
// address: the page does not follow it, the opener gets it.
constexpr char kScript[] = R"JS((() => {
  'use strict';
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tarvelOpener;
  if (!channel) return;
  document.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const link = event.composedPath().find((node) => node instanceof HTMLAnchorElement && node.href);
    if (!link) return;
    const base = document.querySelector('base[target]');
    const target = link.target || (base ? base.target : '');
    if (target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try {
      url = new URL(link.href, document.baseURI);
    } catch (error) {
      return;
    }
    if (!['http:', 'https:', 'mailto:', 'tel:'].includes(url.protocol)) return;
    event.preventDefault();
    channel.postMessage(url.href);
  });
})();
)JS";

class SystemLinkOpener final : public LinkOpener {
 public:
  std::expected<void, std::string> open_url(std::string_view url) override {
    const std::string text(url);
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error) == FALSE) {
      std::string message = error != nullptr ? error->message : "the link could not be opened";
      g_clear_error(&error);
      return std::unexpected(std::move(message));
    }
    return {};
  }
};

struct LinkReceiver {
  std::shared_ptr<LinkOpener> opener;
};

// The page is ours, but its messages are still checked: only the schemes the script hands over open.
bool may_open(std::string_view url) {
  const auto parsed = net::parse_url(url);
  if (!parsed) return false;
  const std::string& scheme = parsed->scheme;
  return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  const std::string url = text == nullptr ? std::string() : std::string(text);
  g_free(text);
  // A link the desktop cannot open is not the page's business: nothing waits for an answer.
  if (may_open(url)) (void)static_cast<LinkReceiver*>(data)->opener->open_url(url);
}

void attach(WebKitWebView* view, const std::shared_ptr<LinkOpener>& opener) {
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  if (content == nullptr ||
      webkit_user_content_manager_register_script_message_handler(content, kChannel) == FALSE) {
    return;
  }
  const std::string signal = std::string("script-message-received::") + kChannel;
  g_signal_connect_data(content, signal.c_str(), G_CALLBACK(on_message), new LinkReceiver{opener},
                        delete_closure_data<LinkReceiver>, GConnectFlags{});
  WebKitUserScript* script =
      webkit_user_script_new(kScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

}  // namespace

std::shared_ptr<LinkOpener> system_link_opener() {
  return std::make_shared<SystemLinkOpener>();
}

Result<Plugin> opener_plugin(std::shared_ptr<LinkOpener> opener) {
  return PluginBuilder("opener")
      .setup([opener](const AppHandle& app) -> std::expected<void, std::string> {
        app.manage(opener);
        return {};
      })
      // The windows opened by the setup step are there now, their first page not yet begun.
      .on_event([](const AppHandle& app, RunEvent event) {
        if (event != RunEvent::ready) return;
        const auto placed = app.try_state<LinkOpener>();
        if (!placed) return;
        detail::for_each_layer_window([&placed](GtkWindow*, WebKitWebView* view) {
          attach(view, placed);
          return false;
        });
      })
      .build();
}

}  // namespace tarvel::host
