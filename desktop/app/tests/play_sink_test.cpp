#include "tarvel/app/app_play_event_sink.hpp"

#include <gtest/gtest.h>

#include "app_fixture.hpp"

namespace tarvel::app {
namespace {

TEST(AppPlayEventSinkTest, StateEventsGoThroughTheCoreSinkAsPlayState) {
  test::AppFixture fixture;
  AppPlayEventSink sink(fixture.app.handle(), fixture.sink);
  sink.emit(frontend::PlayStateEvent{"g", frontend::PlayState::Running, std::nullopt});
  // The other kinds go to the page under their own names, not through the core sink.
  sink.emit(frontend::SavesEvent{"g", frontend::SyncPhase::Queue, std::nullopt, std::nullopt});
  const auto events = fixture.sink->events();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(frontend::core_event_json(events[0]),
            R"({"type":"play-state","gameSlug":"g","state":"running","error":null})");
}

}  // namespace
}  // namespace tarvel::app
