#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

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
  pid_t parent = 0;
  std::uint32_t session = 0;
  std::uint64_t start_ticks = 0;
  std::string name;
};

bool parse_number(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  out = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

// Fields after the command name, which may itself hold blanks and ")": split after the last ")".
std::optional<ProcStat> read_proc_stat(std::uint32_t pid) {
  auto text = folders::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  const auto open = text->find('(');
  const auto close = text->rfind(')');
  if (close == std::string::npos || open == std::string::npos || open > close) return std::nullopt;
  std::vector<std::string_view> fields;  // fields[0] is field 3 (state)
  std::string_view rest(*text);
  rest.remove_prefix(close + 1);
  while (!rest.empty() && fields.size() < 20) {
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
  stat.name = text->substr(open + 1, close - open - 1);
  std::uint64_t parent = 0;
  std::uint64_t session = 0;
  if (!parse_number(fields[1], parent) || !parse_number(fields[3], session) ||
      !parse_number(fields[19], stat.start_ticks))  // fields 4, 6 and 22
    return std::nullopt;
  stat.parent = static_cast<pid_t>(parent);
  stat.session = static_cast<std::uint32_t>(session);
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

// Whether `pid` runs the launch helper (a replaced helper file reads "... (deleted)").
bool is_launch_helper(std::uint32_t pid) {
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  return !error && exe.filename().string().starts_with("tarvel-launch-helper");
}

// The first bytes of `path`, at most `size`; empty when it can't be read.
std::string head_of(const std::string& path, std::size_t size) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(size, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return bytes;
}

// The loader an ELF program names in its program headers; empty when it names none or can't be read.
template <class Header, class ProgramHeader>
std::string elf_loader(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  Header header{};
  if (!in.read(reinterpret_cast<char*>(&header), sizeof header) ||
      header.e_phentsize != sizeof(ProgramHeader))
    return {};
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    ProgramHeader entry{};
    in.seekg(static_cast<std::streamoff>(header.e_phoff + i * sizeof entry));
    if (!in.read(reinterpret_cast<char*>(&entry), sizeof entry)) return {};
    if (entry.p_type != PT_INTERP || entry.p_filesz == 0 || entry.p_filesz > 4096) continue;
    std::string loader(entry.p_filesz, '\0');
    in.seekg(static_cast<std::streamoff>(entry.p_offset));
    if (!in.read(loader.data(), static_cast<std::streamsize>(loader.size()))) return {};
    return loader.substr(0, loader.find('\0'));
  }
  return {};
}

// The file a program can't start without, besides itself: the interpreter its first line names, or
// the loader an ELF program needs, as {kind, path}; none when it names neither.
std::optional<std::pair<std::string, std::string>> needed_file(const std::string& program) {
  // The system reads no more of the first line than this.
  const std::string head = head_of(program, 256);
  if (head.starts_with("#!")) {
    const auto start = head.find_first_not_of(" \t", 2);
    if (start == std::string::npos) return std::nullopt;
    const auto end = head.find_first_of(" \t\n", start);
    return std::pair<std::string, std::string>{"interpreter", head.substr(start, end - start)};
  }
  if (head.size() < EI_NIDENT || !head.starts_with(ELFMAG)) return std::nullopt;
  const std::string loader = head[EI_CLASS] == ELFCLASS64 ? elf_loader<Elf64_Ehdr, Elf64_Phdr>(program)
                                                          : elf_loader<Elf32_Ehdr, Elf32_Phdr>(program);
  if (loader.empty()) return std::nullopt;
  return std::pair<std::string, std::string>{"loader", loader};
}

// Why a program could not be run, naming the missing file when a missing file is the cause: the system
// answers "No such file or directory" alike for the program, its interpreter and its loader.
std::string start_failure_text(const std::string& program, int error) {
  const std::string os = os_error_text(error);
  if (error != ENOENT && error != ENOTDIR) return os;
  std::error_code ignored;
  if (!std::filesystem::exists(program, ignored))
    return "the program " + program + " is missing (" + os + ")";
  const auto needed = needed_file(program);
  if (!needed || !needed->second.starts_with('/') || std::filesystem::exists(needed->second, ignored))
    return os;
  return "the " + needed->first + " " + needed->second + " that " + program + " needs is missing (" + os +
         ")";
}

}  // namespace

std::string os_error_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

OwnedProcess::OwnedProcess(OwnedProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      ended_(other.ended_),
      game_pid_(other.game_pid_),
      game_start_(other.game_start_) {}

OwnedProcess& OwnedProcess::operator=(OwnedProcess&& other) noexcept {
  if (this != &other) {
    if (pidfd_ >= 0) ::close(pidfd_);
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    ended_ = other.ended_;
    game_pid_ = other.game_pid_;
    game_start_ = other.game_start_;
  }
  return *this;
}

void OwnedProcess::kill() {
  // Unreaped, the pid can't name another process.
  if (!ended_ && pidfd_ >= 0) (void)pidfd_send_signal(pidfd_, SIGKILL);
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

// One errno the helper wrote on the status pipe; none when the pipe ended (the exec closed it).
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

// The program every launch starts first: beside the running program, or, for a program of the build
// tree (a test, a benchmark), the one the build made.
const std::filesystem::path& launch_helper() {
  static const std::filesystem::path path = [] {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    std::filesystem::path beside = self.parent_path() / "tarvel-launch-helper";
#ifdef TARVEL_BUILD_TREE
    if (!std::filesystem::exists(beside, error)) {
      const auto tree = std::filesystem::weakly_canonical(TARVEL_BUILD_TREE, error);
      const auto inside = self.lexically_relative(tree);
      if (!error && !inside.empty() && *inside.begin() != "..")
        return std::filesystem::path(TARVEL_BUILD_LAUNCH_HELPER);
    }
#endif
    return beside;
  }();
  return path;
}

// The helper finds its two descriptors at 3 and 4: both ends must start above them, or one's move
// would close the other.
bool move_above_helper_slots(int& fd) {
  if (fd > 4) return true;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 5);
  if (moved < 0) return false;
  ::close(std::exchange(fd, moved));
  return true;
}

}  // namespace

HeldProcess::HeldProcess(HeldProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      game_pid_(std::exchange(other.game_pid_, -1)),
      game_start_(other.game_start_),
      go_(std::exchange(other.go_, -1)),
      status_(std::exchange(other.status_, -1)),
      program_(std::move(other.program_)) {}

HeldProcess::~HeldProcess() {
  if (go_ >= 0) ::close(go_);
  if (status_ >= 0) ::close(status_);
  if (pid_ > 0) reap(pid_);
}

pid_t HeldProcess::game_pid() {
  if (game_pid_ < 0 && status_ >= 0) {
    // The helper's first word on the status pipe, once it has made the game's process.
    const auto game = read_status(status_);
    game_pid_ = game && *game > 0 ? *game : 0;
    if (game_pid_ > 0) game_start_ = process_start_time(static_cast<std::uint32_t>(game_pid_)).value_or(0);
  }
  return std::max(game_pid_, 0);
}

std::expected<OwnedProcess, std::string> HeldProcess::release() && {
  // Its word comes before any failure's. A child that ended before it made the game's process is left.
  if (game_pid() == 0) {
    ::close(std::exchange(go_, -1));
    ::close(std::exchange(status_, -1));
    reap(std::exchange(pid_, -1));
    return std::unexpected("the launch helper could not make the game's process");
  }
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
  if (failed) {
    reap(std::exchange(pid_, -1));  // it ends right after telling
    return std::unexpected(start_failure_text(program_, *failed));
  }
  // Our own unreaped child: the pid can't be reused before we wait for it.
  const pid_t pid = std::exchange(pid_, -1);
  OwnedProcess process(pid, pidfd_open(pid));
  process.set_game(static_cast<std::uint32_t>(game_pid_), game_start_);
  return process;
}

std::expected<HeldProcess, std::string> spawn_held(const SpawnRequest& request,
                                                   const std::filesystem::path& release_marker) {
  const auto& helper = launch_helper();
  if (::access(helper.c_str(), X_OK) != 0) {
    return std::unexpected("the launch helper " + helper.string() + ": " + os_error_text(errno));
  }
  // The helper changes folder before it uses these: each must name the same thing from there.
  std::error_code ignored;
  const std::string program = std::filesystem::absolute(request.program, ignored).string();
  const std::string dir = std::filesystem::absolute(request.working_dir, ignored).string();
  const std::string marker =
      release_marker.empty() ? std::string() : std::filesystem::absolute(release_marker, ignored).string();
  std::vector<std::string> argv_text{helper.string(), marker, program, request.program.string()};
  argv_text.insert(argv_text.end(), request.args.begin(), request.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_text = merged_environment(request.env);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  // A socket for the go, so a helper that has died meanwhile can't raise SIGPIPE in the launcher. Every
  // end is close-on-exec: another launch's child never holds this one's.
  int go[2] = {-1, -1};
  int status[2] = {-1, -1};
  const auto close_all = [&] {
    for (const int fd : {go[0], go[1], status[0], status[1]}) {
      if (fd >= 0) ::close(fd);
    }
  };
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, go) != 0 || ::pipe2(status, O_CLOEXEC) != 0 ||
      !move_above_helper_slots(go[0]) || !move_above_helper_slots(status[1])) {
    const int error = errno;
    close_all();
    return std::unexpected(os_error_text(error));
  }

  // Its own session, 0/1/2 on the null device, the two ends at 3 and 4 and nothing else of the
  // launcher's, the game's folder; no signal blocked or ignored (the helper sets the game's own).
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  sigset_t none;
  sigset_t every;
  sigemptyset(&none);
  sigfillset(&every);
  int error = ::posix_spawn_file_actions_init(&actions);
  if (error != 0) {
    close_all();
    return std::unexpected(os_error_text(error));
  }
  error = ::posix_spawnattr_init(&attributes);
  if (error == 0) {
    for (const int step : {
             ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0),
             ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0),
             ::posix_spawn_file_actions_adddup2(&actions, 1, 2),
             ::posix_spawn_file_actions_adddup2(&actions, go[0], 3),
             ::posix_spawn_file_actions_adddup2(&actions, status[1], 4),
             ::posix_spawn_file_actions_addclosefrom_np(&actions, 5),
             ::posix_spawn_file_actions_addchdir_np(&actions, dir.c_str()),
             ::posix_spawnattr_setsigmask(&attributes, &none),
             ::posix_spawnattr_setsigdefault(&attributes, &every),
             ::posix_spawnattr_setflags(&attributes,
                                        POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF),
         }) {
      if (error == 0) error = step;
    }
    pid_t pid = -1;
    if (error == 0)
      error = ::posix_spawn(&pid, helper.c_str(), &actions, &attributes, argv.data(), envp.data());
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(std::exchange(go[0], -1));
    ::close(std::exchange(status[1], -1));
    if (error == 0) return HeldProcess(pid, go[1], status[0], program);
  } else {
    ::posix_spawn_file_actions_destroy(&actions);
  }
  close_all();
  // The helper was there a moment ago: a missing file now is the game's folder.
  if ((error == ENOENT || error == ENOTDIR) && !std::filesystem::is_directory(dir, ignored))
    return std::unexpected("the folder " + dir + " is missing (" + os_error_text(error) + ")");
  return std::unexpected(os_error_text(error));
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

