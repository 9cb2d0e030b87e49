#include "tarvel/app/app_event_sink.hpp"

namespace tarvel::app {

void AppEventSink::emit(frontend::CoreEvent event) {
  // Nobody to tell when delivery fails: the page is gone or not yet listening.
  (void)app_.emit(frontend::core_event_name(event), frontend::core_event_json(event));
}

}  // namespace tarvel::app
