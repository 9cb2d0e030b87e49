#pragma once
// The shell's sink for the play service: state events through the core event sink (as "play-state"), the
// other kinds straight to every page listener under their own names.

#include <memory>

#include "tarvel/frontend/event_sink.hpp"
#include "tarvel/frontend/play_event.hpp"
#include "tarvel/host/app_handle.hpp"

namespace tarvel::app {

class AppPlayEventSink final : public frontend::PlayEventSink {
 public:
  AppPlayEventSink(host::AppHandle app, std::shared_ptr<frontend::EventSink> events)
      : app_(std::move(app)), events_(std::move(events)) {}

  /// Any thread. An event the layer cannot deliver is dropped.
  void emit(frontend::PlayEvent event) override;

 private:
  host::AppHandle app_;
  std::shared_ptr<frontend::EventSink> events_;
};

}  // namespace tarvel::app