namespace {

struct Seen {
  std::uint32_t pid = 0;
  ProcStat stat;
};

// Every process the system lists now, with its stat; those that end while it is read are left out.
std::vector<Seen> all_processes() {
  std::vector<Seen> all;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    std::uint64_t pid = 0;
    if (!parse_number(name, pid) || pid == 0 || pid > UINT32_MAX) continue;
    if (auto stat = read_proc_stat(static_cast<std::uint32_t>(pid)))
      all.push_back({static_cast<std::uint32_t>(pid), std::move(*stat)});
  }
  return all;
}

// A process of the game's session: a pid that names the session is its program only with the program's
// start, and nothing started before the game is of it. A number given out again is `own_session`'s to tell.
bool in_session(const GameIds& game, std::uint32_t pid, const ProcStat& stat) {
  if (game.session == 0 || stat.session != game.session || !is_live(stat)) return false;
  if (stat.start_ticks < game.session_start) return false;
  return pid != game.session || stat.start_ticks == game.session_start;
}

// The game with its session only while the session's leader (its recorded start) still holds the
// number, alive or not yet reaped: the system gives a session's number to nothing new while its leader's
// pid is taken. Once the leader is gone the number alone proves nothing: the session may be over and the
// number given out again, to processes that all started after the game did.
GameIds own_session(GameIds game) {
  if (game.session != 0) {
    const auto now = read_proc_stat(game.session);
    if (!now || now->start_ticks != game.session_start) game.session = 0;
  }
  return game;
}

