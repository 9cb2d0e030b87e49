// tarvel-launch-helper: the waiting child of a launch, then the keeper of the game's processes. The
// launcher starts it without copying itself (posix_spawn) in a session of its own, with the game's
// folder and environment, records the play, then lets it start the game.
//
//   tarvel-launch-helper <marker or ""> <program> <argv[0]> [args...]
//
// Descriptor 3 is the launcher's go socket: one byte starts the program; its end without a byte (the
// launcher dropped the launch or died) ends the helper with nothing run. Descriptor 4 is the status pipe:
// first the pid of the game's process (made at once, waiting for the go, so the launcher records it with
// the play); then a failed exec writes its errno there, and a successful one closes it. The marker, when
// named, is deleted just before the exec and put back when the exec fails, so a later start can tell a
// program that never ran from a game that did.
//
// The program runs as the helper's child, leading a session and process group of its own as a game
// started on its own would (a start script that ends its group on exit ends its children), and the helper
// stays the reaper of everything it starts: a process of the game whose parent ends comes back to the
// helper, not to the system. So the helper lives exactly as long as the game's last process, and a
// launcher (this one or a later one) that watches the helper's pid and start time follows the whole game.
// It ends with the program's own status (128 + the signal for a signal).
//
// Nothing the game sends ends it: it is in none of the game's groups or sessions, and it ignores every
// signal it can. The launcher stops a game by signalling the game's own processes, never the helper.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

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

// Every signal to `handler` through the kernel directly, SIGCHLD left at its default (an ignored SIGCHLD
// would reap the game's processes before the helper hears of them).
void set_every_signal(void (*handler)(int)) {
  KernelAction action;
  action.handler = handler;
  const KernelAction standard;
  for (int sig = 1; sig <= 64; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    (void)::syscall(SYS_rt_sigaction, sig, sig == SIGCHLD ? &standard : &action, nullptr, sizeof action.mask);
  }
}

void put_back(const char* marker) {
  if (*marker == '\0') return;
  const int fd = ::open(marker, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
}

void write_int(int fd, int value) {
  while (::write(fd, &value, sizeof value) < 0 && errno == EINTR) {
  }
}

// The marker goes back before the launcher can hear of the failure: a launcher that dies meanwhile
// leaves a start-up that sees a program that never ran, not a play of no length.
[[noreturn]] void fail_start(const char* marker, int error) {
  put_back(marker);
  write_int(kStatus, error);
  ::_exit(127);
}

// The game's process: a session of its own, every signal back at its default and none blocked (an
// ignored signal outlives the exec), then it waits for the helper's word to run the program.
[[noreturn]] void game(int wait_fd, char** argv) {
  ::setsid();
  set_every_signal(SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  char byte = 0;
  ssize_t n = 0;
  while ((n = ::read(wait_fd, &byte, 1)) < 0 && errno == EINTR) {
  }
  if (n != 1) ::_exit(0);  // dropped: nothing runs
  ::close(wait_fd);
  ::execve(argv[2], argv + 3, environ);
  fail_start(argv[1], errno);
}

// Reaps every process of the game as it ends until none is left, then ends with the program's status.
[[noreturn]] void keep(pid_t program, const sigset_t& watched) {
  int code = 127;
  for (;;) {
    int status = 0;
    pid_t ended = 0;
    while ((ended = ::waitpid(-1, &status, WNOHANG)) > 0) {
      if (ended != program) continue;
      if (WIFEXITED(status)) code = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) code = 128 + WTERMSIG(status);
    }
    if (ended < 0 && errno == ECHILD) ::_exit(code);
    (void)::sigwaitinfo(&watched, nullptr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 127;
  // Neither stays open in the game.
  if (::fcntl(kGo, F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(kStatus, F_SETFD, FD_CLOEXEC) != 0) return 127;
  const char* marker = argv[1];
  set_every_signal(SIG_IGN);
  // Taken by waiting, never by a handler: blocked from before the program exists, so none is missed.
  sigset_t watched;
  sigemptyset(&watched);
  sigaddset(&watched, SIGCHLD);
  int go_game[2] = {-1, -1};
  if (::sigprocmask(SIG_BLOCK, &watched, nullptr) != 0 || ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 ||
      ::pipe2(go_game, O_CLOEXEC) != 0)
    return 127;
  const pid_t program = ::fork();
  if (program < 0) return 127;
  if (program == 0) {
    ::close(go_game[1]);
    game(go_game[0], argv);
  }
  ::close(go_game[0]);
  write_int(kStatus, program);
  char byte = 0;
  ssize_t n = 0;
  while ((n = ::read(kGo, &byte, 1)) < 0 && errno == EINTR) {
  }
  if (n != 1) {
    // Dropped: the waiting game ends with nothing run once its pipe closes.
    ::close(go_game[1]);
    while (::waitpid(program, nullptr, 0) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  if (*marker != '\0') ::unlink(marker);
  write_int(go_game[1], 1);
  ::close(go_game[1]);
  // The launcher hears of the start once the program's copy of the status pipe closes at its exec.
  ::close(kGo);
  ::close(kStatus);
  keep(program, watched);
}
