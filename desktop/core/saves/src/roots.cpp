/*
 * Turns a game's save rules into the folder on this computer that holds its saves. save_location
 * picks the rule for the platform and hands its root to expand_save_root, which swaps the leading
 * token for a folder from SaveRootFolders and appends the remaining parts one by one. Those base
 * folders come from documents_folder, which asks the lookups it is given for the home folder and
 * reads user-dirs.dirs for the documents folder. Names taken from a rule or from Unity pass
 * check_folder_name before they are joined.
 */
#include "tarvel/saves/roots.hpp"

#include <string>

#include "tarvel/folders/read_file.hpp"

namespace tarvel::saves {
namespace {

errors::CommandError invalid_root(std::string_view root, std::string_view reason) {
  std::string message = "The save folder \"";
  message += root;
  message += "\" can't be used: ";
  message += reason;
  message += '.';
  return errors::CommandError::make("save-root-invalid", std::move(message));
}

}  // namespace

// Missing rules, platform or folders, a platform without an entry, and rules switched off all give
// SavesOff, which is no error. Only a root that can't be expanded gives one.
SaveLocationResult save_location(const std::optional<SaveRootFolders>& folders,
                                 const std::optional<records::CloudSaves>& rules,
                                 const std::optional<std::string>& platform) {
  if (!rules || !platform || !folders) return SavesOff{};
  const auto entry = rules->platforms.find(*platform);
  if (entry == rules->platforms.end() || !rules->enabled) return SavesOff{};
  auto root = roots::expand_save_root(*folders, entry->second.root, rules->unity);
  if (!root) return root.error();
  return LocalSaveLocation{std::move(*root), entry->second.include, entry->second.exclude};
}

namespace roots {

std::optional<std::filesystem::path> xdg_documents_dir(std::string_view file_text,
                                                       const std::filesystem::path& home) {
  static constexpr std::string_view kKey = "XDG_DOCUMENTS_DIR=";
  std::optional<std::filesystem::path> found;
  while (!file_text.empty()) {
    // Without a newline, end is npos: substr then takes the whole rest as the line, and file_text
    // becomes empty, which ends the loop after a last line that has no line break.
    const std::size_t end = file_text.find('\n');
    std::string_view line = file_text.substr(0, end);
    file_text = end == std::string_view::npos ? std::string_view{} : file_text.substr(end + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
      line.remove_suffix(1);
    }
    // An unquoted or half-quoted value is skipped and leaves an earlier find standing. The size
    // check keeps a lone quote from counting as both the opening and the closing one.
    if (line.size() < 2 || line.front() != '"' || line.back() != '"') continue;
    std::string value;
    for (std::size_t i = 1; i + 1 < line.size(); ++i) {
      // A backslash gives way to the character after it, so a\"b is read as a"b. The bound keeps
      // the closing quote from being taken as the escaped character.
      if (line[i] == '\\' && i + 2 < line.size()) ++i;
      value += line[i];
    }
    // The last assignment wins, as when the shell reads the file.
    if (value.starts_with("$HOME/") && value.size() > 6) {
      // Only what follows "$HOME/" is joined: "$HOME/Docs" with home /home/ann gives
      // /home/ann/Docs. With its slash left on, the rest would be absolute and replace home.
      found = home / value.substr(6);
    } else if (value.starts_with('/')) {
      found = std::filesystem::path(value);
    } else {
      // Any other value, a bare "$HOME/" included, also drops an earlier find, so documents_folder
      // falls back to Documents under home.
      found.reset();
    }
  }
  return found;
}

std::optional<SaveRootFolders> documents_folder(const EnvLookup& env, const PasswordHome& password_home) {
  std::optional<std::filesystem::path> home;
  if (auto value = env("HOME"); value && !value->empty()) home = std::filesystem::path(*value);
  // The password database is asked only when HOME is unset or empty.
  if (!home) home = password_home();
  if (!home || home->empty()) return std::nullopt;

  std::filesystem::path config = *home / ".config";
  // A relative or empty XDG_CONFIG_HOME is ignored and .config under home stays in use.
  if (auto value = env("XDG_CONFIG_HOME"); value && value->starts_with('/')) config = *value;
  std::optional<std::filesystem::path> documents;
  if (auto text = folders::read_file(config / "user-dirs.dirs")) documents = xdg_documents_dir(*text, *home);
  if (!documents) documents = *home / "Documents";
  return SaveRootFolders{*home, std::move(*documents), RootStyle::Linux};
}

std::expected<std::filesystem::path, errors::CommandError> expand_save_root(
    const SaveRootFolders& folders, std::string_view root, const std::optional<records::UnityNames>& unity) {
  const std::size_t close = root.find('}');
  if (!root.starts_with('{') || close == std::string_view::npos) {
    return std::unexpected(invalid_root(root, "it must start with a token such as {home}"));
  }
  // For "{home}/a/b", close is 5, the token is "{home}" and the rest is "/a/b".
  const std::string_view token = root.substr(0, close + 1);
  std::filesystem::path base;
  if (token == "{home}") {
    base = folders.home;
  } else if (token == "{documents}") {
    base = folders.documents;
  } else if (token == "{unityPersistentDataPath}") {
    if (!unity) return std::unexpected(invalid_root(root, "the game has no Unity company and product"));
    auto folder = unity_data_folder(folders, *unity);
    if (!folder) return std::unexpected(std::move(folder.error()));
    base = std::move(*folder);
  } else {
    return std::unexpected(invalid_root(root, "unknown token " + std::string(token)));
  }

  std::string_view rest = root.substr(close + 1);
  if (rest.empty()) return base;
  if (rest.front() != '/' && rest.front() != '\\') {
    return std::unexpected(invalid_root(root, "a path after the token must start with /"));
  }
  // Exactly one separator is dropped, so "{home}//a" and "{home}/" both leave an empty part, which
  // is refused below.
  rest.remove_prefix(1);
  for (;;) {
    // Both kinds of slash split the path, so one rule gives the same parts however it was written.
    const std::size_t cut = rest.find_first_of("/\\");
    const std::string_view part = rest.substr(0, cut);
    if (!check_folder_name(part)) {
      return std::unexpected(invalid_root(root, "it may not contain .., . or empty parts"));
    }
    base /= std::string(part);
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return base;
}

std::expected<std::filesystem::path, errors::CommandError> unity_data_folder(
    const SaveRootFolders& folders, const records::UnityNames& unity) {
  // Checked before joining: an absolute name would replace the path built so far, and ".." would
  // climb out of it.
  for (const std::string* name : {&unity.company, &unity.product}) {
    if (auto checked = check_folder_name(*name); !checked) return std::unexpected(std::move(checked.error()));
  }
  switch (folders.style) {
    case RootStyle::Windows:
      return folders.home / "AppData" / "LocalLow" / unity.company / unity.product;
    case RootStyle::MacOs:
      return folders.home / "Library" / "Application Support" / unity.company / unity.product;
    case RootStyle::Linux:
      break;
  }
  return folders.home / ".config" / "unity3d" / unity.company / unity.product;
}

std::expected<void, errors::CommandError> check_folder_name(std::string_view name) {
  const bool refused = name.empty() || name == "." || name == ".." || name.size() > 255 ||
                       name.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos;
  if (refused) {
    return std::unexpected(errors::CommandError::make(
        "save-root-invalid", "\"" + std::string(name) + "\" isn't a valid folder name"));
  }
  return {};
}

}  // namespace roots
}  // namespace tarvel::saves
