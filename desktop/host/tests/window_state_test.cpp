/*
 * Writes window states as text and reads them back unchanged, then checks that unusable text gives
 * no value.
 */
#include "tarvel/host/window_state.hpp"

#include <gtest/gtest.h>

namespace tarvel::host {
namespace {

TEST(WindowStateTest, StatesReadBackAsWritten) {
  const WindowStates states = {{"main", WindowState{1280, 800, -20, 40, true, true, false, false}},
                               {"other", WindowState{640, 480, 0, 0, false, false, true, true}}};
  const auto text = window_states_text(states);
  EXPECT_EQ(read_window_states(text), states);
  EXPECT_NE(text.find("\"main\": {"), std::string::npos) << text;
}

TEST(WindowStateTest, ABrokenFileGivesNoStates) {
  // "[]" is valid JSON but no object, and a width alone lacks the other members.
  for (const char* text : {"", "[]", "{\"main\":{\"width\":-1}}", "{\"main\":{\"width\":1}}", "{"}) {
    EXPECT_FALSE(read_window_states(text).has_value()) << text;
  }
  // An empty object is valid and means no windows.
  EXPECT_EQ(read_window_states("{}"), WindowStates{});
}

}  // namespace
}  // namespace tarvel::host
