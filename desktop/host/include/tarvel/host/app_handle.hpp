#pragma once
// A cheap, copyable handle to the running application, usable from any thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>

#include "tarvel/host/error.hpp"

namespace tarvel::host {

namespace detail {
class Core;
}

class Window;
struct WindowOptions;

class AppHandle {
 public:
  AppHandle() = default;  // a handle to nothing: every call fails with not_running or finds nothing
  explicit AppHandle(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}

  // --- any thread ---------------------------------------------------------------------------------

  /// Places `value` as the one managed value of type T. Returns false and drops `value` when a T is
  /// already managed (the first one stays).
  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return put_state(typeid(T), std::static_pointer_cast<void>(std::move(value)));
  }
  template <class T, class... Args>
  bool emplace(Args&&... args) const {
    return manage(std::make_shared<T>(std::forward<Args>(args)...));
  }
  /// The managed T, or null when none is placed (yet).
  template <class T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(get_state(typeid(T)));
  }

  /// Sends `payload_json` (one JSON text) under the name `event` to every page listener of that name.
  /// Fails with invalid_event_name (names use letters, digits, '-', '/', ':' and '_') or not_running.
  /// Delivery happens later on the window thread; an event sent before a page listens is lost.
  Result<void> emit(std::string_view event, std::string payload_json) const;

  /// Runs `fn` on the window thread. Fails with not_running once the application has ended.
  Result<void> post(std::function<void()> fn) const;

  /// Runs `fn` on the task pool. Fails with not_running once the pool has stopped.
  Result<void> spawn(std::function<void()> fn) const;

  /// Runs `fn` on the ordered lane: on the task pool after every ordered command and work sent before
  /// it, before any sent after it. `fn` is handed the application's handle when it runs (and is dropped
  /// unrun when the application is gone), so it holds none itself. Fails with not_running once the pool
  /// has stopped.
  Result<void> spawn_ordered(std::function<void(const AppHandle&)> fn) const;

  /// Asks the event loop to end with `exit_code`; the plugins' exit hooks then run as at any exit.
  /// When the loop is not running (any more) the process ends at once with that code.
  void request_exit(int exit_code) const;

  // --- window thread only -------------------------------------------------------------------------

  /// Creates a window showing the page at `options.page` of the embedded table. Fails with
  /// duplicate_window for a label in use, not_running before the loop runs.
  Result<Window> create_window(const WindowOptions& options) const;
  /// The open window with this label.
  std::optional<Window> window(std::string_view label) const;

  explicit operator bool() const { return core_ != nullptr; }

 private:
  bool put_state(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> get_state(std::type_index type) const;

  std::shared_ptr<detail::Core> core_;
};

}  // namespace tarvel::host
