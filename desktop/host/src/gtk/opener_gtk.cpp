// The link opener on GIO: the desktop's default application for the URL's scheme.

#include <gio/gio.h>

#include <string>

#include "tarvel/host/opener.hpp"

namespace tarvel::host {
namespace {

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

}  // namespace

std::shared_ptr<LinkOpener> system_link_opener() {
  return std::make_shared<SystemLinkOpener>();
}

Result<Plugin> opener_plugin(std::shared_ptr<LinkOpener> opener) {
  return PluginBuilder("opener")
      .setup([opener = std::move(opener)](const AppHandle& app) -> std::expected<void, std::string> {
        app.manage(opener);
        return {};
      })
      .build();
}

}  // namespace tarvel::host
