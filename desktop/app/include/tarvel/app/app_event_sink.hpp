#pragma once
// The shell's event sink: core events to every page listener, under the event's name.

#include "tarvel/frontend/event_sink.hpp"
#include "tarvel/host/app_handle.hpp"

namespace tarvel::app {

class AppEventSink final : public frontend::EventSink {
 public:
  explicit AppEventSink(host::AppHandle app) : app_(std::move(app)) {}

  /// Any thread. An event the layer cannot deliver (the application has ended) is dropped.
  void emit(frontend::CoreEvent event) override;

 private:
  host::AppHandle app_;
};

}  // namespace tarvel::app
