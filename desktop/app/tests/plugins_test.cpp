#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app_fixture.hpp"
#include "folder_watch.hpp"
#include "tarvel/app/cells.hpp"
#include "tarvel/app/launcher.hpp"

namespace tarvel::app {
namespace {

// A bus name no other process holds, so the single-instance set-up never hands this test over.
LaunchOptions test_options() {
  LaunchOptions options;
  options.argv = {"/usr/bin/tarvel-launcher"};
  options.identifier = "com.tarvel.launcher.test" + std::to_string(::getpid());
  options.opener = std::make_shared<test::RecordingOpener>();
  return options;
}

TEST(PluginsTest, NinePluginsRegisterInTheirOrder) {
  const auto plugins = launcher_plugins(test_options());
  ASSERT_TRUE(plugins.has_value()) << plugins.error().describe();
  std::vector<std::string> names;
  for (const auto& plugin : *plugins) names.push_back(plugin.name);
  EXPECT_EQ(names, (std::vector<std::string>{"single-instance", "deep-link", "window-state", "opener",
                                             "downloads", "account", "play", "update", "settings"}));
}

// Commands that wait on the store take the network lane; those a user needs while it hangs never do.
// Those that may wait minutes (the installer download, the sign-in in the browser) take the transfer
// lane, so that however long they wait the store's commands still find a thread.
TEST(PluginsTest, OnlyCommandsThatWaitOnTheStoreTakeTheNetworkLane) {
  const auto plugins = launcher_plugins(test_options()).value();
  std::map<std::string, host::Runs> lanes;
  for (const auto& plugin : plugins) {
    for (const auto& command : plugin.commands) lanes[plugin.name + "|" + command.name] = command.runs;
  }
  for (const char* name : {"account|me", "account|library", "account|store_games", "account|game",
                           "account|news", "account|claim", "account|sign_out", "play|news", "play|playtime",
                           "play|resolve_conflict", "update|check_update"}) {
    EXPECT_EQ(lanes.at(name), host::Runs::network) << name;
  }
  for (const char* name : {"account|sign_in", "update|download_update"}) {
    EXPECT_EQ(lanes.at(name), host::Runs::transfer) << name;
  }
  for (const char* name :
       {"play|launch", "play|force_stop", "play|running", "play|saves_status", "play|save_backups",
        "account|status", "account|cancel_sign_in", "account|set_offline_mode", "settings|get_settings",
        "update|cancel_update_download", "downloads|queue", "downloads|installed_games"}) {
    EXPECT_NE(lanes.at(name), host::Runs::network) << name;
  }
}

// The own commands that answer from memory alone; every other one reads or writes files (the settings,
// the library folders, the games' states, the queue, the account's stores) and must not run on the
// window thread, where a big game's state or a slow disk would freeze the window.
const std::set<std::string> kFromMemory = {
    "account|ping",
    "downloads|ping",
    "play|ping",
    "update|ping",
    "settings|ping",
    "play|get_launch_options",
    "play|play_now",
    "update|get_update_settings",
    "update|cancel_update_download",
    "settings|get_settings",
    "settings|library_dir",
    "settings|open_external",
};

TEST(PluginsTest, NoCommandThatWorksOnFilesRunsOnTheWindowThread) {
  const auto plugins = launcher_plugins(test_options()).value();
  std::set<std::string> registered;
  for (const auto& plugin : plugins) {
    for (const auto& command : plugin.commands) {
      const auto name = plugin.name + "|" + command.name;
      registered.insert(name);
      if (!kFromMemory.contains(name)) {
        EXPECT_NE(command.runs, host::Runs::sync) << name;
      }
    }
  }
  for (const auto& name : kFromMemory) EXPECT_TRUE(registered.contains(name)) << name;
}

// The list checked on the real handlers: every command left on the window thread, called over a
// data folder with settings, libraries, a queue and an installed game, opens nothing in it.
TEST(PluginsTest, CommandsOnTheWindowThreadOpenNoFile) {
  test::AppFixture fixture;
  const auto data = fixture.folder.path();
  const auto library = fixture.folder.make_dir("library");
  fixture.folder.write("settings.json", R"({"libraryDir": ")" + library.string() + R"("})");
  fixture.folder.write("downloads/libraries.json", R"({"extra": []})");
  fixture.folder.write("downloads/queue.json", R"({"jobs": []})");
  fixture.folder.write("library/demo/.tarvel/installed.json", "{}");
  fixture.folder.write("library/demo/game", "x");
  fixture.place_state();

  const test::FolderWatch watch(data);
  ASSERT_TRUE(watch.ok());
  const auto events = [&] { return watch.events(); };

  const std::string args =
      R"({"gameSlug": "demo", "url": "https://tarvel.games/", "id": 1, "position": 0, "path": ")" +
      library.string() + R"(", "kibPerSecond": 5})";
  const auto plugins = launcher_plugins(test_options()).value();
  (void)events();  // the watches' own walk through the folders
  int called = 0;
  for (const auto& plugin : plugins) {
    for (const auto& command : plugin.commands) {
      if (command.runs != host::Runs::sync) continue;
      ASSERT_EQ(events(), 0U) << "before " << plugin.name << "|" << command.name;
      (void)command.handler(fixture.call(plugin.name, command.name, args));
      EXPECT_EQ(events(), 0U) << plugin.name << "|" << command.name << " touched the data folder";
      ++called;
    }
  }
  EXPECT_GE(called, 10);
}

