/*
 * Turns environment variables into a per-user base folder and the two folders named under it. A
 * snapshot is taken through a lookup function, data_base_folder picks the base from it by
 * operating system, and the launcher and library folders append their names to that base. No path
 * is created or checked on disk. make_home_absolute has to run before the snapshot is taken, since
 * a snapshot keeps the values it read.
 */
#include "tarvel/folders/data_folders.hpp"

#include <cstdlib>

namespace tarvel::folders {
namespace {

// An empty value must not become an empty path: joined with ".local", it would give a folder
// relative to the current one.
std::optional<std::filesystem::path> present(const EnvLookup& lookup, std::string_view name) {
  auto value = lookup(name);
  if (!value || value->empty()) return std::nullopt;
  return std::filesystem::path(std::move(*value));
}

}  // namespace

FolderEnv folder_env() {
  return folder_env_from([](std::string_view name) -> std::optional<std::string> {
    // Called with our own constant names only, so the std::string copy is always NUL-terminated.
    const char* value = std::getenv(std::string(name).c_str());  // NOLINT(concurrency-mt-unsafe)
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

void make_home_absolute() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): start-up, one thread
    if (value == nullptr || *value == '\0' || std::filesystem::path(value).is_absolute()) continue;
    std::error_code error;
    // With /srv as the current folder, a HOME of "u" becomes /srv/u. The overload with an error
    // code reports an unreadable current folder instead of throwing.
    const auto absolute = std::filesystem::absolute(value, error);
    if (!error) ::setenv(name, absolute.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  }
}

FolderEnv folder_env_from(const EnvLookup& lookup) {
  FolderEnv env;
  env.home = present(lookup, "HOME");
  if (!env.home) env.home = present(lookup, "USERPROFILE");
  env.xdg_data_home = present(lookup, "XDG_DATA_HOME");
  env.local_app_data = present(lookup, "LOCALAPPDATA");
  return env;
}

std::optional<std::filesystem::path> data_base_folder(HostOs os, const FolderEnv& env) {
  switch (os) {
    case HostOs::Windows:
      if (env.local_app_data) return *env.local_app_data;
      if (env.home) return *env.home / "AppData" / "Local";
      return std::nullopt;
    case HostOs::Linux:
      // A relative XDG_DATA_HOME is ignored, never joined to anything.
      if (env.xdg_data_home && env.xdg_data_home->is_absolute()) return *env.xdg_data_home;
      // With XDG_DATA_HOME "data" and HOME "/home/u" the result is /home/u/.local/share.
      if (env.home) return *env.home / ".local" / "share";
      return std::nullopt;
    case HostOs::MacOs:
      if (env.home) return *env.home / "Library" / "Application Support";
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> launcher_data_folder(HostOs os, const FolderEnv& env) {
  auto base = data_base_folder(os, env);
  if (!base) return std::nullopt;
  return *base / kAppIdentifier;
}

std::optional<std::filesystem::path> default_library_folder(HostOs os, const FolderEnv& env) {
  auto base = data_base_folder(os, env);
  if (!base) return std::nullopt;
  return *base / kDefaultLibraryName;
}

}  // namespace tarvel::folders
