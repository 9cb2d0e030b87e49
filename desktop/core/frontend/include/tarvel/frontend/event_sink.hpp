#pragma once
// The one way core code reaches the page.

#include "tarvel/frontend/core_event.hpp"

namespace tarvel::frontend {

/// Implemented by the shell. `emit` may be called from any thread, also while the caller holds its own
/// locks; it never blocks on the page and never reports a failure (an event nobody receives is dropped).
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(CoreEvent event) = 0;
};

}  // namespace tarvel::frontend
