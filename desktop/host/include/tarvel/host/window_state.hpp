#pragma once
// Window-state persistence: size, position, maximised, visible, decorations and full screen of each
// tracked window, kept in one JSON file and applied again when the application starts.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvel/host/error.hpp"
#include "tarvel/host/plugin.hpp"

namespace tarvel::host {

inline constexpr std::string_view kWindowStateFile = ".window-state.json";

/// One window's state. Size and position are those of the normal (not maximised, not full-screen)
/// window, in logical pixels; the position is best effort where the display server decides it.
struct WindowState {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int64_t x = 0;
  std::int64_t y = 0;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
  bool operator==(const WindowState&) const = default;
};

/// Saved states by window label.
using WindowStates = std::map<std::string, WindowState>;

/// Reads the file's text; a text that does not read as states gives none (the file is then rewritten at
/// the next save).
std::optional<WindowStates> read_window_states(std::string_view text);
std::string window_states_text(const WindowStates& states);

/// The folder the file lives in, asked for when the application is ready; none: nothing is kept.
using StateFolder = std::function<std::optional<std::filesystem::path>()>;

/// The plugin "window-state". At the ready event it applies the saved state of each window in `labels`
/// that is open, then follows the window; the file is rewritten shortly after a change, when a tracked
/// window closes and at exit. Failures to read or write the file are ignored.
Result<Plugin> window_state_plugin(StateFolder folder, std::vector<std::string> labels);

}  // namespace tarvel::host
