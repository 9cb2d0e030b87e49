#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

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

std::expected<OwnedProcess, std::string> spawn_process(const SpawnRequest& request) {
  std::vector<std::string> argv_text{request.program.string()};
  argv_text.insert(argv_text.end(), request.args.begin(), request.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_text = merged_environment(request.env);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  int rc = 0;
  for (int fd = 0; fd < 3 && rc == 0; ++fd) {
    rc = ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (rc == 0) rc = ::posix_spawn_file_actions_addchdir_np(&actions, request.working_dir.c_str());
  if (rc == 0) rc = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  if (rc == 0) rc = ::posix_spawn(&pid, request.program.c_str(), &actions, &attr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(os_error_text(rc));
  // Our own unreaped child: the pid can't be reused before we wait for it.
  const int pidfd = pidfd_open(pid);
  return OwnedProcess(pid, pidfd);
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
