/*
 * Runs child programs for tests, in two ways that share spawn, read_some and reap_into.
 * run_process feeds a program its input, collects both output streams and ends it at a deadline.
 * ChildProcess keeps a program running so that a test can exchange text with it, and hands over
 * the unread output when the child is reaped. Each child leads its own process group, and signals
 * go to the whole group. The child must be reaped once, after which its pid may belong to another
 * process.
 */
#include "tarvel/testing/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "stream.hpp"

extern char** environ;

namespace tarvel::testing {
namespace {

// A pipe whose ends close with it.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    // Close-on-exec keeps these ends out of the child apart from the copies dup2 makes. A child
    // that inherited the write end of its own input would never see that input end.
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  [[nodiscard]] bool ok() const { return read >= 0; }
  void close_read() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void close_write() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

// Starts from this process's variables, drops the overridden and unset ones, then appends
// request.env. A name in both request.env and unset_env therefore ends up set.
std::vector<std::string> environment_for(const ProcessRequest& request) {
  std::vector<std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view line(*entry);
    const std::string name(line.substr(0, line.find('=')));
    if (request.env.contains(name) ||
        std::find(request.unset_env.begin(), request.unset_env.end(), name) != request.unset_env.end())
      continue;
    out.emplace_back(line);
  }
  for (const auto& [name, value] : request.env) out.push_back(name + "=" + value);
  return out;
}

// Starts the program in its own process group with the given descriptors as its standard input (-1:
// /dev/null), output and error (-1: this process's own).
std::expected<pid_t, std::string> spawn(const ProcessRequest& request, int in_fd, int out_fd, int err_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, in_fd, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
  if (request.cwd) posix_spawn_file_actions_addchdir_np(&actions, request.cwd->c_str());

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own process group, so a time-out also ends whatever it started; default signal handling.
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so without this the child would inherit the
  // ignored SIGPIPE of this process.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t no_mask;
  sigemptyset(&no_mask);
  posix_spawnattr_setsigmask(&attributes, &no_mask);
  // Group 0 means a new group whose id is the child's pid, which is why kill(-pid) reaches it.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> arg_texts{request.program};
  arg_texts.insert(arg_texts.end(), request.args.begin(), request.args.end());
  std::vector<char*> argv;
  // The pointers are taken once arg_texts is complete, since growing it could move the strings.
  for (auto& text : arg_texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_texts = environment_for(request);
  std::vector<char*> envp;
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  const int spawned =
      ::posix_spawnp(&pid, request.program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawnp returns the error number itself and need not set errno.
  if (spawned != 0) return std::unexpected("cannot start " + request.program + ": " + std::strerror(spawned));
  return pid;
}

// Appends what one read of `fd` gives to `into`; false at the end of the stream or on an error (the
// caller closes `fd` then), true also when a signal cut the read short.
bool read_some(int fd, std::string& into) {
  char buffer[16 * 1024];
  const auto got = ::read(fd, buffer, sizeof buffer);
  if (got > 0) into.append(buffer, static_cast<std::size_t>(got));
  return got > 0 || (got < 0 && errno == EINTR);
}

// Waits for `pid` to end and keeps its exit code or the signal that ended it.
void reap_into(pid_t pid, ProcessResult& result) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
}

// The time to the deadline, and a poll's wait in it (at most a minute).
std::chrono::milliseconds time_left(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
}
int poll_wait(std::chrono::milliseconds left) {
  // Callers loop until their deadline, so the cap only splits a long wait: 90 seconds become one
  // poll of 60000 ms and one of about 30000.
  return static_cast<int>(std::min<long long>(left.count(), 1000 * 60));
}

}  // namespace

std::expected<ProcessResult, std::string> run_process(const ProcessRequest& request) {
  // Writing to a child that already exited must be an error, not a fatal signal.
  detail::ignore_sigpipe();

  Pipe in;
  Pipe out;
  Pipe err;
  if (!in.ok() || !out.ok() || !err.ok()) return std::unexpected(std::string("cannot create pipes"));

  pid_t pid = 0;
  if (auto spawned = spawn(request, request.stdin_text ? in.read : -1, out.write, err.write)) {
    pid = *spawned;
  } else {
    return std::unexpected(spawned.error());
  }

  // While this process holds a write end of an output pipe, reading it never reaches the end, even
  // after the child exits.
  in.close_read();
  out.close_write();
  err.close_write();
  if (!request.stdin_text) in.close_write();

  ProcessResult result;
  std::string_view to_send = request.stdin_text ? std::string_view(*request.stdin_text) : std::string_view{};
  // A blocking write of a long input could stall here while the child stalls on a full output pipe
  // that nobody reads.
  if (in.write >= 0) ::fcntl(in.write, F_SETFL, O_NONBLOCK);
  if (in.write >= 0 && to_send.empty()) in.close_write();

  const auto deadline = std::chrono::steady_clock::now() + request.timeout;
  while (out.read >= 0 || err.read >= 0) {
    const auto left = time_left(deadline);
    if (left.count() <= 0) {
      result.timed_out = true;
      ::kill(-pid, SIGKILL);
      break;
    }
    // poll skips negative descriptors and reports no events for them, so closed streams can stay
    // in the array.
    pollfd fds[3] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}, {in.write, POLLOUT, 0}};
    const int ready = ::poll(fds, 3, poll_wait(left));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    Pipe* sources[2] = {&out, &err};
    std::string* sinks[2] = {&result.out, &result.err};
    for (int i = 0; i < 2; ++i) {
      // A hang-up counts as an event too; reads go on giving what is left in the pipe until one
      // returns 0.
      if (fds[i].revents != 0 && !read_some(fds[i].fd, *sinks[i])) sources[i]->close_read();
    }
    if (fds[2].revents != 0) {
      // A write may take just a part: if 65536 of 100000 bytes go, 34464 stay for the next round.
      // When the child has closed its input, the write fails and the pipe is closed.
      const auto sent = ::write(in.write, to_send.data(), to_send.size());
      if (sent > 0) to_send.remove_prefix(static_cast<std::size_t>(sent));
      if ((sent < 0 && errno != EAGAIN && errno != EINTR) || to_send.empty()) in.close_write();
    }
  }
  in.close_write();

  // The output may end before the process does; the time-out still holds for the rest.
  if (!result.timed_out) {
    // A pidfd becomes readable when the process ends, so poll can wait for that with a time limit,
    // which waitpid does not offer.
    const int pid_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    for (;;) {
      const auto left = time_left(deadline);
      if (pid_fd < 0 || left.count() <= 0) break;
      pollfd pfd{pid_fd, POLLIN, 0};
      const int ready = ::poll(&pfd, 1, poll_wait(left));
      if (ready > 0 || (ready < 0 && errno != EINTR)) break;
    }
    if (pid_fd >= 0) ::close(pid_fd);
    siginfo_t info{};
    // WNOWAIT leaves the exit status for reap_into. With WNOHANG a child that still runs gives
    // success and an si_pid of 0.
    const bool running =
        ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
    // Still running here means the time-out passed (the loop above ends early only when it exits).
    if (running && pid_fd >= 0) {
      result.timed_out = true;
      ::kill(-pid, SIGKILL);
    }
  }

  reap_into(pid, result);
  return result;
}

}  // namespace tarvel::testing

