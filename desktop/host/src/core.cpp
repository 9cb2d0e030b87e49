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

std::size_t default_lane_threads() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8);
}

void Core::set_lane_threads(std::size_t threads) {
  std::lock_guard lock(pool_mu_);
  lane_threads_ = std::max<std::size_t>(threads, 2);
}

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
  return post_to(pool_, 0, std::move(fn));
}

Result<void> Core::spawn_network(std::function<void()> fn) {
  return post_to(network_, 0, std::move(fn));
}

Result<void> Core::spawn_transfer(std::function<void()> fn) {
  return post_to(transfer_, kTransferThreads, std::move(fn));
}

Result<void> Core::spawn_ordered(std::function<void()> fn) {
  return post_to(pool_, 0, std::move(fn), true);
}

// `threads` 0: the lane's size follows the machine (`lane_threads_`).
Result<void> Core::post_to(std::unique_ptr<Pool, PoolDeleter>& lane, std::size_t threads,
                           std::function<void()> fn, bool in_order) {
  std::lock_guard lock(pool_mu_);
  if (pool_closed_) return std::unexpected(Error{ErrorKind::not_running, "task pool stopped"});
  if (!lane) lane.reset(new Pool(threads == 0 ? lane_threads_ : threads));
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
  std::unique_ptr<Pool, PoolDeleter> transfer;
  {
    std::lock_guard lock(pool_mu_);
    pool_closed_ = true;
    pool = std::move(pool_);
    network = std::move(network_);
    transfer = std::move(transfer_);
  }
  // Joined outside the lock: running tasks may still try to spawn (and are refused).
  for (auto* lane : {transfer.get(), network.get()}) {
    if (lane == nullptr) continue;
    lane->pool.stop();
    lane->pool.join();
  }
  if (pool) pool->pool.join();
  // The lanes go here, and with them the work the network and transfer lanes never ran: it may hold handles
  // to this core, which would otherwise keep it alive.
}

}  // namespace tarvel::host::detail