bool keeper_lives(const GameIds& game) {
  return !game.another_boot && game.keeper_start != 0 && process_start_time(game.keeper) == game.keeper_start;
}

// What the game (as `own_session` gives it) is made of now, each with the parent it was found under (0 for
// a session member found only as one).
std::vector<std::pair<std::uint32_t, pid_t>> find_game(const GameIds& game) {
  std::vector<std::pair<std::uint32_t, pid_t>> found;
  if (game.another_boot) return found;
  const auto all = all_processes();
  const auto keeper = std::ranges::find(all, game.keeper, &Seen::pid);
  if (keeper != all.end() && game.keeper_start != 0 && keeper->stat.start_ticks == game.keeper_start &&
      is_live(keeper->stat)) {
    if (!is_launch_helper(game.keeper)) found.emplace_back(game.keeper, keeper->stat.parent);
    std::vector<std::uint32_t> parents{game.keeper};
    for (std::size_t i = 0; i < parents.size(); ++i) {
      for (const auto& seen : all) {
        if (static_cast<std::uint32_t>(seen.stat.parent) != parents[i]) continue;
        parents.push_back(seen.pid);
        if (is_live(seen.stat)) found.emplace_back(seen.pid, seen.stat.parent);
      }
    }
  }
  for (const auto& seen : all) {
    const auto listed = [&](const auto& entry) { return entry.first == seen.pid; };
    if (in_session(game, seen.pid, seen.stat) && std::ranges::none_of(found, listed))
      found.emplace_back(seen.pid, 0);
  }
  return found;
}

