/*
 * Tasks posted here run on asio threads, at least one even when zero is asked for, and destruction
 * joins the pool, so it waits for the tasks already posted.
 */
#include "tarvel/net/worker_pool.hpp"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <algorithm>

namespace tarvel::net {

struct WorkerPool::Impl {
  explicit Impl(std::size_t threads) : pool(threads) {}
  asio::thread_pool pool;
};

WorkerPool::WorkerPool(std::size_t threads)
    : impl_(std::make_unique<Impl>(std::max<std::size_t>(threads, 1))) {}

WorkerPool::~WorkerPool() {
  join();
}

void WorkerPool::post(std::function<void()> task) {
  asio::post(impl_->pool, std::move(task));
}

void WorkerPool::join() {
  impl_->pool.join();
}

}  // namespace tarvel::net
