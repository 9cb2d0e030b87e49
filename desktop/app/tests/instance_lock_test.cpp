// Two launchers on one data folder where the session bus cannot tell them apart (a stale address left
// from an earlier login): the second start finds the first's lock, says so and ends; a killed launcher's
// lock never blocks the next start.

#include <gtest/gtest.h>
#include <signal.h>

#include "tarvel/testing/process.hpp"
#include "tarvel/testing/temp_dir.hpp"

namespace tarvel::app {
namespace {

class InstanceLockTest : public ::testing::Test {
 protected:
  testing::ProcessRequest launcher(const std::filesystem::path& data_home) const {
    return testing::ProcessRequest{
        .program = TARVEL_INSTANCE_HARNESS,
        .env = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home_ / "stale-bus").string()},
                {"HOME", home_.path().string()},
                {"XDG_DATA_HOME", data_home.string()},
                {"ASAN_OPTIONS", "detect_leaks=0"}},
    };
  }
  std::expected<testing::ChildProcess, std::string> start(const std::filesystem::path& data_home) const {
    return testing::ChildProcess::start(launcher(data_home));
  }

  testing::TempDir home_;
};

TEST_F(InstanceLockTest, WithNoUsableBusASecondLauncherOnTheSameDataEndsAndAKilledOneBlocksNothing) {
  const auto data = home_ / "data";
  auto first = start(data);
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_EQ(first->read_line(), "running");

  auto second = testing::run_process(launcher(data));
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_TRUE(second->exited_ok()) << second->err;
  EXPECT_EQ(second->out, "");
  EXPECT_EQ(second->err, "Tarvel Launcher is already running.\n");

  // Another data folder is another launcher's own.
  auto elsewhere = start(home_ / "other-data");
  ASSERT_TRUE(elsewhere.has_value()) << elsewhere.error();
  EXPECT_EQ(elsewhere->read_line(), "running");

  first->kill(SIGKILL);
  auto after = start(data);
  ASSERT_TRUE(after.has_value()) << after.error();
  EXPECT_EQ(after->read_line(), "running");
}

}  // namespace
}  // namespace tarvel::app