namespace tarvel::testing {

std::expected<ChildProcess, std::string> ChildProcess::start(const ProcessRequest& request) {
  detail::ignore_sigpipe();
  Pipe in;
  Pipe out;
  if (!in.ok() || !out.ok()) return std::unexpected(std::string("cannot create pipes"));
  auto spawned = spawn(request, in.read, out.write, -1);
  if (!spawned) return std::unexpected(spawned.error());
  in.close_read();
  out.close_write();
  ChildProcess child(*spawned, in.write, out.read);
  // The child object owns these two descriptors now; clearing them stops the Pipe destructors from
  // closing them.
  in.write = -1;
  out.read = -1;
  if (request.stdin_text) child.write(*request.stdin_text);
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), in_(other.in_), out_(other.out_), pending_(std::move(other.pending_)) {
  // The emptied source has no pid to kill and no descriptors to close when it is destroyed.
  other.pid_ = -1;
  other.in_ = -1;
  other.out_ = -1;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) kill(SIGKILL);
}

// Lines already buffered come back even with a zero timeout. From "a\nb" it returns "a" and keeps
// "b" pending; text that never gets its newline is not returned here but ends up in the output of
// reap.
std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (const auto end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    if (out_ < 0) return std::nullopt;
    const auto left = time_left(deadline);
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{out_, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, poll_wait(left));
    if (ready < 0 && errno != EINTR) return std::nullopt;
    if (ready <= 0) continue;
    if (!read_some(out_, pending_)) {
      ::close(out_);
      out_ = -1;
    }
  }
}

bool ChildProcess::write(std::string_view text) {
  while (!text.empty()) {
    if (in_ < 0) return false;
    const auto sent = ::write(in_, text.data(), text.size());
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Waits for the child after signalling it, so a signal the child handles or ignores makes this
// last until it ends.
ProcessResult ChildProcess::kill(int signal) {
  if (pid_ > 0) ::kill(-pid_, signal);
  return reap();
}

ProcessResult ChildProcess::wait() {
  return reap();
}

ProcessResult ChildProcess::reap() {
  ProcessResult result;
  // Closing the input first lets a child that reads to the end of its input finish, so the wait
  // below can return.
  if (in_ >= 0) ::close(in_);
  in_ = -1;
  if (pid_ > 0) {
    reap_into(pid_, result);
    // A later kill or the destructor then sends no signal to a pid that may have been reused.
    pid_ = -1;
  }
  // What it wrote before it ended and the test did not read.
  while (out_ >= 0) {
    if (!read_some(out_, pending_)) {
      ::close(out_);
      out_ = -1;
    }
  }
  result.out = std::move(pending_);
  pending_.clear();
  return result;
}

// The field must include its colon, because the number is parsed right after it. With "VmRSS:" the
// line "VmRSS:  1234 kB" gives 1234: stoull skips the blanks and stops at the unit. No matching
// line gives 0.
std::uint64_t status_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stoull(line.substr(field.size()));
  }
  return 0;
}

}  // namespace tarvel::testing
