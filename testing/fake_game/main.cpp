// A stand-in game for launch tests. Options (other arguments are only recorded):
//   --record=FILE   write what the game was started with: "argv", "cwd", "env", "fd" (descriptor and
//                   target), "sid" and "pid" lines, one value per line after a tab
//   --save=FILE     write a save file first
//   --after-ms=N    wait N ms before ending
//   --exit=N        end with code N (default 0)
//   --forever       never end on its own
//   --own-group     first move to a process group of its own
//   --own-session   first move to a session of its own
//   --daemon        first leave its parent as daemons do: fork, a session of its own, fork again, and
//                   only the last copy goes on (the record names that one)
//   --ignore-term   ignore SIGTERM
//   --all-root      become root in every user id (a set-user-id copy does, as a set-user-id helper
//                   program of a game would): the launcher's user can no longer signal it

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

extern char** environ;

namespace {

std::string option(int argc, char** argv, std::string_view name) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=') {
      return std::string(arg.substr(name.size() + 1));
    }
  }
  return {};
}

bool flag(int argc, char** argv, std::string_view name) {
  for (int i = 1; i < argc; ++i) {
    if (name == argv[i]) return true;
  }
  return false;
}

void record(const std::string& file, int argc, char** argv) {
  // The descriptors the game was started with, listed before the record file adds its own.
  std::string fd_lines;
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(fds);
    while (const dirent* entry = ::readdir(fds)) {
      const std::string name(entry->d_name);
      if (name == "." || name == ".." || std::stoi(name) == own) continue;
      std::error_code ec;
      const auto target = std::filesystem::read_symlink("/proc/self/fd/" + name, ec);
      fd_lines += "fd\t" + name + "\t" + target.string() + "\n";
    }
    ::closedir(fds);
  }
  std::ofstream out(file, std::ios::trunc);
  for (int i = 0; i < argc; ++i) out << "argv\t" << argv[i] << "\n";
  out << "cwd\t" << std::filesystem::current_path().string() << "\n";
  for (char** e = environ; *e != nullptr; ++e) out << "env\t" << *e << "\n";
  out << fd_lines;
  out << "sid\t" << ::getsid(0) << "\n";
  out << "pid\t" << ::getpid() << "\n";
  out << "ppid\t" << ::getppid() << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (flag(argc, argv, "--ignore-term")) ::signal(SIGTERM, SIG_IGN);
  if (flag(argc, argv, "--all-root") && ::setresuid(0, 0, 0) != 0) return 126;
  if (flag(argc, argv, "--own-group")) ::setpgid(0, 0);
  if (flag(argc, argv, "--own-session")) ::setsid();
  if (flag(argc, argv, "--daemon")) {
    if (::fork() != 0) ::_exit(0);
    ::setsid();
    if (::fork() != 0) ::_exit(0);
  }
  if (const auto save = option(argc, argv, "--save"); !save.empty()) {
    std::ofstream(save, std::ios::trunc) << "saved by the game\n";
  }
  // Written to a side file and renamed, so a reader never sees half a record.
  if (const auto file = option(argc, argv, "--record"); !file.empty()) {
    record(file + ".part", argc, argv);
    std::filesystem::rename(file + ".part", file);
  }
  if (flag(argc, argv, "--forever")) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  if (const auto after = option(argc, argv, "--after-ms"); !after.empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(after)));
  }
  const auto code = option(argc, argv, "--exit");
  return code.empty() ? 0 : std::atoi(code.c_str());
}
