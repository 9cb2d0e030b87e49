// The game-folder lock where the user can't write the library folder, and on file systems whose
// locking fails. Each case runs in a child process: one that has given up root, or one whose flock(2)
// the kernel answers with a chosen error (a seccomp filter), as such a file system would.

#include "tarvel/install/game_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>

#include "swap_fixture.hpp"
#include "tarvel/install/swap.hpp"
#include "tarvel/testing/temp_dir.hpp"

namespace tarvel::install {
namespace {

namespace fs = std::filesystem;

// The exit code of `body` run in a child process, -1 when it didn't exit.
int in_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// From here on every flock(2) of this process fails with `error`.
bool flock_fails_with(int error) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_flock, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(error)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// A shared library: the folder belongs to someone else and is not writable by the user, who owns only
// the game folder; a killed launcher of an earlier version left its lock file there, read-only to others.
TEST(GameLock, TakenWithoutWriteAccessToTheLibraryOrItsLeftovers) {
  const testing::TempDir dir;
  const auto library = dir.make_dir("lib");
  const auto game = dir.make_dir("lib/demo");
  const auto leftover = dir.write("lib/.demo.tarvel-lock", "");
  ASSERT_EQ(::chmod(leftover.c_str(), 0444), 0);
  const bool root = ::geteuid() == 0;
  constexpr uid_t kUser = 65534;
  if (root) {
    // The user reaches the library but can't write it; only the game folder is theirs.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chown(game.c_str(), kUser, kUser), 0);
  } else {
    ASSERT_EQ(::chmod(library.c_str(), 0555), 0);
  }
  const int code = in_child([&] {
    if (root && (::setgid(kUser) != 0 || ::setuid(kUser) != 0)) return 2;
    const auto lock = lock_game_folder(game, false);
    if (!lock) return 3;
    // A second process finds it busy.
    const int other = in_child([&] {
      const auto busy = try_lock_game_folder(game, false);
      return busy && !*busy ? 0 : 1;
    });
    return lock->held() && other == 0 ? 0 : 4;
  });
  ::chmod(library.c_str(), 0755);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(testing::read_file(leftover), "");
}

// Where the file system can't lock, jobs go on unlocked and say so once; any other failure to lock is an
// error, and a recovery never goes on without the lock.
TEST(GameLock, AFileSystemThatCannotLockGoesOnUnlockedAndAnyOtherFailureStops) {
  struct Case {
    int error;
    bool goes_on;
  };
  for (const Case c : {Case{ENOLCK, true}, Case{EOPNOTSUPP, true}, Case{EIO, false}, Case{EACCES, false}}) {
    SCOPED_TRACE(c.error);
    const testing::TempDir dir;
    const auto game = dir / "lib" / "demo";
    // A swap that stopped after its first step, for a recovery to settle.
    const test::Tree old_tree = {{"a", {"old", false}}};
    const test::Tree new_tree = {{"a", {"new", false}}};
    const auto prepared = test::prepare_swap(game, old_tree, new_tree);
    ASSERT_FALSE(swap::commit_swap(game, prepared.journal, 2));
    const auto said = dir / "stderr";

    const int code = in_child([&] {
      const int out = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out < 0 || ::dup2(out, STDERR_FILENO) < 0 || !flock_fails_with(c.error)) return 2;
      {
        const auto first = lock_game_folder(game, false);
        const auto second = lock_game_folder(game, true);
        const std::string refused = "io: couldn't lock the game folder " + game.string() + ": " +
                                    std::error_code(c.error, std::system_category()).message();
        if (c.goes_on && !(first && !first->held() && second && !second->held())) return 3;
        if (!c.goes_on && (first || first.error().display() != refused)) return 4;
      }
      const std::vector<fs::path> libraries = {dir / "lib"};
      recover_library(libraries);
      return 0;
    });
    ASSERT_EQ(code, 0);
    const auto text = testing::read_file(said).value_or("");
    if (c.goes_on) {
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
      EXPECT_NE(text.find(game.string()), std::string::npos) << text;
      EXPECT_EQ(test::read_tree(game), old_tree);
      EXPECT_FALSE(fs::exists(swap::journal_path(game)));
    } else {
      EXPECT_EQ(text, "");
      EXPECT_TRUE(fs::exists(swap::journal_path(game)));
    }
  }
}

}  // namespace
}  // namespace tarvel::install
