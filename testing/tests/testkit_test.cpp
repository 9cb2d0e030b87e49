// The test kit's clock, folders and process runner: small, but every other test leans on them.
#include <gtest/gtest.h>

#include <filesystem>

#include "tarvel/testing/fake_clock.hpp"
#include "tarvel/testing/process.hpp"
#include "tarvel/testing/strace_log.hpp"
#include "tarvel/testing/temp_dir.hpp"

namespace tarvel::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// FakeClock carries three readings that move apart: wall time, monotonic time and time since boot.
// The steps below build on each other, so each expected number depends on the calls before it.
TEST(FakeClock, MovesOnlyWhenTold) {
  FakeClock clock;
  EXPECT_EQ(clock.now_ms(), FakeClock::kDefaultStartMs);
  EXPECT_EQ(clock.monotonic(), milliseconds(0));

  clock.advance(milliseconds(1500));
  EXPECT_EQ(clock.now_ms(), FakeClock::kDefaultStartMs + 1500);
  // Seconds are cut from the full millisecond value. 1500 ms adds exactly one second only while
  // the default start lies less than 500 ms past a full second.
  EXPECT_EQ(clock.now_secs(), FakeClock::kDefaultStartMs / 1000 + 1);
  EXPECT_EQ(clock.monotonic(), milliseconds(1500));

  // The user sets the wall clock back: monotonic time is not affected.
  clock.set_now_ms(1000);
  // A negative step moves the wall alone: 1000 - 2000 gives -1000, while the monotonic reading
  // keeps its 1500 ms.
  clock.advance(milliseconds(-2000));
  EXPECT_EQ(clock.now_ms(), -1000);
  EXPECT_EQ(clock.monotonic(), milliseconds(1500));
  // Setting the monotonic time leaves the time since boot at 1500 ms, so neither can be derived
  // from the other.
  clock.set_monotonic(milliseconds(7));
  EXPECT_EQ(clock.monotonic(), milliseconds(7));
  EXPECT_EQ(clock.since_boot(), milliseconds(1500));

  // The computer sleeps: the wall and the time since boot go on, the monotonic time stands.
  clock.sleep(milliseconds(100));
  EXPECT_EQ(clock.now_ms(), -900);
  EXPECT_EQ(clock.since_boot(), milliseconds(1600));
  EXPECT_EQ(clock.monotonic(), milliseconds(7));

  const FakeClock copy = clock;
  clock.advance(milliseconds(1));
  EXPECT_EQ(copy.now_ms(), -900) << "a plain value: copies do not follow";
}

TEST(FakeClock, SecondsRoundDownAlsoBefore1970) {
  // Plain integer division rounds towards zero and would turn -1 ms into second 0. Rounding down
  // gives -1, and -1001 gives -2, while -1000 is exact and stays -1.
  const std::pair<std::int64_t, std::int64_t> cases[] = {{0, 0},   {999, 0},    {1000, 1},
                                                         {-1, -1}, {-1000, -1}, {-1001, -2}};
  for (const auto& [ms, secs] : cases) EXPECT_EQ(FakeClock(ms).now_secs(), secs) << ms;
  EXPECT_EQ(FakeClock(1234).wall().time_since_epoch(), milliseconds(1234));
}

TEST(TempDir, WritesReadsAndRemovesEverything) {
  fs::path kept;
  {
    // The inner scope ends the fixture's life before the check that its folder is gone; the path
    // is kept outside to outlive it.
    TempDir dir;
    kept = dir.path();
    ASSERT_TRUE(fs::is_directory(kept));
    EXPECT_TRUE(kept.filename().string().starts_with("tarvel-test-"));

    // The explicit length keeps the zero byte, where a plain literal would end after "x". The
    // write also has to create the parents a and a/b.
    const fs::path file = dir.write("a/b/c.txt", std::string("x\0y", 3));
    EXPECT_EQ(file, dir / "a/b/c.txt");
    EXPECT_EQ(dir.read("a/b/c.txt"), std::string("x\0y", 3));
    dir.write("a/b/c.txt", "new");
    EXPECT_EQ(read_file(file), "new");
    EXPECT_EQ(dir.read("missing"), std::nullopt);
    EXPECT_EQ(dir.read("a"), std::nullopt) << "a folder is not a file";
    EXPECT_TRUE(dir.exists("a/b"));

    // A locked folder must not keep the fixture from cleaning up.
    dir.write("locked/inner/f", "1");
    // The order matters: the search permission left on the outer folder still lets the next line
    // change the inner one. Without write permission here, an ordinary user cannot remove inner
    // until the rights are restored.
    fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    fs::permissions(dir / "locked/inner", fs::perms::none);
  }
  EXPECT_FALSE(fs::exists(kept));
  TempDir one;
  TempDir two;
  EXPECT_NE(one.path(), two.path());
}

TEST(RunProcess, CapturesOutputErrorAndExitCode) {
  const auto result = run_process({.program = "sh", .args = {"-c", "echo out; echo err >&2; exit 3"}});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->out, "out\n");
  EXPECT_EQ(result->err, "err\n");
  EXPECT_EQ(result->exit_code, 3);
  EXPECT_FALSE(result->timed_out);
  EXPECT_FALSE(result->exited_ok());
}

