#pragma once
// An event sink that keeps every core event, for tests of code that reports to the page. Header-only:
// only test binaries that link the frontend module include it.

#include <mutex>
#include <vector>

#include "tarvel/frontend/event_sink.hpp"

namespace tarvel::testing {

class RecordingSink final : public frontend::EventSink {
 public:
  void emit(frontend::CoreEvent event) override {
    const std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<frontend::CoreEvent> events() const {
    const std::lock_guard lock(mutex_);
    return events_;
  }
  /// The events of one kind, in order.
  template <class E>
  std::vector<E> of() const {
    const std::lock_guard lock(mutex_);
    std::vector<E> out;
    for (const auto& event : events_) {
      if (const auto* e = std::get_if<E>(&event)) out.push_back(*e);
    }
    return out;
  }
  void clear() {
    const std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<frontend::CoreEvent> events_;
};

}  // namespace tarvel::testing
