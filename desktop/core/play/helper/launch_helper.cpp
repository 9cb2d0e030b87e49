// tarvel-launch-helper: the waiting child of a launch, then the keeper of the game's processes. The
// launcher starts it without copying itself (posix_spawn) in the game's session, folder, environment and
// signal state, records the play, then lets it start the game.
//
//   tarvel-launch-helper <marker or ""> <stop wait ms> <program> <argv[0]> [args...]
//
// Descriptor 3 is the launcher's go socket: one byte starts the program; its end without a byte (the
// launcher dropped the launch or died) ends the helper with nothing run. Descriptor 4 is the status pipe:
// a failed exec writes its errno there; a successful one closes it. The marker, when named, is deleted
// just before the exec and put back when the exec fails, so a later start can tell a program that never
// ran from a game that did.
//
// The program runs as the helper's child, and the helper stays the reaper of everything it starts: a
// process of the game whose parent ends comes back to the helper, not to the system. So the helper lives
// exactly as long as the game's last process, and a launcher (this one or a later one) that watches the
// helper's pid and start time follows the whole game. It ends with the program's own status (128 + the
// signal for a signal). SIGTERM stops the game: every process of it gets SIGTERM, and whatever is left
// after the stop wait gets SIGKILL.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

extern char** environ;

namespace {

constexpr int kGo = 3;
constexpr int kStatus = 4;

// The kernel's own form of a signal action (the C library's hides the signals it keeps for itself).
struct KernelAction {
  void (*handler)(int) = SIG_DFL;
  unsigned long flags = 0;
  void (*restorer)() = nullptr;
  unsigned long mask = 0;
};

// posix_spawn leaves the C library's own signals ignored in the program it starts, and an ignored
// signal outlives the exec: every signal goes back to its default here, through the kernel directly.
void default_every_signal() {
  const KernelAction standard;
  for (int sig = 1; sig <= 64; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) {
      (void)::syscall(SYS_rt_sigaction, sig, &standard, nullptr, sizeof standard.mask);
    }
  }
}

void put_back(const char* marker) {
  if (*marker == '\0') return;
  const int fd = ::open(marker, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
}

// The marker goes back before the launcher can hear of the failure: a launcher that dies meanwhile
// leaves a start-up that sees a program that never ran, not a play of no length.
[[noreturn]] void fail_start(const char* marker, int error) {
  put_back(marker);
  while (::write(kStatus, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// The parent of process `pid` (its /proc name), or -1 when it is gone. The name holds at most 15 bytes
// and no field after it a ")", so the first block of the file always holds the parent.
pid_t parent_of(const char* pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%s/stat", pid);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[512];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return -1;
  text[n] = '\0';
  const char* name_end = std::strrchr(text, ')');
  char state = 0;
  int parent = -1;
  if (name_end == nullptr || std::sscanf(name_end + 1, " %c %d", &state, &parent) != 2) return -1;
  return parent;
}

// Every process below this one, from the parents the system lists now.
std::vector<std::pair<pid_t, pid_t>> game_processes() {
  std::vector<std::pair<pid_t, pid_t>> all;  // pid, parent
  if (DIR* proc = ::opendir("/proc")) {
    while (const dirent* entry = ::readdir(proc)) {
      if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
      if (const pid_t parent = parent_of(entry->d_name); parent > 0)
        all.emplace_back(static_cast<pid_t>(std::atoi(entry->d_name)), parent);
    }
    ::closedir(proc);
  }
  std::vector<std::pair<pid_t, pid_t>> below;
  std::vector<pid_t> parents{::getpid()};
  for (std::size_t i = 0; i < parents.size(); ++i) {
    for (const auto& [pid, parent] : all) {
      if (parent == parents[i]) {
        below.emplace_back(pid, parent);
        parents.push_back(pid);
      }
    }
  }
  return below;
}

// Signals every process of the game. Each is pinned first and signalled only while its parent is still
// the one it was found under, so a pid reused meanwhile by another program is left alone.
void signal_game(int sig) {
  for (const auto& [pid, parent] : game_processes()) {
    const int pinned = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pinned < 0) continue;
    char name[16];
    std::snprintf(name, sizeof name, "%d", pid);
    // Still under the parent it was found under, or come back to the helper since.
    if (const pid_t now_under = parent_of(name); now_under == parent || now_under == ::getpid())
      (void)::syscall(SYS_pidfd_send_signal, pinned, sig, nullptr, 0);
    ::close(pinned);
  }
}

timespec now() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

long ms_until(const timespec& when) {
  const timespec t = now();
  return (when.tv_sec - t.tv_sec) * 1000 + (when.tv_nsec - t.tv_nsec) / 1'000'000;
}

// Reaps every process of the game as it ends until none is left, then ends with the program's status.
[[noreturn]] void keep(pid_t program, long stop_wait_ms, const sigset_t& watched) {
  int code = 127;
  bool stopping = false;
  timespec forceful_at{};
  for (;;) {
    int status = 0;
    pid_t ended = 0;
    while ((ended = ::waitpid(-1, &status, WNOHANG)) > 0) {
      if (ended != program) continue;
      if (WIFEXITED(status)) code = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) code = 128 + WTERMSIG(status);
    }
    if (ended < 0 && errno == ECHILD) ::_exit(code);
    int sig = 0;
    if (!stopping) {
      sig = ::sigwaitinfo(&watched, nullptr);
    } else {
      const long left = ms_until(forceful_at);
      // After the wait, killed again at each look: a process forked while the list was read is caught
      // at the next.
      if (left <= 0) signal_game(SIGKILL);
      const long pause = left <= 0 ? 100 : left;
      const timespec timeout{pause / 1000, (pause % 1000) * 1'000'000};
      sig = ::sigtimedwait(&watched, nullptr, &timeout);
    }
    if (sig == SIGTERM && !stopping) {
      stopping = true;
      forceful_at = now();
      forceful_at.tv_sec += stop_wait_ms / 1000;
      forceful_at.tv_nsec += (stop_wait_ms % 1000) * 1'000'000;
      if (forceful_at.tv_nsec >= 1'000'000'000) {
        forceful_at.tv_sec += 1;
        forceful_at.tv_nsec -= 1'000'000'000;
      }
      signal_game(SIGTERM);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return 127;
  // Neither stays open in the game.
  if (::fcntl(kGo, F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(kStatus, F_SETFD, FD_CLOEXEC) != 0) return 127;
  char byte = 0;
  ssize_t n = 0;
  while ((n = ::read(kGo, &byte, 1)) < 0 && errno == EINTR) {
  }
  if (n != 1) ::_exit(0);
  const char* marker = argv[1];
  const long stop_wait_ms = std::max(0L, std::strtol(argv[2], nullptr, 10));
  default_every_signal();
  // Taken by waiting, never by a handler: blocked from before the program exists, so none is missed.
  sigset_t watched;
  sigemptyset(&watched);
  sigaddset(&watched, SIGCHLD);
  sigaddset(&watched, SIGTERM);
  if (::sigprocmask(SIG_BLOCK, &watched, nullptr) != 0 || ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
    fail_start(marker, errno);
  if (*marker != '\0') ::unlink(marker);
  const pid_t program = ::fork();
  if (program < 0) fail_start(marker, errno);
  if (program == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[3], argv + 4, environ);
    fail_start(marker, errno);
  }
  // The launcher hears of the start once the program's copy of the status pipe closes at its exec.
  ::close(kGo);
  ::close(kStatus);
  keep(program, stop_wait_ms, watched);
}
