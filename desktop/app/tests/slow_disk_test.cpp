// Settings saves on a disk whose fsync the test holds (the hook in `testing/disk_faults`, linked into this
// program): every command that runs on the window thread answers while a save waits on the disk, and a
// change the page makes meanwhile stands beside the change being saved, in memory and in the file.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "account_plugin_fixture.hpp"
#include "tarvel/app/commands/downloads.hpp"
#include "tarvel/app/launcher.hpp"
#include "tarvel/settings/settings_file.hpp"

namespace tarvel::app::test {
namespace {

namespace fs = std::filesystem;
using settings::Settings;

// Only guards against a hang: what is waited for happens at once on any machine.
constexpr auto kHang = std::chrono::seconds(30);

// The hook's switches. Set before any thread of a case starts and cleared after they end, as the hook
// reads them on every fsync.
class HeldDisk {
 public:
  explicit HeldDisk(fs::path dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    ::setenv("TARVEL_SLOW_FSYNC_MATCH", "settings.json.tmp", 1);
    ::setenv("TARVEL_HOLD_FSYNC_DIR", dir_.c_str(), 1);
  }
  ~HeldDisk() {
    release();
    ::unsetenv("TARVEL_HOLD_FSYNC_DIR");
    ::unsetenv("TARVEL_SLOW_FSYNC_MATCH");
  }
  HeldDisk(const HeldDisk&) = delete;
  HeldDisk& operator=(const HeldDisk&) = delete;

  /// Waits until a settings save is held in its fsync.
  bool wait_held() const {
    const auto give_up = std::chrono::steady_clock::now() + kHang;
    // The hook numbers the held calls across the process; any mark in this case's folder is this case's.
    const auto marked = [this] {
      for (const auto& entry : fs::directory_iterator(dir_)) {
        if (entry.path().filename().string().starts_with("held-")) return true;
      }
      return false;
    };
    while (!marked()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  void release() const { std::ofstream(dir_ / "release") << "go"; }

 private:
  fs::path dir_;
};

struct SlowDisk : AccountPluginFixture {
  std::vector<host::Plugin> plugins;

  void SetUp() override {
    AccountPluginFixture::SetUp();
    browser->follow = false;
    ASSERT_TRUE(commands::downloads::manage_downloads(fx.app.handle()));
    {
      // The download queue the speed limit opens keeps to the test's folder.
      auto guard = fx.app.handle().try_state<AppState>()->settings->lock();
      Settings next = guard.live();
      next.library_dir = fx.folder.make_dir("games");
      ASSERT_TRUE(guard.save(next));
    }
    LaunchOptions options;
    options.argv = {"tarvel-launcher"};
    plugins = launcher_plugins(std::move(options)).value();
  }
  void TearDown() override { commands::downloads::on_event(fx.app.handle(), host::RunEvent::exit); }

  host::Reply run(const std::string& plugin, const std::string& command, const std::string& args) const {
    for (const auto& p : plugins) {
      if (p.name != plugin) continue;
      for (const auto& c : p.commands) {
        if (c.name == command) return c.handler(fx.call(plugin, command, args));
      }
    }
    ADD_FAILURE() << "no command " << plugin << "|" << command;
    return host::TextReply{};
  }
  Settings live() const { return fx.app.handle().try_state<AppState>()->settings->snapshot(); }
  fs::path file() const { return fx.folder.path() / "settings.json"; }
};

struct Writer {
  const char* plugin;
  const char* command;
  const char* args;
  std::function<bool(const Settings&)> stands;
};

bool offline_mode(const Settings& s) {
  return settings::load_account_settings(s).offline_mode;
}

TEST_F(SlowDisk, WindowThreadCommandsAnswerWhileASaveWaitsOnTheDiskAndAPageChangeMeanwhileStands) {
  const Writer writers[] = {
      {"account", "set_offline_mode", R"({"on":true})", offline_mode},
      {"downloads", "set_bandwidth_limit", R"({"kibPerSecond":5120})",
       [](const Settings& s) { return s.download_limit_kib == 5120U; }},
      {"play", "set_launch_options", R"({"gameSlug":"demo","options":{"extraArgs":"-x"}})",
       [](const Settings& s) { return s.tail.contains("gameOptions"); }},
      {"update", "set_update_settings", R"({"settings":{"checkForUpdates":false,"channel":"beta"}})",
       [](const Settings& s) { return s.update_channel == settings::Channel::Beta; }},
      {"settings", "set_settings", R"({"changes":{"closeToTray":true}})",
       [](const Settings& s) { return s.close_to_tray; }},
  };
  const std::string sync_args = R"({"gameSlug":"demo","url":"https://tarvel.games/"})";
  int round = 0;
  for (const auto& writer : writers) {
    SCOPED_TRACE(std::string(writer.plugin) + "|" + writer.command);
    // The page's change in this round: the other theme than the one saved before.
    const bool dark = round++ % 2 == 0;
    const auto theme = dark ? settings::Theme::Dark : settings::Theme::Light;
    const std::string page_change =
        std::string(R"({"changes":{"theme":")") + (dark ? "dark" : "light") + R"("}})";
    {
      const HeldDisk disk(fx.folder.path() / ("held-" + std::to_string(round)));
      auto saving =
          std::async(std::launch::async, [&] { return run(writer.plugin, writer.command, writer.args); });
      if (!disk.wait_held()) {
        disk.release();
        FAIL() << "the save never reached the disk: " << json_of(saving.get());
      }

      // Every command of the window thread, while the save is held: each must answer now.
      std::vector<std::pair<std::string, std::future<host::Reply>>> answers;
      for (const auto& p : plugins) {
        for (const auto& c : p.commands) {
          if (c.runs != host::Runs::sync) continue;
          answers.emplace_back(p.name + "|" + c.name,
                               std::async(std::launch::async, [&, name = c.name, plugin = p.name] {
                                 return run(plugin, name, sync_args);
                               }));
        }
      }
      ASSERT_GE(answers.size(), 8U);
      for (auto& [name, answer] : answers) {
        EXPECT_EQ(answer.wait_for(kHang), std::future_status::ready) << name << " waited for the save";
      }
      // The page reads the record (before the held change has landed) and changes the theme.
      const auto read = json_of(run("settings", "get_settings", "{}"));
      EXPECT_TRUE(read.starts_with("{")) << read;
      auto page =
          std::async(std::launch::async, [&] { return run("settings", "set_settings", page_change); });

      disk.release();
      ASSERT_EQ(saving.wait_for(kHang), std::future_status::ready);
      EXPECT_FALSE(json_of(saving.get()).starts_with("error")) << "the held save failed";
      ASSERT_EQ(page.wait_for(kHang), std::future_status::ready);
      EXPECT_TRUE(json_of(page.get()).starts_with("{"));
      for (auto& [name, answer] : answers) (void)answer.get();
    }
    const Settings now = live();
    EXPECT_TRUE(writer.stands(now)) << "the held change was lost";
    EXPECT_EQ(now.theme, theme) << "the page's change was lost";
    const auto stored = settings::read_settings(file());
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(writer.stands(*stored));
    EXPECT_EQ(stored->theme, theme);
  }
}

}  // namespace
}  // namespace tarvel::app::test
