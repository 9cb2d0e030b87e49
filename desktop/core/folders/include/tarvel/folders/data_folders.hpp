#pragma once
// Where the launcher keeps its per-user files and where games go by default, by the conventions of each
// operating system. Pure functions of an environment snapshot; any thread.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarvel::folders {

/// The operating system whose folder conventions apply.
enum class HostOs { Linux, Windows, MacOs };

/// The system this build runs on.
inline constexpr HostOs kHostOs = HostOs::Linux;

/// The application identifier: the name of the launcher's own data folder.
inline constexpr std::string_view kAppIdentifier = "com.tarvel.launcher";

/// The name of the default library folder, beside the launcher's data folder.
inline constexpr std::string_view kDefaultLibraryName = "Tarvel Games";

/// The environment as far as folders depend on it. A variable that is unset or empty is absent; values
/// are kept as they are (not trimmed, not checked, not normalised).
struct FolderEnv {
  /// "HOME", else "USERPROFILE" (read only when "HOME" is absent).
  std::optional<std::filesystem::path> home;
  /// "XDG_DATA_HOME".
  std::optional<std::filesystem::path> xdg_data_home;
  /// "LOCALAPPDATA".
  std::optional<std::filesystem::path> local_app_data;

  bool operator==(const FolderEnv&) const = default;
};

/// Looks up one environment variable; none when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

/// A fresh snapshot of the process environment. Cannot fail.
FolderEnv folder_env();
/// For start-up, before any other thread runs: a relative HOME or USERPROFILE in the process environment
/// is made absolute against the current folder, the place it names at start. The launcher's folders then
/// never move with a change of folder, and a game, which starts in its own folder, gets the same home.
/// A relative XDG_DATA_HOME stays: the folder rule ignores it. Cannot fail; with no readable current
/// folder the variables stay as they are.
void make_home_absolute();
/// The snapshot taken through `lookup` in place of the process environment.
FolderEnv folder_env_from(const EnvLookup& lookup);

/// The per-user base folder: Linux an absolute XDG_DATA_HOME, else home/.local/share; Windows
/// LOCALAPPDATA as it is, else home/AppData/Local; macOS home/Library/Application Support. None when the
/// environment gives no base.
std::optional<std::filesystem::path> data_base_folder(HostOs os, const FolderEnv& env);

/// The base folder joined with `kAppIdentifier`; none when there is no base.
std::optional<std::filesystem::path> launcher_data_folder(HostOs os, const FolderEnv& env);

/// The base folder joined with "Tarvel Games"; none when there is no base.
std::optional<std::filesystem::path> default_library_folder(HostOs os, const FolderEnv& env);

}  // namespace tarvel::folders
