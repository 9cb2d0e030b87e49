// Two launchers on one data folder where the session bus cannot tell them apart (a stale address left
// from an earlier login): the second start finds the first's lock, says so and ends; a killed launcher's
// lock never blocks the next start. Whatever stands at the lock's name, one launcher runs on the data
// folder, or the start says plainly that it can't lock it and fails. On a disk without locks (the fault
// hook preloaded) the session bus alone keeps one launcher, and without it the start is refused in a
// window on its own Xvfb.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>

#include "tarvel/testing/process.hpp"
#include "tarvel/testing/temp_dir.hpp"
#include "x_windows.hpp"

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
        // Without a display a refusal is said on standard error only.
        .unset_env = {"DISPLAY", "WAYLAND_DISPLAY"},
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

// Where nothing can be locked (a socket at the lock's name) the start says so and what to do, and fails
// instead of running unguarded; where the data folder can't be made (a file in its way) it says that, and
// names the variable the folder came from.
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

  struct Case {
    fs::path data;
    std::string said;
    fs::path named;
  };
  for (const auto& [data, said, named_path] :
       {Case{socket_data, "Tarvel Launcher can't start: it can't lock its data folder", socket_path},
        Case{file_data, "Tarvel Launcher can't start: it can't make its data folder in XDG_DATA_HOME.",
             file_data / "com.tarvel.launcher"}}) {
    SCOPED_TRACE(data.string());
    auto refused = testing::run_process(launcher(data));
    ASSERT_TRUE(refused.has_value()) << refused.error();
    EXPECT_EQ(refused->exit_code, 1) << refused->err;
    EXPECT_EQ(refused->out, "");
    EXPECT_EQ(refused->err.rfind(said, 0), 0u) << refused->err;
    std::string named = "\n";
    named.append(named_path.string()).append(": ");
    EXPECT_NE(refused->err.find(named), std::string::npos) << refused->err;
  }
  ::close(sock);
}

// A disk without locks: every flock of the launcher fails with `error`; a display, when given.
testing::ProcessRequest without_locks(testing::ProcessRequest request, int error,
                                      const std::string& display) {
  request.env["LD_PRELOAD"] = TARVEL_DISK_FAULTS;
  request.env["TARVEL_FLOCK_ERRNO"] = std::to_string(error);
  request.env["ASAN_OPTIONS"] = "detect_leaks=0:verify_asan_link_order=0";
  request.env["NO_AT_BRIDGE"] = "1";
  if (!display.empty()) {
    request.env["DISPLAY"] = display;
    std::erase(request.unset_env, "DISPLAY");
  }
  return request;
}

// A private X display and session bus, each a process of the test's own.
struct Desktop {
  std::optional<testing::ChildProcess> xvfb;
  std::optional<testing::ChildProcess> bus;
  std::string display;
  std::string bus_address;

  void start() {
    // An X server resets when its last client leaves, and drops a connection made meanwhile: the test's
    // own, made as one launcher's window goes and the next launcher starts, would find no display.
    auto x = testing::ChildProcess::start(
        {.program = "Xvfb",
         .args = {"-displayfd", "1", "-noreset", "-nolisten", "tcp", "-screen", "0", "800x600x24"}});
    ASSERT_TRUE(x.has_value()) << x.error();
    xvfb.emplace(std::move(*x));
    const auto number = xvfb->read_line();
    ASSERT_TRUE(number.has_value()) << "Xvfb gave no display";
    display = ":" + *number;
    auto b = testing::ChildProcess::start(
        {.program = "dbus-daemon", .args = {"--session", "--nofork", "--print-address=1"}});
    ASSERT_TRUE(b.has_value()) << b.error();
    bus.emplace(std::move(*b));
    const auto address = bus->read_line();
    ASSERT_TRUE(address.has_value()) << "dbus-daemon gave no address";
    bus_address = *address;
  }
};

const struct {
  int error;
  const char* name;
} kNoLockErrors[] = {{ENOLCK, "ENOLCK"}, {EOPNOTSUPP, "EOPNOTSUPP"}, {ENOSYS, "ENOSYS"}};

// Where the disk takes no locks, the session bus keeps one launcher per session: the first runs and
// logs that its data folder can't be locked, a second start hands over to it.
TEST_F(InstanceLockTest, OnADiskWithoutLocksTheSessionBusKeepsOneLauncher) {
  Desktop desktop;
  ASSERT_NO_FATAL_FAILURE(desktop.start());
  for (const auto& [error, name] : kNoLockErrors) {
    SCOPED_TRACE(name);
    const auto data = home_ / (std::string("bus-data-") + name);
    auto request = without_locks(launcher(data), error, desktop.display);
    request.env["DBUS_SESSION_BUS_ADDRESS"] = desktop.bus_address;
    // The first launcher's log, kept in a file as it runs on.
    const auto log = home_ / (std::string("log-") + name);
    auto logged = request;
    logged.program = "/bin/sh";
    logged.args = {"-c", R"(exec "$0" 2>"$1")", TARVEL_INSTANCE_HARNESS, log.string()};
    auto first = testing::ChildProcess::start(logged);
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_EQ(first->read_line(), "running") << read_file(log);
    const auto said = read_file(log);
    EXPECT_NE(said.find("the data folder can't be locked"), std::string::npos) << said;
    EXPECT_NE(
        said.find((data / "com.tarvel.launcher" / "launcher.lock").string() + ": " + std::strerror(error)),
        std::string::npos)
        << said;

    auto second = testing::run_process(request);
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_TRUE(second->exited_ok()) << second->err;
    EXPECT_EQ(second->err, "");
    first->kill(SIGKILL);
  }
}

// Without a bus nothing keeps a second launcher off the folder: the start is refused, in a window the
// user sees and on standard error, in words that name the disk's missing locks and what to do.
TEST_F(InstanceLockTest, OnADiskWithoutLocksAndNoBusTheStartIsRefusedInAWindow) {
  Desktop desktop;
  ASSERT_NO_FATAL_FAILURE(desktop.start());
  for (const auto& [error, name] : kNoLockErrors) {
    SCOPED_TRACE(name);
    const auto data = home_ / (std::string("lone-data-") + name);
    auto refused =
        std::async(std::launch::async, [request = without_locks(launcher(data), error, desktop.display)] {
          return testing::run_process(request);
        });
    std::string why;
    EXPECT_TRUE(
        test::close_window_when_shown(desktop.display, "Tarvel Launcher", std::chrono::seconds(30), why))
        << why;
    const auto ended = refused.get();
    ASSERT_TRUE(ended.has_value()) << ended.error();
    EXPECT_EQ(ended->exit_code, 1) << ended->err;
    EXPECT_EQ(ended->out, "");
    EXPECT_EQ(ended->err.rfind("Tarvel Launcher can't start: the disk that holds its data folder doesn't "
                               "support file locks, and without a desktop session bus",
                               0),
              0U)
        << ended->err;
    EXPECT_NE(ended->err.find("keep its data on a local disk"), std::string::npos) << ended->err;
    EXPECT_NE(ended->err.find((data / "com.tarvel.launcher" / "launcher.lock").string() + ": " +
                              std::strerror(error)),
              std::string::npos)
        << ended->err;
  }
}

}  // namespace
}  // namespace tarvel::app