// Why the system refused to signal `pid`.
std::string refusal(std::uint32_t pid, int error) {
  if (error == EPERM) {
    const auto status = folders::read_file("/proc/" + std::to_string(pid) + "/status").value_or("");
    const auto at = status.find("\nUid:");
    if (at != std::string::npos) {
      std::istringstream uids(status.substr(at + 5, status.find('\n', at + 1) - at - 5));
      for (std::uint64_t uid = 0; uids >> uid;) {
        if (uid != ::getuid()) return "it runs as another user";
      }
    }
  }
  return os_error_text(error);
}

}  // namespace

std::vector<std::uint32_t> game_processes(const GameIds& game) {
  std::vector<std::uint32_t> pids;
  for (const auto& [pid, parent] : find_game(own_session(game))) pids.push_back(pid);
  return pids;
}

SignalPass signal_game(const GameIds& given, int sig) {
  SignalPass pass;
  const GameIds game = own_session(given);
  const bool keeper_alive = keeper_lives(game);
  if (sig == SIGTERM && keeper_alive) {
    if (const int keeper = pidfd_open(static_cast<pid_t>(game.keeper)); keeper >= 0) {
      if (process_start_time(game.keeper) == game.keeper_start) (void)pidfd_send_signal(keeper, SIGCONT);
      ::close(keeper);
    }
  }
  for (const auto& [pid, parent] : find_game(game)) {
    const int pinned = pidfd_open(static_cast<pid_t>(pid));
    if (pinned < 0) continue;
    // Checked again once pinned: still under the parent it was found under (or come back to the keeper),
    // or still of the game's session.
    const auto now = read_proc_stat(pid);
    const bool still = now && is_live(*now) &&
                       ((keeper_alive && parent != 0 &&
                         (now->parent == parent || now->parent == static_cast<pid_t>(game.keeper))) ||
                        in_session(game, pid, *now) || (keeper_alive && pid == game.keeper));
    if (still) {
      if (pidfd_send_signal(pinned, sig) == 0) {
        ++pass.signalled;
        if (sig == SIGTERM) (void)pidfd_send_signal(pinned, SIGCONT);
      } else if (errno != ESRCH) {
        pass.refused.push_back({pid, now->name, refusal(pid, errno)});
      }
    }
    ::close(pinned);
  }
  return pass;
}

std::string process_name(std::uint32_t pid) {
  const auto stat = read_proc_stat(pid);
  return stat ? stat->name : std::string();
}

bool game_running(const GameIds& given) {
  if (given.another_boot) return false;
  if (keeper_lives(given)) return true;
  const GameIds game = own_session(given);
  if (game.session == 0) return false;
  const auto all = all_processes();
  return std::ranges::any_of(all, [&](const Seen& seen) { return in_session(game, seen.pid, seen.stat); });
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
  if (start && *start == expected_start) {
    if (is_launch_helper(pid)) {
      const auto pass = signal_game({pid, expected_start, 0, 0}, SIGTERM);
      if (pass.signalled == 0 && !pass.refused.empty())
        result = std::unexpected(std::error_code(EPERM, std::system_category()));
    } else if (pidfd_send_signal(pidfd, SIGKILL) != 0 && errno != ESRCH) {
      result = std::unexpected(std::error_code(errno, std::system_category()));
    }
  }
  ::close(pidfd);
  return result;
}