TEST(RunProcess, FeedsStdinSetsEnvironmentAndFolder) {
  TempDir dir;
  ::setenv("TARVEL_KIT_INHERITED", "yes", 1);
  ::setenv("TARVEL_KIT_DROPPED", "yes", 1);
  const std::string big(200 * 1024, 'z');  // larger than a pipe buffer
  // wc prints its count only at end of input, so 204800 shows that all bytes arrived and that
  // stdin was closed. The form ${NAME-unset} prints "unset" only for a missing variable; one set
  // to empty would print nothing.
  const auto result = run_process({.program = "sh",
                                   .args = {"-c",
                                            "wc -c; echo \"$TARVEL_KIT_ADDED|$TARVEL_KIT_INHERITED|"
                                            "${TARVEL_KIT_DROPPED-unset}\"; pwd"},
                                   .stdin_text = big,
                                   .env = {{"TARVEL_KIT_ADDED", "a b"}},
                                   .unset_env = {"TARVEL_KIT_DROPPED"},
                                   .cwd = dir.path()});
  ::unsetenv("TARVEL_KIT_INHERITED");
  ::unsetenv("TARVEL_KIT_DROPPED");
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->exited_ok());
  EXPECT_EQ(result->out,
            std::to_string(big.size()) + "\na b|yes|unset\n" + fs::canonical(dir.path()).string() + "\n");
}

TEST(RunProcess, NoStdinReadsAsEmpty) {
  // cat ends only when its input does, so an stdin left open would hang here.
  const auto result = run_process({.program = "cat"});
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->exited_ok());
  EXPECT_EQ(result->out, "");
}

TEST(RunProcess, KillsTheWholeGroupAtTheTimeOut) {
  // The child's own child keeps the output pipe open; both must go.
  for (const char* script : {"sleep 30", "sleep 30 & echo started; wait", "exec >&- 2>&-; sleep 30"}) {
    SCOPED_TRACE(script);
    // The third script closes both output pipes while still running, so end of output must not be
    // taken for the end of the process. The time limit has to hold there too.
    const auto result = run_process({.program = "sh", .args = {"-c", script}, .timeout = milliseconds(200)});
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->timed_out);
    EXPECT_EQ(result->signal, SIGKILL);
    // A process ended by a signal has no exit code, and -1 marks that. The time-out itself is a
    // normal result, not an error.
    EXPECT_EQ(result->exit_code, -1);
  }
}

TEST(RunProcess, ReportsAProgramThatCannotStart) {
  const auto result = run_process({.program = "/nonexistent/tarvel-no-such-program"});
  // A failed start comes back as an error naming the program, unlike a shell, which would report
  // exit code 127.
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("/nonexistent/tarvel-no-such-program"), std::string::npos);
}

TEST(StraceLog, ReadsCallsJoinedFailedAndOnDeletedFolders) {
  namespace strace = testing::strace;
  // Process 7's fsync is split around process 8's mkdir. The halves are joined by process number
  // and listed where the call resumes, so mkdir comes first. The plain text and the resumed rename
  // with no beginning yield nothing, leaving three calls from six lines.
  const auto calls = strace::read_calls(
      "7 openat(AT_FDCWD</w>, \"/t/a, b\\\"c\", O_WRONLY|O_CREAT, 0600) = 3</t/a, b\"c>\n"
      "7 fsync(4</t/s (deleted)> <unfinished ...>\n"
      "8 mkdir(\"/t/s/d\", 0755) = -1 EEXIST (File exists)\n"
      "7 <... fsync resumed>) = 0\n"
      "not a call\n"
      "9 <... rename resumed>) = 0\n");
  ASSERT_EQ(calls.size(), 3U);
  EXPECT_EQ(calls[0].name, "openat");
  // The comma inside the quoted path does not split the argument. Arguments stay raw, with their
  // quotes and escapes.
  EXPECT_EQ(calls[0].args,
            (std::vector<std::string>{"AT_FDCWD</w>", "\"/t/a, b\\\"c\"", "O_WRONLY|O_CREAT", "0600"}));
  // at() removes the quotes and escapes, and an absolute path wins over the folder /w. A relative
  // one is joined to it and tidied: /w/x/../y becomes /w/y.
  EXPECT_EQ(strace::at(strace::fd_path(calls[0].args[0]), calls[0].args[1]), "/t/a, b\"c");
  EXPECT_EQ(strace::at(std::filesystem::path("/w"), "\"x/../y\""), "/w/y");
  EXPECT_TRUE(calls[0].ok);
  EXPECT_EQ(calls[1].name, "mkdir");
  EXPECT_FALSE(calls[1].ok);
  EXPECT_EQ(calls[2].name, "fsync");
  EXPECT_TRUE(calls[2].ok);
  EXPECT_EQ(calls[2].args, std::vector<std::string>{"4</t/s (deleted)>"});
  EXPECT_EQ(strace::fd_path(calls[2].args[0]), "/t/s (deleted)");
  // fd_path keeps the "(deleted)" mark as part of the text, whereas live_fd_path gives no path for
  // such a descriptor.
  EXPECT_EQ(strace::live_fd_path(calls[2].args[0]), std::nullopt);
  EXPECT_EQ(strace::fd_path("0600"), std::nullopt);
  EXPECT_TRUE(strace::below("/t/s/d", "/t/s"));
  EXPECT_TRUE(strace::below("/t/s", "/t/s"));
  // Whole path components are compared: /t/sx begins with the characters /t/s but is a different
  // folder.
  EXPECT_FALSE(strace::below("/t/sx/d", "/t/s"));
}

}  // namespace
}  // namespace tarvel::testing
