/*
 * Play-state events go to the sink in events_; the other kinds go straight to the app by name and
 * JSON.
 */
#include "tarvel/app/app_play_event_sink.hpp"

namespace tarvel::app {

void AppPlayEventSink::emit(frontend::PlayEvent event) {
  if (auto* state = std::get_if<frontend::PlayStateEvent>(&event)) {
    events_->emit(std::move(*state));
    return;
  }
  (void)app_.emit(frontend::play_event_name(event), frontend::play_event_json(event));
}

}  // namespace tarvel::app
