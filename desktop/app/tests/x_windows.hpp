#pragma once
// What a user sees on an X display, for tests that run a program under their own Xvfb.

#include <chrono>
#include <string>

namespace tarvel::app::test {

/// Waits until a top-level window titled `title` is shown on `display` (":N"), then closes it as a user
/// does (the window manager's close request). False when none was shown within `hang` (a guard, not a
/// pause) or the display can't be opened; `why` then says which.
bool close_window_when_shown(const std::string& display, const std::string& title,
                             std::chrono::milliseconds hang, std::string& why);

}  // namespace tarvel::app::test
