#pragma once
// The application's shared core behind every AppHandle. The GTK half of it (gtk_ member and the members
// marked "window thread") is implemented under gtk/.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "dispatcher.hpp"
#include "listeners.hpp"
#include "tarvel/host/app.hpp"
#include "tarvel/host/context.hpp"
#include "tarvel/host/window.hpp"

namespace tarvel::host::detail {

struct GtkState;
struct Pool;

/// Threads of the task pool and of the network lane: the machine's cores, at least 2 and at most 8.
std::size_t default_lane_threads();
/// Threads of the transfer lane, whatever the machine: its commands wait, they don't compute, and each
/// kind runs one at a time (a second download is refused, a second sign-in ends the first), so a few
/// leave room for the second of each.
inline constexpr std::size_t kTransferThreads = 4;
struct PoolDeleter {
  void operator()(Pool* pool) const;
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(Context context, std::vector<Plugin> plugins, SetupHook setup, std::vector<std::string> args,
       Dispatcher dispatcher);
  ~Core();

  // Any thread. state_mu_ guards states_.
  bool put_state(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<void> get_state(std::type_index type);
  void clear_state();

  // Any thread. pool_mu_ guards the lanes, `lane_threads_` and pool_closed_; each lane starts with its
  // first task.
  Result<void> spawn(std::function<void()> fn);
  Result<void> spawn_network(std::function<void()> fn);
  Result<void> spawn_transfer(std::function<void()> fn);
  // The task pool and the network lane get this many threads, as on a machine with that many cores
  // (at least 2); before the first task only.
  void set_lane_threads(std::size_t threads);
  // On the task pool, after everything spawned here before it has run.
  Result<void> spawn_ordered(std::function<void()> fn);
  // Runs what the task pool holds and joins it; the network and transfer lanes' queued work is dropped
  // unrun (their running work is expected to end at once, the exit hooks having cancelled its requests).
  void stop_pool();

  // Any thread (gtk/).
  Result<void> post(std::function<void()> fn);
  Result<void> emit(std::string_view event, std::string payload_json);
  void request_exit(int exit_code);

  // Window thread (gtk/).
  Result<int> run();
  Result<Window> create_window(const WindowOptions& options);
  bool has_window(std::string_view label) const;
  Result<void> show_window(std::string_view label);
  Result<void> unminimize_window(std::string_view label);
  Result<void> focus_window(std::string_view label);
  Result<std::string> window_url(std::string_view label) const;
  void forget_view(const std::string& label);
  void fail_setup(std::string text);

  const Context context;
  const std::vector<Plugin> plugins;
  const SetupHook setup_hook;
  const std::vector<std::string> args;
  const Dispatcher dispatcher;
  Listeners listeners;  // window thread

 private:
  Result<void> post_to(std::unique_ptr<Pool, PoolDeleter>& lane, std::size_t threads,
                       std::function<void()> fn, bool in_order = false);

  std::mutex state_mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  std::mutex pool_mu_;
  std::unique_ptr<Pool, PoolDeleter> pool_;
  std::unique_ptr<Pool, PoolDeleter> network_;
  std::unique_ptr<Pool, PoolDeleter> transfer_;
  std::size_t lane_threads_ = default_lane_threads();
  bool pool_closed_ = false;
  std::unique_ptr<GtkState> gtk_;
  friend struct GtkState;
};

}  // namespace tarvel::host::detail
