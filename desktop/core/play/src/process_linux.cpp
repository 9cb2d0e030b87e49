#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "tarvel/folders/read_file.hpp"
#include "tarvel/play/process.hpp"

extern char** environ;

namespace tarvel::play {
namespace {

int pidfd_open(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

struct ProcStat {
  char state = '?';
  std::uint64_t start_ticks = 0;
};

// Fields after the command name, which may itself hold blanks and ")": split after the last ")".
std::optional<ProcStat> read_proc_stat(std::uint32_t pid) {
  auto text = folders::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string_view> fields;  // fields[0] is field 3 (state)
  std::string_view rest(*text);
  rest.remove_prefix(close + 1);
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = std::min(rest.find_first_of(" \n"), rest.size());
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  if (fields.size() < 20 || fields[0].empty()) return std::nullopt;
  ProcStat stat;
  stat.state = fields[0][0];
  const auto ticks = fields[19];  // field 22
  for (const char c : ticks) {
    if (c < '0' || c > '9') return std::nullopt;
    stat.start_ticks = stat.start_ticks * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return stat;
}

bool is_live(const ProcStat& stat) {
  return stat.state != 'Z' && stat.state != 'X' && stat.state != 'x';
}

std::vector<std::string> merged_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::map<std::string, std::string, std::less<>> replace(extra.begin(), extra.end());
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    const auto name = entry.substr(0, eq);
    if (eq != std::string_view::npos && replace.contains(name)) continue;
    out.emplace_back(entry);
  }
  for (const auto& [name, value] : extra) out.push_back(name + "=" + value);
  return out;
}

}  // namespace

std::string os_error_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

OwnedProcess::OwnedProcess(OwnedProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::exchange(other.pidfd_, -1)), ended_(other.ended_) {}

OwnedProcess& OwnedProcess::operator=(OwnedProcess&& other) noexcept {
  if (this != &other) {
    if (pidfd_ >= 0) ::close(pidfd_);
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    ended_ = other.ended_;
  }
  return *this;
}

OwnedProcess::~OwnedProcess() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

std::optional<ProcessEnd> OwnedProcess::poll() {
  if (ended_) return ProcessEnd{};
  int status = 0;
  const pid_t got = ::waitpid(pid_, &status, WNOHANG);
  if (got == 0) return std::nullopt;
  if (got < 0) {
    // Reaped elsewhere: only the system's view of the pid is left.
    if (errno == ECHILD) {
      const auto stat = read_proc_stat(static_cast<std::uint32_t>(pid_));
      if (stat && is_live(*stat)) return std::nullopt;
    }
    ended_ = true;
    return ProcessEnd{};
  }
  ended_ = true;
  if (WIFEXITED(status)) return ProcessEnd{WEXITSTATUS(status)};
  if (WIFSIGNALED(status)) return ProcessEnd{128 + WTERMSIG(status)};
  return ProcessEnd{};
}

namespace {

// One errno the child wrote on the status pipe (0: it is ready and waits); none when the pipe ended.
std::optional<int> read_status(int fd) {
  int value = 0;
  std::size_t got = 0;
  while (got < sizeof value) {
    const ssize_t n = ::read(fd, reinterpret_cast<char*>(&value) + got, sizeof value - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  return value;
}

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// From here to the exec the child of a threaded process may only make async-signal-safe calls.
[[noreturn]] void child_fails(int status) {
  const int error = errno;
  (void)!::write(status, &error, sizeof error);
  ::_exit(127);
}

// Keeps a pipe end clear of the standard streams about to be replaced.
int above_stdio(int fd, int status) {
  if (fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) child_fails(status);
  return moved;
}

struct ChildPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* dir;
  const char* marker;  // null: none
  sigset_t no_signals;
};

// The game starts as a fresh program would: no signal blocked, none ignored (a launcher's ignored
// SIGPIPE, say, would otherwise outlive the exec). Handlers are reset by the exec itself.
void reset_signals(const ChildPlan& plan) {
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  standard.sa_mask = plan.no_signals;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &standard, nullptr);
  }
  (void)::sigprocmask(SIG_SETMASK, &plan.no_signals, nullptr);
}

[[noreturn]] void run_child(int go, int status, const ChildPlan& plan) {
  status = above_stdio(status, status);
  go = above_stdio(go, status);
  if (::setsid() < 0 || ::chdir(plan.dir) != 0) child_fails(status);
  const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int null_out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_in < 0 || null_out < 0 || ::dup2(null_in, 0) < 0 || ::dup2(null_out, 1) < 0 ||
      ::dup2(null_out, 2) < 0) {
    child_fails(status);
  }
  // No launcher descriptor stays: not even the go end of another launch's waiting child, whose drop
  // would otherwise wait for this one. The two ends kept here close when the program runs.
  const auto low = static_cast<unsigned>(std::min(go, status));
  const auto high = static_cast<unsigned>(std::max(go, status));
  if ((low > 3 && ::close_range(3, low - 1, 0) != 0) ||
      (high > low + 1 && ::close_range(low + 1, high - 1, 0) != 0) || ::close_range(high + 1, ~0U, 0) != 0) {
    child_fails(status);
  }
  const int ready = 0;
  if (::write(status, &ready, sizeof ready) != sizeof ready) ::_exit(127);
  char byte = 0;
  ssize_t n = 0;
  while ((n = ::read(go, &byte, 1)) < 0 && errno == EINTR) {
  }
  // No go: the launcher dropped this child or died before the game was recorded.
  if (n != 1) ::_exit(0);
  if (plan.marker != nullptr) ::unlink(plan.marker);
  reset_signals(plan);
  ::execve(plan.program, plan.argv, plan.envp);
  // The marker goes back before the launcher can hear of the failure: a launcher that dies meanwhile
  // leaves a start-up that sees a program that never ran, not a play of no length.
  const int error = errno;
  if (plan.marker != nullptr) {
    const int fd = ::open(plan.marker, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) ::close(fd);
  }
  errno = error;
  child_fails(status);
}

}  // namespace