// What of the cells is placed when a probe plugin's set-up runs, in the order the probes run.
struct Placed {
  bool downloads, account, play, hub, activity;
  bool operator==(const Placed&) const = default;
};

TEST(PluginsTest, CellsArePlacedInPluginOrderWhileBuilding) {
  // The single-instance set-up locks the data folder: a folder of this test's own, not the user's.
  const testing::TempDir data;
  ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  auto plugins = launcher_plugins(test_options()).value();
  std::vector<Placed> seen;
  auto probe = [&seen](const host::AppHandle& app) -> std::expected<void, std::string> {
    seen.push_back({app.try_state<Downloads>() != nullptr, app.try_state<AccountCell>() != nullptr,
                    app.try_state<PlayCell>() != nullptr, app.try_state<Hub>() != nullptr,
                    app.try_state<Activity>() != nullptr});
    return {};
  };
  host::AppBuilder builder;
  int index = 0;
  for (auto& plugin : plugins) {
    builder.plugin(std::move(plugin));
    builder.plugin(host::PluginBuilder("probe-" + std::to_string(index++)).setup(probe).build().value());
  }
  const auto app = std::move(builder).build(host::Context{});
  ::unsetenv("XDG_DATA_HOME");
  ASSERT_TRUE(app.has_value()) << app.error().describe();
  ASSERT_EQ(seen.size(), 9U);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(seen[i], (Placed{false, false, false, false, false})) << i;
  EXPECT_EQ(seen[4], (Placed{true, false, false, false, false}));
  EXPECT_EQ(seen[5], (Placed{true, true, false, false, false}));
  EXPECT_EQ(seen[6], (Placed{true, true, true, false, false}));
  EXPECT_EQ(seen[7], (Placed{true, true, true, true, true}));
  EXPECT_EQ(seen[8], seen[7]);
  const auto activity = app->handle().try_state<Activity>();
  EXPECT_EQ(activity->running_games.load(), 0U);
  EXPECT_EQ(activity->active_downloads.load(), 0U);

  // The downloads set-up filled the chunk-source slot; with no account service every call is refused.
  const auto source = download::chunk_source(app->handle().try_state<Downloads>()->chunk_source);
  ASSERT_TRUE(source.has_value());
  const auto build =
      (*source)->current_build("demo", contracts::Platform::LinuxX64, records::GameChannel::Stable);
  ASSERT_FALSE(build.has_value());
  EXPECT_EQ(build.error(), errors::CoreError::not_signed_in());
}

TEST(PluginsTest, EveryOwnPluginAnswersPingWithItsName) {
  const auto plugins = launcher_plugins(test_options()).value();
  test::AppFixture fixture;
  int answered = 0;
  for (const auto& plugin : plugins) {
    for (const auto& command : plugin.commands) {
      if (command.name != "ping") continue;
      const auto reply = command.handler(fixture.call(plugin.name, "ping"));
      ASSERT_TRUE(std::holds_alternative<host::JsonReply>(reply)) << plugin.name;
      EXPECT_EQ(std::get<host::JsonReply>(reply).text,
                R"({"area":")" + plugin.name + R"(","version":"0.1.0"})");
      ++answered;
    }
  }
  EXPECT_EQ(answered, 5);
}

TEST(PluginsTest, NavigationStaysOnTheLaunchersOwnPage) {
  struct Case {
    std::string_view url;
    bool development;
    bool allowed;
  };
  const Case cases[] = {
      {"tarvel://localhost/index.html", false, true},
      {"tarvel://localhost/#/store/x", false, true},
      {"TARVEL://localhost/", false, true},
      // The host of a scheme other than http(s) is not lower-cased by the parse.
      {"tarvel://LOCALHOST/", false, false},
      {"tarvel://elsewhere/", false, false},
      {"about:blank", false, true},
      {"about:blank#x", false, false},
      {"https://tarvel.games/", false, false},
      {"http://localhost:1420/", false, false},
      {"http://localhost:1420/", true, true},
      {"http://localhost:1421/", true, false},
      {"https://localhost:1420/", true, false},
      {"not a url", true, false},
  };
  for (const auto& c : cases) EXPECT_EQ(navigation_allowed(c.url, c.development), c.allowed) << c.url;
}

TEST(PluginsTest, DataFolderFollowsTheFolderRulesThenTheDesktops) {
  folders::FolderEnv env;
  env.home = "/home/ada";
  EXPECT_EQ(resolve_data_folder(env), std::filesystem::path("/home/ada/.local/share/com.tarvel.launcher"));
  env.xdg_data_home = "/data";
  EXPECT_EQ(resolve_data_folder(env), std::filesystem::path("/data/com.tarvel.launcher"));
  // With no folder in the environment the desktop's own per-user folder serves.
  const auto fallback = resolve_data_folder(folders::FolderEnv{});
  ASSERT_TRUE(fallback.has_value());
  EXPECT_EQ(fallback->filename(), "com.tarvel.launcher");
  EXPECT_TRUE(fallback->is_absolute());
}

TEST(PluginsTest, DeepLinkSchemesComeFromTheConfiguration) {
  EXPECT_EQ(deep_link_schemes({{"deep-link", R"({"desktop":{"schemes":["tarvel-launcher"]}})"}}),
            std::vector<std::string>{"tarvel-launcher"});
  EXPECT_TRUE(deep_link_schemes({}).empty());
  EXPECT_TRUE(deep_link_schemes({{"deep-link", "{"}}).empty());
}

}  // namespace
}  // namespace tarvel::app
