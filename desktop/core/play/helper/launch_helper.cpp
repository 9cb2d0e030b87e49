// tarvel-launch-helper: the waiting child of a launch. The launcher starts it without copying itself
// (posix_spawn) in the game's session, folder, environment and signal state, records the play, then lets
// it become the game.
//
//   tarvel-launch-helper <marker or ""> <program> <argv[0]> [args...]
//
// Descriptor 3 is the launcher's go socket: one byte starts the program; its end without a byte (the
// launcher dropped the launch or died) ends the helper with nothing run. Descriptor 4 is the status pipe:
// a failed exec writes its errno there; a successful one closes it. The marker, when named, is deleted
// just before the exec and put back when the exec fails, so a later start can tell a program that never
// ran from a game that did.

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 127;
  // Neither stays open in the game.
  if (::fcntl(kGo, F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(kStatus, F_SETFD, FD_CLOEXEC) != 0) return 127;
  char byte = 0;
  ssize_t n = 0;
  while ((n = ::read(kGo, &byte, 1)) < 0 && errno == EINTR) {
  }
  if (n != 1) ::_exit(0);
  const char* marker = argv[1];
  if (*marker != '\0') ::unlink(marker);
  default_every_signal();
  ::execve(argv[2], argv + 3, environ);
  // The marker goes back before the launcher can hear of the failure: a launcher that dies meanwhile
  // leaves a start-up that sees a program that never ran, not a play of no length.
  const int error = errno;
  if (*marker != '\0') {
    const int fd = ::open(marker, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) ::close(fd);
  }
  while (::write(kStatus, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}
