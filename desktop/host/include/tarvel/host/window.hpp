#pragma once
// Top-level windows, each with one web view showing a page of the embedded table.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tarvel/host/error.hpp"

namespace tarvel::host {

namespace detail {
class Core;
}

struct Size {
  int width = 0;
  int height = 0;
};

/// Decides a navigation of the page: true lets it happen, false cancels it (the page stays).
/// Called on the window thread with the whole URL text. Requests for new windows are always refused.
using NavigationHandler = std::function<bool(std::string_view url)>;

struct WindowOptions {
  std::string label;
  std::string page = "index.html";  // path inside the embedded table
  std::string title;
  Size inner{800, 600};  // logical pixels
  std::optional<Size> min_inner;
  NavigationHandler on_navigation;  // empty: only the layer's own origin is allowed
};

/// A handle to an open window; every member runs on the window thread only.
class Window {
 public:
  Window(std::string label, std::weak_ptr<detail::Core> core);

  const std::string& label() const { return label_; }
  /// These fail with no_such_window once the window is closed.
  Result<void> show() const;
  Result<void> unminimize() const;
  Result<void> set_focus() const;
  /// The URL of the page the window shows now.
  Result<std::string> url() const;

 private:
  std::string label_;
  std::weak_ptr<detail::Core> core_;
};

}  // namespace tarvel::host
