#pragma once
// A bounded pool of threads for blocking work (HTTP exchanges, file work), so that no blocking call
// runs on the window's thread and no thread is made per request.

#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

namespace tarvel::net {

class WorkerPool {
 public:
  /// Starts `threads` worker threads (at least one).
  explicit WorkerPool(std::size_t threads);
  /// Runs the tasks already posted, then joins every thread.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  /// Queues `task`; it runs on one of the pool's threads. Tasks must not throw.
  void post(std::function<void()> task);

  /// Queues `fn` and gives its result through a future.
  template <class Fn>
  auto submit(Fn fn) -> std::future<std::invoke_result_t<Fn>> {
    using Result = std::invoke_result_t<Fn>;
    auto task = std::make_shared<std::packaged_task<Result()>>(std::move(fn));
    std::future<Result> result = task->get_future();
    post([task] { (*task)(); });
    return result;
  }

  /// Waits until every posted task has run, then joins the threads; later posts are dropped.
  void join();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvel::net
