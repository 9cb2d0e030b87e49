/*
 * Checks how the data folders follow from environment variables, in two stages: the variables are
 * gathered into a FolderEnv, then a base folder is chosen by the rules of the host system and the
 * launcher and library folders are placed in it. The first two tests use made-up values, so the
 * rules of every system are checked on one machine. The last two change the real environment of
 * the process, which later code in it sees as well, so each first sets the variables it checks.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "tarvel/folders/data_folders.hpp"

namespace tarvel::folders {
namespace {

using Vars = std::map<std::string, std::string, std::less<>>;

FolderEnv env_of(const Vars& vars) {
  return folder_env_from([&](std::string_view name) -> std::optional<std::string> {
    // An unset variable gives nullopt and an empty one an empty string, so the code under test
    // sees both kinds and has to treat them alike.
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  });
}

TEST(FolderEnv, EmptyOrUnsetVariablesAreAbsent) {
  struct Case {
    const char* what;
    Vars vars;
    FolderEnv expected;
  };
  // The expected values are home, XDG_DATA_HOME and LOCALAPPDATA, in that order. Spaces and
  // relative paths are kept at this stage; whether a relative path counts is decided when the base
  // folder is chosen.
  const Case cases[] = {
      {"nothing set", {}, {}},
      {"home wins over userprofile", {{"HOME", "/h"}, {"USERPROFILE", "C:\\u"}}, {"/h", {}, {}}},
      {"empty home falls back to userprofile", {{"HOME", ""}, {"USERPROFILE", "C:\\u"}}, {"C:\\u", {}, {}}},
      {"empty userprofile too", {{"HOME", ""}, {"USERPROFILE", ""}}, {}},
      {"values kept as they are",
       {{"HOME", " /h "}, {"XDG_DATA_HOME", "rel"}, {"LOCALAPPDATA", "x"}},
       {" /h ", "rel", "x"}},
      {"empty xdg and localappdata", {{"XDG_DATA_HOME", ""}, {"LOCALAPPDATA", ""}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(env_of(c.vars), c.expected);
  }
}

TEST(DataFolders, BaseLauncherAndLibraryFoldersByHostRules) {
  struct Case {
    const char* what;
    HostOs os;
    FolderEnv env;
    std::optional<std::filesystem::path> base;
  };
  // Linux takes XDG_DATA_HOME only if it is absolute, so "rel/data" with home "/h" gives
  // /h/.local/share. Windows takes LOCALAPPDATA as it is, and macOS looks at home alone.
  const Case cases[] = {
      {"linux absolute xdg", HostOs::Linux, {"/h", "/data", {}}, "/data"},
      {"linux relative xdg is ignored", HostOs::Linux, {"/h", "rel/data", {}}, "/h/.local/share"},
      {"linux without xdg", HostOs::Linux, {"/h", {}, {}}, "/h/.local/share"},
      {"linux relative xdg and no home", HostOs::Linux, {{}, "rel", {}}, std::nullopt},
      {"linux ignores localappdata", HostOs::Linux, {{}, {}, "/l"}, std::nullopt},
      {"windows localappdata unchanged, even relative", HostOs::Windows, {"/h", {}, "rel"}, "rel"},
      {"windows without localappdata", HostOs::Windows, {"/h", "/data", {}}, "/h/AppData/Local"},
      {"windows with nothing", HostOs::Windows, {{}, "/data", {}}, std::nullopt},
      {"macos", HostOs::MacOs, {"/h", "/data", "/l"}, "/h/Library/Application Support"},
      {"macos without home", HostOs::MacOs, {{}, "/data", "/l"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(data_base_folder(c.os, c.env), c.base);
    if (c.base) {
      EXPECT_EQ(launcher_data_folder(c.os, c.env), *c.base / "com.tarvel.launcher");
      EXPECT_EQ(default_library_folder(c.os, c.env), *c.base / "Tarvel Games");
    } else {
      // Without a base there must be no folder at all, rather than a relative one that would land
      // wherever the process runs.
      EXPECT_EQ(launcher_data_folder(c.os, c.env), std::nullopt);
      EXPECT_EQ(default_library_folder(c.os, c.env), std::nullopt);
    }
  }
}

TEST(DataFolders, ProcessEnvironmentSnapshot) {
  ::setenv("HOME", "", 1);
  ::setenv("USERPROFILE", "/profile", 1);
  ::setenv("XDG_DATA_HOME", "relative", 1);
  ::unsetenv("LOCALAPPDATA");
  const FolderEnv env = folder_env();
  // The extra parentheses keep the macro from splitting the braces at their commas.
  EXPECT_EQ(env, (FolderEnv{"/profile", "relative", {}}));
  // The relative XDG_DATA_HOME is passed over, so the path comes from USERPROFILE, which stands in
  // for the empty HOME. The expected path is the Linux one.
  EXPECT_EQ(launcher_data_folder(kHostOs, env), "/profile/.local/share/com.tarvel.launcher");
}

// A relative home names a place only with the folder the launcher started in; it is pinned there
// before the launcher or a game it starts changes folder.
TEST(DataFolders, ARelativeHomeIsMadeAbsoluteAtStartUp) {
  // Read before the call, as the relative home has to be joined to the folder the process is in at
  // that moment.
  const auto here = std::filesystem::current_path();
  ::setenv("HOME", "rel/home", 1);
  ::setenv("USERPROFILE", "/profile", 1);
  ::setenv("XDG_DATA_HOME", "relative", 1);
  make_home_absolute();
  EXPECT_EQ(std::string(std::getenv("HOME")), (here / "rel/home").string());
  EXPECT_EQ(std::string(std::getenv("USERPROFILE")), "/profile");
  // The relative XDG_DATA_HOME is left as it was; the Linux rule ignores it, so the folder below
  // still comes from the home just made absolute.
  EXPECT_EQ(std::string(std::getenv("XDG_DATA_HOME")), "relative");
  EXPECT_EQ(launcher_data_folder(kHostOs, folder_env()), here / "rel/home/.local/share/com.tarvel.launcher");
}

}  // namespace
}  // namespace tarvel::folders
