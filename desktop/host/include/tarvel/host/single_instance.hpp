#pragma once
// Single instance: the first process of an application identifier owns it on the user's session bus;
// later processes hand their arguments to it and end. A lock file beside the application's data keeps a
// second process off that data even where the bus cannot tell (no bus, a stale one, a refusing one).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tarvel/host/app_handle.hpp"
#include "tarvel/host/error.hpp"
#include "tarvel/host/plugin.hpp"

namespace tarvel::host {

/// Called on the window thread of the first process, once per later start: that start's arguments
/// (program path first) and its working folder.
using SecondInstanceHandler =
    std::function<void(const AppHandle& app, const std::vector<std::string>& args, const std::string& cwd)>;

/// The lock that one running instance holds for as long as it lives (the system lets go of it when the
/// process ends, however it ends, so a killed instance never blocks the next start).
struct InstanceLock {
  /// The lock file, its missing folders made 0700; none: no lock is taken. Asked once, at set-up.
  std::function<std::optional<std::filesystem::path>()> file{};
  /// Written to standard error by a process that finds the lock taken, before it ends.
  std::string taken_message{};
  /// Written to standard error, followed by a line with the file and the system's reason, by a process
  /// that can take no lock there at all, before it ends.
  std::string unusable_message{};
};

/// The plugin "single-instance". Its set-up claims `app_id` on the session bus. When another process
/// already holds it, the set-up hands it `argv` and the working folder, waits for it to take them, and
/// ends this process with exit code 0. Otherwise (this process holds the name, or there is no working
/// bus) it takes `lock`; when another process holds that, this one says `lock.taken_message` and ends
/// with exit code 0. The lock is taken on whatever stands at its name, never through a link: a link there
/// is replaced by a file (its target left as it is); a folder, or a file on a read-only disk, is locked as
/// it is. When no lock can be taken (a missing file on a read-only disk, no locking on that file system),
/// this process says `lock.unusable_message` and why, and ends with exit code 1. The bus channel is the
/// user's own: other users cannot reach it.
Result<Plugin> single_instance_plugin(std::string app_id, std::vector<std::string> argv,
                                      SecondInstanceHandler on_second_instance, InstanceLock lock = {});

}  // namespace tarvel::host
