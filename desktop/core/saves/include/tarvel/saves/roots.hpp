#pragma once
// Where a game's saves live on this computer: the folders the root tokens stand for, and the save
// location made of a game's rules. Pure functions; any thread. Nothing here touches the save folders.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarvel/errors/command_error.hpp"
#include "tarvel/records/game_detail.hpp"

namespace tarvel::saves {

/// Selects the form of the Unity data folder.
enum class RootStyle { Windows, Linux, MacOs };

/// The folders the root tokens "{home}" and "{documents}" stand for. Built once, read-only afterwards.
struct SaveRootFolders {
  std::filesystem::path home;
  std::filesystem::path documents;
  RootStyle style = RootStyle::Linux;
  bool operator==(const SaveRootFolders&) const = default;
};

/// A game's save folder on this computer and the patterns that pick its save files. Lives for one
/// operation.
struct LocalSaveLocation {
  std::filesystem::path root;
  std::vector<std::string> include;
  std::vector<std::string> exclude;
  bool operator==(const LocalSaveLocation&) const = default;
};

/// Cloud saves are not used for the game on this computer.
struct SavesOff {
  bool operator==(const SavesOff&) const = default;
};

/// Off, a "save-root-invalid" error, or the location.
using SaveLocationResult = std::variant<SavesOff, errors::CommandError, LocalSaveLocation>;

/// The location of `rules` for `platform`: off when any argument is absent, the rules are disabled or
/// name no location for the platform; the root's expansion error when it does not expand.
SaveLocationResult save_location(const std::optional<SaveRootFolders>& folders,
                                 const std::optional<records::CloudSaves>& rules,
                                 const std::optional<std::string>& platform);

namespace roots {

/// Looks up one environment variable; none when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
/// The home folder the password database names for this user; none when it names none.
using PasswordHome = std::function<std::optional<std::filesystem::path>()>;

/// The root folders on Linux: home is $HOME (unset or empty: the password database's home; neither:
/// none at all, so cloud saves are off); documents is XDG_DOCUMENTS_DIR from "user-dirs.dirs" under
/// $XDG_CONFIG_HOME (when absolute, else home/.config), else home/Documents. Reads that one file.
std::optional<SaveRootFolders> documents_folder(const EnvLookup& env, const PasswordHome& password_home);

/// The same, from the process environment and the password database.
std::optional<SaveRootFolders> documents_folder();

/// The folder XDG_DOCUMENTS_DIR names in the text of a "user-dirs.dirs" file ("$HOME/..." or an absolute
/// path, in double quotes); none when the text names none.
std::optional<std::filesystem::path> xdg_documents_dir(std::string_view file_text,
                                                       const std::filesystem::path& home);

/// `root` ("{home}", "{documents}" or "{unityPersistentDataPath}", then optionally "/" and folder names)
/// as a path. Fails with "save-root-invalid": "The save folder \"{root}\" can't be used: {reason}.", or
/// with the Unity data folder's own error.
std::expected<std::filesystem::path, errors::CommandError> expand_save_root(
    const SaveRootFolders& folders, std::string_view root, const std::optional<records::UnityNames>& unity);

/// The Unity data folder of company and product in the folders' style. Fails with "save-root-invalid"
/// when a name fails `check_folder_name`.
std::expected<std::filesystem::path, errors::CommandError> unity_data_folder(
    const SaveRootFolders& folders, const records::UnityNames& unity);

/// Refuses ("save-root-invalid", "\"{name}\" isn't a valid folder name") an empty name, "." and "..", a
/// name holding "/", "\", ":" or NUL, and one longer than 255 bytes.
std::expected<void, errors::CommandError> check_folder_name(std::string_view name);

}  // namespace roots
}  // namespace tarvel::saves
