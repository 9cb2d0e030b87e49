#include "tarvel/app/once_cell.hpp"

#include <gtest/gtest.h>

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

TEST(OnceCellTest, ConcurrentFirstUsersShareTheOneFillInProgress) {
  OnceCell<int> cell;
  std::promise<void> entered;
  std::promise<void> release;
  std::jthread first([&] {
    (void)cell.get_or_try_fill([&]() -> Fill {
      entered.set_value();
      release.get_future().wait();
      return 7;
    });
  });
  entered.get_future().wait();
  bool second_ran = false;
  auto second = std::async(std::launch::async, [&] {
    return cell.get_or_try_fill([&]() -> Fill {
      second_ran = true;
      return 8;
    });
  });
  release.set_value();
  EXPECT_EQ(second.get().value(), 7);
  EXPECT_FALSE(second_ran);
}

TEST(OnceCellTest, AWaiterRunsTheFillItselfWhenTheFillInProgressFails) {
  OnceCell<int> cell;
  std::promise<void> entered;
  std::promise<void> release;
  std::jthread first([&] {
    (void)cell.get_or_try_fill([&]() -> Fill {
      entered.set_value();
      release.get_future().wait();
      return std::unexpected(std::string("network"));
    });
  });
  entered.get_future().wait();
  auto second =
      std::async(std::launch::async, [&] { return cell.get_or_try_fill([]() -> Fill { return 9; }); });
  release.set_value();
  EXPECT_EQ(second.get().value(), 9);
  EXPECT_EQ(cell.get(), 9);
}

}  // namespace
}  // namespace tarvel::app