namespace {

bool has_ended(int pidfd) {
  pollfd ended{pidfd, POLLIN, 0};
  return ::poll(&ended, 1, 0) != 0;
}

// Whether the system lists each thread's children (/proc/<pid>/task/<tid>/children), so a game's tree
// is read without looking through every process.
bool child_lists() {
  static const bool listed = [] {
    std::error_code error;
    return std::filesystem::exists("/proc/self/task/" + std::to_string(::gettid()) + "/children", error);
  }();
  return listed;
}

std::vector<std::uint32_t> children_of(std::uint32_t pid) {
  std::vector<std::uint32_t> out;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error), end;
       !error && it != end; it.increment(error)) {
    const auto text = folders::read_file(it->path() / "children");
    if (!text) continue;
    std::istringstream in(*text);
    for (std::uint32_t child = 0; in >> child;) out.push_back(child);
  }
  return out;
}

// The processes below `roots` now, each with the parent it was found under.
std::vector<std::pair<std::uint32_t, pid_t>> below(const std::vector<std::uint32_t>& roots) {
  std::vector<std::pair<std::uint32_t, pid_t>> found;
  std::vector<std::uint32_t> parents = roots;
  const auto add = [&](std::uint32_t child, std::uint32_t parent) {
    if (std::ranges::find(parents, child) != parents.end()) return;
    parents.push_back(child);
    found.emplace_back(child, static_cast<pid_t>(parent));
  };
  if (child_lists()) {
    for (std::size_t i = 0; i < parents.size(); ++i) {
      for (const auto child : children_of(parents[i])) add(child, parents[i]);
    }
    return found;
  }
  const auto all = all_processes();
  for (std::size_t i = 0; i < parents.size(); ++i) {
    for (const auto& seen : all) {
      if (static_cast<std::uint32_t>(seen.stat.parent) == parents[i]) add(seen.pid, parents[i]);
    }
  }
  return found;
}

}  // namespace

GameWatch::GameWatch(GameIds ids, std::optional<OwnedProcess> keeper)
    : ids_(ids), keeper_(std::move(keeper)) {}

GameWatch::GameWatch(GameWatch&& other) noexcept
    : ids_(other.ids_),
      keeper_(std::move(other.keeper_)),
      keeper_gone_(other.keeper_gone_),
      given_up_(other.given_up_),
      background_(other.background_),
      scan_session_(other.scan_session_),
      pins_(std::exchange(other.pins_, {})),
      code_(other.code_) {}

GameWatch::~GameWatch() {
  for (const auto& pin : pins_) ::close(pin.fd);
}

bool GameWatch::keeper_alive() const {
  // Held, it is this launcher's unreaped child: its pid can't name another process.
  if (keeper_) return !keeper_gone_;
  return !keeper_gone_ && keeper_lives(ids_);
}

void GameWatch::refresh() {
  std::erase_if(pins_, [&](const Pin& pin) {
    if (!has_ended(pin.fd)) return false;
    ::close(pin.fd);
    scan_session_ = true;  // what it left in the session may not be pinned yet
    return true;
  });
  if (given_up_ || ids_.another_boot) return;
  const bool keeper = keeper_alive();
  const auto pinned = [&](std::uint32_t pid) {
    return std::ranges::find(pins_, pid, &Pin::pid) != pins_.end();
  };
  const auto pin_lives = [&](std::uint32_t pid) {
    const auto it = std::ranges::find(pins_, pid, &Pin::pid);
    return it != pins_.end() && !has_ended(it->fd);
  };
  // The session proves its processes the game's while its leader holds the number, or while a pinned
  // process of it lives (the number can't be given out while the session has a process).
  const auto session_proven = [&] {
    if (ids_.session == 0) return false;
    if (own_session(ids_).session != 0) return true;
    return std::ranges::any_of(pins_, [&](const Pin& pin) {
      const auto stat = read_proc_stat(pin.pid);
      return stat && stat->session == ids_.session && !has_ended(pin.fd);
    });
  };
  constexpr pid_t kItself = -1;
  std::vector<std::uint32_t> roots;
  if (keeper) roots.push_back(ids_.keeper);
  for (const auto& pin : pins_) roots.push_back(pin.pid);
  auto found = below(roots);
  // The keeper of a play recorded before games had one is the game itself.
  if (keeper && !keeper_ && !pinned(ids_.keeper) && !is_launch_helper(ids_.keeper))
    found.emplace_back(ids_.keeper, kItself);
  // While the keeper lives everything of the game is below it; once it is gone, what the session holds
  // beyond the pinned trees is looked for when that may have changed.
  if (!keeper && scan_session_ && session_proven()) {
    scan_session_ = false;
    for (const auto& seen : all_processes()) {
      const auto listed = [&](const auto& entry) { return entry.first == seen.pid; };
      if (in_session(ids_, seen.pid, seen.stat) && std::ranges::none_of(found, listed))
        found.emplace_back(seen.pid, 0);
    }
  }
  for (const auto& [pid, parent] : found) {
    if (pinned(pid)) continue;
    const int fd = pidfd_open(static_cast<pid_t>(pid));
    if (fd < 0) continue;
    // Read again once pinned, and taken only while what proves it the game's still stands after that
    // read: the parent it is under (its keeper, or a pinned process of the game), the session's proof,
    // or the keeper's start.
    const auto now = read_proc_stat(pid);
    bool game = now && is_live(*now);
    if (game && parent == kItself) {
      game = now->start_ticks == ids_.keeper_start && keeper_lives(ids_);
    } else if (game && parent != 0) {
      const auto under = static_cast<std::uint32_t>(now->parent);
      game = (under == ids_.keeper && keeper && (keeper_ || keeper_lives(ids_))) ||
             (under != ids_.keeper && pin_lives(under));
    } else if (game) {
      game = in_session(ids_, pid, *now) && session_proven();
    }
    if (game) {
      pins_.push_back({pid, fd});
    } else {
      ::close(fd);
    }
  }
}

