#include "tarvel/app/once_cell.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace tarvel::app {
namespace {

using Fill = std::expected<int, std::string>;

TEST(OnceCellTest, FailedFillLeavesTheCellEmptySoTheNextUseTriesAgain) {
  OnceCell<int> cell;
  int runs = 0;
  const auto failed = cell.get_or_try_fill([&]() -> Fill {
    ++runs;
    return std::unexpected(std::string("device-id"));
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "device-id");
  EXPECT_FALSE(cell.get().has_value());

  const auto filled = cell.get_or_try_fill([&]() -> Fill { return ++runs * 10; });
  EXPECT_EQ(filled.value(), 20);
  EXPECT_EQ(cell.get(), 20);
  // Filled cells stay filled: the fill does not run again.
  EXPECT_EQ(cell.get_or_try_fill([&]() -> Fill { return ++runs; }).value(), 20);
  EXPECT_EQ(runs, 2);
}

// A fill that holds the cell busy on another thread until released, then ends with `result`.
class BlockedFill {
 public:
  BlockedFill(OnceCell<int>& cell, Fill result)
      : thread_([this, &cell, result] {
          (void)cell.get_or_try_fill([&]() -> Fill {
            entered_.set_value();
            release_.get_future().wait();
            return result;
          });
        }) {
    entered_.get_future().wait();
  }
  void release() { release_.set_value(); }

 private:
  std::promise<void> entered_;
  std::promise<void> release_;
  std::jthread thread_;  // last: the promises exist before it starts
};

TEST(OnceCellTest, ConcurrentFirstUsersShareTheOneFillInProgress) {
  OnceCell<int> cell;
  BlockedFill first(cell, 7);
  bool second_ran = false;
  auto second = std::async(std::launch::async, [&] {
    return cell.get_or_try_fill([&]() -> Fill {
      second_ran = true;
      return 8;
    });
  });
  first.release();
  EXPECT_EQ(second.get().value(), 7);
  EXPECT_FALSE(second_ran);
}

TEST(OnceCellTest, AWaiterRunsTheFillItselfWhenTheFillInProgressFails) {
  OnceCell<int> cell;
  BlockedFill first(cell, std::unexpected(std::string("network")));
  auto second =
      std::async(std::launch::async, [&] { return cell.get_or_try_fill([]() -> Fill { return 9; }); });
  first.release();
  EXPECT_EQ(second.get().value(), 9);
  EXPECT_EQ(cell.get(), 9);
}

// What the exit hook waits on: the fill in progress, never a fill of its own.
TEST(OnceCellTest, SettledWaitsForTheFillInProgressAndFillsNothing) {
  OnceCell<int> cell;
  EXPECT_FALSE(cell.settled().has_value());
  BlockedFill first(cell, 7);
  auto settled = std::async(std::launch::async, [&] { return cell.settled(); });
  EXPECT_EQ(settled.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  first.release();
  EXPECT_EQ(settled.get(), 7);
}

}  // namespace
}  // namespace tarvel::app
