/*
 * Pins how the lock passes from its holder to the next in line: a callback runs at once if the
 * lock is free, else it waits its turn and is handed to its resume function, while a blocked
 * thread simply wakes with the guard.
 */
#include "tarvel/saves/sync_lock.hpp"

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tarvel::saves {
namespace {

TEST(SyncLockTest, WaitersAreQueuedTasksServedInOrderThroughTheirResume) {
  SyncLock lock;
  std::vector<std::string> log;
  std::vector<std::function<void()>> posted;
  // Collects the tasks without running them, so the test decides when a waiter goes on.
  const SyncLock::Resume post = [&](std::function<void()> task) { posted.push_back(std::move(task)); };

  SyncLock::Guard first;
  lock.async_lock([&](SyncLock::Guard g) {
    log.push_back("first");
    // Moved out of the callback, the guard keeps the lock held after it returns.
    first = std::move(g);
  });
  ASSERT_EQ(log, std::vector<std::string>{"first"});  // free: ran at once
  EXPECT_FALSE(lock.try_lock());

  SyncLock::Guard second;
  lock.async_lock(
      [&](SyncLock::Guard g) {
        log.push_back("second");
        second = std::move(g);
      },
      post);
  lock.async_lock([&](SyncLock::Guard) { log.push_back("third"); }, post);
  EXPECT_EQ(log.size(), 1U);  // queued, no thread waits

  first.release();
  ASSERT_EQ(posted.size(), 1U);  // handed on, still held meanwhile
  EXPECT_FALSE(lock.try_lock());
  posted[0]();
  EXPECT_EQ(log.back(), "second");
  second = SyncLock::Guard();
  ASSERT_EQ(posted.size(), 2U);
  posted[1]();  // third's guard goes out of scope: the lock is free again
  EXPECT_EQ(log, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_TRUE(lock.try_lock());
}

TEST(SyncLockTest, ABlockingWaiterGetsTheLockWhenReleased) {
  SyncLock lock;
  auto held = lock.try_lock();
  ASSERT_TRUE(held);
  std::jthread waiter([&] {
    SyncLock::Guard g = lock.lock();
    EXPECT_TRUE(g.holds());
  });
  // The waiter may reach lock() before or after this; either way it must get the lock.
  held->release();
  waiter.join();
  EXPECT_TRUE(lock.try_lock());
}

}  // namespace
}  // namespace tarvel::saves