std::vector<std::uint32_t> GameWatch::processes() {
  refresh();
  std::vector<std::uint32_t> pids;
  for (const auto& pin : pins_) {
    if (!has_ended(pin.fd)) pids.push_back(pin.pid);
  }
  return pids;
}

SignalPass GameWatch::signal(int sig) {
  SignalPass pass;
  refresh();
  if (given_up_ || ids_.another_boot) return pass;
  if (sig == SIGTERM && keeper_alive()) {
    // So a stopped keeper can reap what the signal ends.
    if (const int keeper = pidfd_open(static_cast<pid_t>(ids_.keeper)); keeper >= 0) {
      if (process_start_time(ids_.keeper) == ids_.keeper_start) (void)pidfd_send_signal(keeper, SIGCONT);
      ::close(keeper);
    }
  }
  for (const auto& pin : pins_) {
    if (has_ended(pin.fd)) continue;
    if (pidfd_send_signal(pin.fd, sig) == 0) {
      ++pass.signalled;
      if (sig == SIGTERM) (void)pidfd_send_signal(pin.fd, SIGCONT);
    } else if (errno != ESRCH) {
      pass.refused.push_back({pin.pid, process_name(pin.pid), refusal(pin.pid, errno)});
    }
  }
  return pass;
}

void GameWatch::give_up() {
  given_up_ = true;
  for (const auto& pin : pins_) ::close(pin.fd);
  pins_.clear();
  if (keeper_) {
    keeper_->kill();
  } else if (keeper_lives(ids_)) {
    if (const int keeper = pidfd_open(static_cast<pid_t>(ids_.keeper)); keeper >= 0) {
      if (process_start_time(ids_.keeper) == ids_.keeper_start) (void)pidfd_send_signal(keeper, SIGKILL);
      ::close(keeper);
    }
  }
}

GameWatch::Look GameWatch::look() {
  Look look;
  if (ids_.another_boot) return look;
  if (!keeper_gone_) {
    if (keeper_) {
      if (auto end = keeper_->poll()) {
        keeper_gone_ = true;
        code_ = end->code;
        keeper_.reset();
      }
    } else if (!keeper_lives(ids_)) {
      keeper_gone_ = true;
    }
  }
  refresh();
  const bool pinned = std::ranges::any_of(pins_, [](const Pin& pin) { return !has_ended(pin.fd); });
  if (!keeper_gone_) {
    look.running = true;
  } else if (!given_up_ && pinned) {
    // The keeper was ended from outside: the game goes on while a process of it runs, and the keeper's
    // status was not the game's end.
    look.running = true;
    code_.reset();
  }
  if (look.running) {
    // The program has ended and something it left runs on: once so, so for good. A program ended a
    // moment ago whose keeper has not yet reaped it, or has and is about to end, is not that.
    if (!background_ && ids_.session != 0 && ids_.session_start != 0 &&
        process_start_time(ids_.session) != ids_.session_start)
      background_ = keeper_gone_ || pinned;
    look.background = background_;
  } else {
    look.code = code_;
  }
  return look;
}

}  // namespace tarvel::play
