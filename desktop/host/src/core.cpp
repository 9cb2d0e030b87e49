#include "core.hpp"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <thread>

namespace tarvel::host::detail {

// Bounded: long commands queue behind each other instead of starting threads without limit. Each lane
// (the task pool, the network lane) is one of these.
struct Pool {
  explicit Pool(std::size_t threads) : pool(threads), in_order(asio::make_strand(pool)) {}
  asio::thread_pool pool;
  // Work posted here runs on the pool's threads, one piece at a time, in the order it was posted.
  asio::strand<asio::thread_pool::executor_type> in_order;
};

void PoolDeleter::operator()(Pool* pool) const {
  delete pool;
}

namespace {
std::size_t pool_threads() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8);
}
}  // namespace

bool Core::put_state(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(state_mu_);
  return states_.try_emplace(type, std::move(value)).second;
}

std::shared_ptr<void> Core::get_state(std::type_index type) {
  std::lock_guard lock(state_mu_);
  const auto it = states_.find(type);
  return it == states_.end() ? nullptr : it->second;
}

void Core::clear_state() {
  // Destroyed outside the lock: a value's destructor may look up other state.
  std::unordered_map<std::type_index, std::shared_ptr<void>> dropped;
  {
    std::lock_guard lock(state_mu_);
    dropped.swap(states_);
  }
}

Result<void> Core::spawn(std::function<void()> fn) {
  return post_to(pool_, std::move(fn));
}

Result<void> Core::spawn_network(std::function<void()> fn) {
  return post_to(network_, std::move(fn));
}

Result<void> Core::spawn_ordered(std::function<void()> fn) {
  return post_to(pool_, std::move(fn), true);
}

Result<void> Core::post_to(std::unique_ptr<Pool, PoolDeleter>& lane, std::function<void()> fn,
                           bool in_order) {
  std::lock_guard lock(pool_mu_);
  if (pool_closed_) return std::unexpected(Error{ErrorKind::not_running, "task pool stopped"});
  if (!lane) lane.reset(new Pool(pool_threads()));
  if (in_order) {
    asio::post(lane->in_order, std::move(fn));
  } else {
    asio::post(lane->pool, std::move(fn));
  }
  return {};
}

void Core::stop_pool() {
  std::unique_ptr<Pool, PoolDeleter> pool;
  std::unique_ptr<Pool, PoolDeleter> network;
  {
    std::lock_guard lock(pool_mu_);
    pool_closed_ = true;
    pool = std::move(pool_);
    network = std::move(network_);
  }
  // Joined outside the lock: running tasks may still try to spawn (and are refused).
  if (network) {
    network->pool.stop();
    network->pool.join();
  }
  if (pool) pool->pool.join();
  // The lanes go here, and with them the work the network lane never ran: it may hold handles to this
  // core, which would otherwise keep it alive.
}

}  // namespace tarvel::host::detail