HeldProcess::HeldProcess(HeldProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      go_(std::exchange(other.go_, -1)),
      status_(std::exchange(other.status_, -1)) {}

HeldProcess::~HeldProcess() {
  if (go_ >= 0) ::close(go_);
  if (status_ >= 0) ::close(status_);
  if (pid_ > 0) reap(pid_);
}

std::expected<OwnedProcess, std::string> HeldProcess::release() && {
  const char go = 1;
  ssize_t sent = 0;
  while ((sent = ::send(go_, &go, 1, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  const int send_error = errno;
  ::close(std::exchange(go_, -1));
  if (sent != 1) return std::unexpected(os_error_text(send_error));
  // A successful exec closes the status pipe; a failed one sends its errno first.
  const auto failed = read_status(status_);
  ::close(std::exchange(status_, -1));
  if (failed) return std::unexpected(os_error_text(*failed));
  // Our own unreaped child: the pid can't be reused before we wait for it.
  const pid_t pid = std::exchange(pid_, -1);
  return OwnedProcess(pid, pidfd_open(pid));
}

std::expected<HeldProcess, std::string> spawn_held(const SpawnRequest& request,
                                                   const std::filesystem::path& release_marker) {
  std::vector<std::string> argv_text{request.program.string()};
  argv_text.insert(argv_text.end(), request.args.begin(), request.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_text = merged_environment(request.env);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The child changes folder before it uses these: each must name the same thing from there.
  std::error_code ignored;
  const std::string program = std::filesystem::absolute(request.program, ignored).string();
  const std::string dir = std::filesystem::absolute(request.working_dir, ignored).string();
  const std::string marker =
      release_marker.empty() ? std::string() : std::filesystem::absolute(release_marker, ignored).string();
  ChildPlan plan{
      program.c_str(), argv.data(), envp.data(), dir.c_str(), marker.empty() ? nullptr : marker.c_str(), {}};
  sigemptyset(&plan.no_signals);

  // A socket for the go, so a child that has died meanwhile can't raise SIGPIPE in the launcher.
  int go[2] = {-1, -1};
  int status[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, go) != 0)
    return std::unexpected(os_error_text(errno));
  if (::pipe2(status, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(go[0]);
    ::close(go[1]);
    return std::unexpected(os_error_text(error));
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(go[1]);
    ::close(status[0]);
    run_child(go[0], status[1], plan);
  }
  const int fork_error = errno;
  ::close(go[0]);
  ::close(status[1]);
  if (pid < 0) {
    ::close(go[1]);
    ::close(status[0]);
    return std::unexpected(os_error_text(fork_error));
  }
  HeldProcess held(pid, go[1], status[0]);
  const auto ready = read_status(status[0]);
  if (!ready || *ready != 0) return std::unexpected(os_error_text(ready ? *ready : ECHILD));
  return held;
}

std::expected<OwnedProcess, std::string> spawn_process(const SpawnRequest& request) {
  auto held = spawn_held(request);
  if (!held) return std::unexpected(std::move(held.error()));
  return std::move(*held).release();
}

std::optional<std::uint64_t> process_start_time(std::uint32_t pid) {
  const auto stat = read_proc_stat(pid);
  if (!stat || !is_live(*stat)) return std::nullopt;
  return stat->start_ticks;
}

std::expected<void, std::error_code> terminate_process(std::uint32_t pid, std::uint64_t expected_start) {
  if (pid == 0 || expected_start == 0) return {};
  const int pidfd = pidfd_open(static_cast<pid_t>(pid));
  if (pidfd < 0) {
    if (errno == ESRCH) return {};
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  // Checked after the descriptor pins the process, so the pid can't be reused in between.
  const auto start = process_start_time(pid);
  std::expected<void, std::error_code> result;
  if (start && *start == expected_start && pidfd_send_signal(pidfd, SIGKILL) != 0 && errno != ESRCH) {
    result = std::unexpected(std::error_code(errno, std::system_category()));
  }
  ::close(pidfd);
  return result;
}

}  // namespace tarvel::play
