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
  /// As `unusable_message`, followed by the folder and the system's reason, when the lock file's folder
  /// can't be made (a file in its way, a read-only disk): the data folder itself is what is missing.
  std::string no_folder_message{};
  /// As `unusable_message`, where the file system has no locks at all and no session bus keeps one
  /// instance per session either.
  std::string no_locks_message{};
  /// Written to standard error (the process's log), followed by the file and the system's reason, by a
  /// process that runs without the lock because the file system has none and the bus keeps it the only
  /// instance in the session.
  std::string unlocked_notice{};
  /// The title of the window in which a process that refuses to start says why (its words are the
  /// message written to standard error).
  std::string refusal_title{};
};

/// The plugin "single-instance". Its set-up claims `app_id` on the session bus. When another process
/// already holds it, the set-up hands it `argv` and the working folder, waits for it to take them, and
/// ends this process with exit code 0. Otherwise (this process holds the name, or there is no working
/// bus) it takes `lock`; when another process holds that, this one says `lock.taken_message` and ends
/// with exit code 0. The lock is taken on whatever stands at its name, never through a link: a link there
/// is replaced by a file (its target left as it is); a folder, or a file on a read-only disk, is locked as
/// it is. Where the file system has no locks (flock fails with ENOLCK, EOPNOTSUPP or ENOSYS), a process
/// that holds the name on the bus runs without the lock and says `lock.unlocked_notice`; one without a
/// bus says `lock.no_locks_message` and ends with exit code 1. When no lock can be taken for another
/// reason (a missing file on a read-only disk, a socket at its name), this process says
/// `lock.unusable_message` (`lock.no_folder_message` when the lock's folder can't be made) and why, and
/// ends with exit code 1. A process that ends with exit code 1 also
/// shows its words in a message window titled `lock.refusal_title` when a display can be opened, and
/// ends once the user closes it. The bus channel is the user's own: other users cannot reach it.
Result<Plugin> single_instance_plugin(std::string app_id, std::vector<std::string> argv,
                                      SecondInstanceHandler on_second_instance, InstanceLock lock = {});

}  // namespace tarvel::host
