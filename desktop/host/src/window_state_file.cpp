/*
 * Turns window states into indented JSON text and back, with describe() as the one member list
 * that both directions follow.
 */
#include "tarvel/host/window_state.hpp"

#include "tarvel/json/record.hpp"

namespace tarvel::host {

// The quoted names are the keys in the text, so renaming one makes earlier text no longer match
// it.
constexpr auto describe(json::Tag<WindowState>) {
  return json::record<WindowState>(
      "WindowState", json::field<&WindowState::width>("width"), json::field<&WindowState::height>("height"),
      json::field<&WindowState::x>("x"), json::field<&WindowState::y>("y"),
      json::field<&WindowState::maximized>("maximized"), json::field<&WindowState::visible>("visible"),
      json::field<&WindowState::decorated>("decorated"), json::field<&WindowState::fullscreen>("fullscreen"));
}

// A failed parse gives nullopt and its error is dropped.
std::optional<WindowStates> read_window_states(std::string_view text) {
  auto states = json::from_json_text<WindowStates>(text);
  if (!states) return std::nullopt;
  return std::move(*states);
}

std::string window_states_text(const WindowStates& states) {
  return json::to_indented_text(states);
}

}  // namespace tarvel::host
