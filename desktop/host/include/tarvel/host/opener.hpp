#pragma once
// Opening links outside the application, in the desktop's default handler (the browser for https).

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "tarvel/host/error.hpp"
#include "tarvel/host/plugin.hpp"

namespace tarvel::host {

/// Handed in, so tests record what would have been opened.
class LinkOpener {
 public:
  virtual ~LinkOpener() = default;
  /// Hands `url` unchanged to the handler. Fails with the desktop's message. Any thread.
  virtual std::expected<void, std::string> open_url(std::string_view url) = 0;
};

/// The desktop's default handler for the URL's scheme.
std::shared_ptr<LinkOpener> system_link_opener();

/// The plugin "opener": places `opener` as the managed `LinkOpener` (an opener placed earlier stays). At
/// the ready event it gives the open windows its page script: a primary click, not handled by the page
/// and without Meta or Alt, on a link whose target is "_blank" (its own or the base target) or clicked
/// with Ctrl or Shift, to an http, https, mailto or tel address is cancelled and handed to the opener.
Result<Plugin> opener_plugin(std::shared_ptr<LinkOpener> opener);

}  // namespace tarvel::host
