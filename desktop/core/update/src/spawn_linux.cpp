/*
 * Starts the program of a relaunch plan as a detached helper process. spawn collects the
 * attributes, file actions, arguments and environment in local objects, which must all stay alive
 * until posix_spawn returns. A success means that the helper was started and says nothing of how
 * its work ends.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <vector>

#include "tarvel/update/install.hpp"

extern char** environ;

namespace tarvel::update {
namespace {

// Ties both posix_spawn objects to a scope, so every return from spawn destroys them. Copying is
// deleted because two copies would destroy the same objects twice.
struct Actions {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  Actions() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~Actions() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  Actions(const Actions&) = delete;
  Actions& operator=(const Actions&) = delete;
};

std::vector<std::string> helper_environment(const std::vector<EnvChange>& changes) {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) env.emplace_back(*entry);
  for (const auto& change : changes) {
    // The "=" keeps a change to PATH from removing PATH_EXTRA=1. The old line goes in either case,
    // so a change without a value unsets the variable.
    const std::string prefix = change.name + "=";
    std::erase_if(env, [&](const std::string& line) { return line.starts_with(prefix); });
    if (change.value) env.push_back(prefix + *change.value);
  }
  return env;
}

}  // namespace

std::expected<void, UpdateError> spawn(const RelaunchPlan& plan) {
  Actions a;
  // A session of its own, so the helper outlives the launcher and its terminal; nothing of ours leaks in.
  short flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setflags(&a.attr, flags);
  // A signal mask and ignored signals survive exec, so the helper gets an empty mask and default
  // handling instead of the launcher's.
  posix_spawnattr_setsigmask(&a.attr, &none);
  posix_spawnattr_setsigdefault(&a.attr, &all);
  posix_spawn_file_actions_addopen(&a.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&a.actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&a.actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&a.actions, 3);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(plan.program.c_str()));
  for (const auto& arg : plan.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  auto env_lines = helper_environment(plan.env);
  std::vector<char*> envp;
  // These pointers lead into env_lines, which must not change from here until the spawn.
  for (auto& line : env_lines) envp.push_back(line.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  // A bare name is searched along PATH; one with a slash is used as the path it is.
  const bool has_folder = plan.program.find('/') != std::string::npos;
  const int error =
      has_folder ? posix_spawn(&pid, plan.program.c_str(), &a.actions, &a.attr, argv.data(), envp.data())
                 : posix_spawnp(&pid, plan.program.c_str(), &a.actions, &a.attr, argv.data(), envp.data());
  // posix_spawn returns the error number itself, so errno isn't consulted.
  if (error != 0) return std::unexpected(UpdateError::io(std::system_category().message(error)));
  return {};
}

}  // namespace tarvel::update
