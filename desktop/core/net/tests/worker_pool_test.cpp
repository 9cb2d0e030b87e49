/*
 * Checks the pool from the outside: results come back through futures, the work stays on at most
 * two threads other than the caller's, and a join waits for posted tasks.
 */
#include "tarvel/net/worker_pool.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace tarvel::net {
namespace {

TEST(WorkerPool, RunsEveryTaskOnABoundedSetOfThreadsOffTheCaller) {
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::vector<std::future<int>> results;
  {
    WorkerPool pool(2);
    for (int i = 0; i < 50; ++i) {
      results.push_back(pool.submit([i, &mutex, &threads] {
        std::lock_guard lock(mutex);
        threads.insert(std::this_thread::get_id());
        return i * i;
      }));
    }
    for (int i = 0; i < 50; ++i) EXPECT_EQ(results[static_cast<std::size_t>(i)].get(), i * i);
  }
  // Every future has been waited for, so all inserts precede this unlocked read. One worker may
  // take every task, hence an upper bound.
  EXPECT_LE(threads.size(), 2u);
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}

TEST(WorkerPool, JoinRunsWhatWasPostedFirst) {
  int done = 0;
  WorkerPool pool(1);
  for (int i = 0; i < 10; ++i) pool.post([&done] { ++done; });
  pool.join();
  EXPECT_EQ(done, 10);
}

}  // namespace
}  // namespace tarvel::net
