// Two launchers on one data folder where the session bus cannot tell them apart (a stale address left
// from an earlier login): the second start finds the first's lock, says so and ends; a killed launcher's
// lock never blocks the next start. Whatever stands at the lock's name, one launcher runs on the data
// folder, or the start says plainly that it can't lock it and fails.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "tarvel/testing/process.hpp"
#include "tarvel/testing/temp_dir.hpp"

namespace tarvel::app {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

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
  // A second launcher on `data_home`, where one runs already: it says so and ends without an error.
  void expect_refused(const std::filesystem::path& data_home) const {
    auto second = testing::run_process(launcher(data_home));
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_TRUE(second->exited_ok()) << second->err;
    EXPECT_EQ(second->out, "");
    EXPECT_EQ(second->err, "Tarvel Launcher is already running.\n");
  }

  testing::TempDir home_;
};

TEST_F(InstanceLockTest, WithNoUsableBusASecondLauncherOnTheSameDataEndsAndAKilledOneBlocksNothing) {
  const auto data = home_ / "data";
  auto first = start(data);
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_EQ(first->read_line(), "running");

  ASSERT_NO_FATAL_FAILURE(expect_refused(data));

  // Another data folder is another launcher's own.
  auto elsewhere = start(home_ / "other-data");
  ASSERT_TRUE(elsewhere.has_value()) << elsewhere.error();
  EXPECT_EQ(elsewhere->read_line(), "running");

  first->kill(SIGKILL);
  auto after = start(data);
  ASSERT_TRUE(after.has_value()) << after.error();
  EXPECT_EQ(after->read_line(), "running");
}

// A folder, a link to another file and a dangling link at the lock's name: the first start locks what
// it finds there (a link is replaced, never written through), the second is refused.
TEST_F(InstanceLockTest, WhateverStandsAtTheLocksNameASecondLauncherEnds) {
  enum class Planted : std::uint8_t { folder, link_to_file, dangling_link };
  for (const auto planted : {Planted::folder, Planted::link_to_file, Planted::dangling_link}) {
    SCOPED_TRACE(static_cast<int>(planted));
    const auto data = home_ / ("data-" + std::to_string(static_cast<int>(planted)));
    const auto lock = data / "com.tarvel.launcher" / "launcher.lock";
    const auto target = home_ / ("target-" + std::to_string(static_cast<int>(planted)));
    fs::create_directories(lock.parent_path());
    if (planted == Planted::folder) {
      fs::create_directory(lock);
      std::ofstream(lock / "kept") << "mine";
    } else {
      if (planted == Planted::link_to_file) std::ofstream(target) << "someone else's";
      fs::create_symlink(target, lock);
    }

    auto first = start(data);
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_EQ(first->read_line(), "running");
    ASSERT_NO_FATAL_FAILURE(expect_refused(data));

    switch (planted) {
      case Planted::folder:
        EXPECT_EQ(read_file(lock / "kept"), "mine");
        break;
      case Planted::link_to_file:
        EXPECT_EQ(read_file(target), "someone else's");
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock)));
        break;
      case Planted::dangling_link:
        EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock)));
        break;
    }
  }
}

// Where nothing can be locked (a socket at the lock's name, a file where the data folder should be), the
// start says so and what to do, and fails instead of running unguarded.
TEST_F(InstanceLockTest, AStartThatCannotLockItsDataFolderSaysSoAndFails) {
  const auto socket_data = home_ / "socket-data";
  const auto socket_path = socket_data / "com.tarvel.launcher" / "launcher.lock";
  fs::create_directories(socket_path.parent_path());
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.native().size(), sizeof(address.sun_path));
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.native().size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0)
      << std::strerror(errno);

  const auto file_data = home_ / "file-data";
  fs::create_directories(file_data);
  std::ofstream(file_data / "com.tarvel.launcher") << "not a folder";

  for (const auto& [data, lock] :
       {std::pair{socket_data, socket_path},
        std::pair{file_data, file_data / "com.tarvel.launcher" / "launcher.lock"}}) {
    SCOPED_TRACE(data.string());
    auto refused = testing::run_process(launcher(data));
    ASSERT_TRUE(refused.has_value()) << refused.error();
    EXPECT_EQ(refused->exit_code, 1) << refused->err;
    EXPECT_EQ(refused->out, "");
    EXPECT_EQ(refused->err.rfind("Tarvel Launcher can't start: it can't lock its data folder", 0), 0u)
        << refused->err;
    std::string named = "\n";
    named.append(lock.string()).append(": ");
    EXPECT_NE(refused->err.find(named), std::string::npos) << refused->err;
  }
  ::close(sock);
}

}  // namespace
}  // namespace tarvel::app
