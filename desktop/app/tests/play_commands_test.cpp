// The "play" plugin through its handlers: argument reading, the shared service and its account side,
// launch options, and the run-event hooks.

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "app_fixture.hpp"
#include "fake_secret_backend.hpp"
#include "tarvel/app/cells.hpp"
#include "tarvel/app/commands/account.hpp"
#include "tarvel/app/commands/play.hpp"
#include "tarvel/folders/atomic_file.hpp"
#include "tarvel/folders/read_file.hpp"
#include "tarvel/play/play_backend.hpp"
#include "tarvel/play/service.hpp"
#include "tarvel/testing/temp_dir.hpp"

namespace tarvel::app {
namespace {

namespace core = tarvel::play;
using commands::play::PlayBackendSource;

// Calls the play plugin's command handlers and its run-event hook directly, then checks the
// replies, the play service behind them and the files in the state folder. The fixture manages a
// PlayBackendSource whose get function counts its calls and can be told to fail, so a test can
// tell whether and when the service was built. OfflineBackend is what that source hands out: its
// library, game and news calls all answer with the same offline error. The last test leaves the
// source out and sets up the account plugin beside the play plugin instead.
class OfflineBackend final : public core::PlayBackend {
 public:
  std::string device_id() const override { return "device-1"; }
  std::shared_ptr<const api::ApiClient> online_client() const override { return nullptr; }
  core::BackendAnswer<records::LibraryResponse> library() override { return offline(); }
  core::BackendAnswer<records::GameDetail> game(std::string_view) override { return offline(); }
  core::BackendAnswer<records::Page<records::NewsPost>> news_page(std::string_view) override {
    return offline();
  }

 private:
  // Returns the bare unexpected value, which converts to each of the three answer types, so one
  // helper serves them all.
  static std::unexpected<core::BackendError> offline() {
    return std::unexpected(core::BackendError{"offline-mode", "Offline.", true});
  }
};

struct PlayCommandsTest : ::testing::Test {
  test::AppFixture fixture;
  host::Plugin plugin = commands::play::init().value();
  // Atomic, like the counter below, because the source can be called from several caller threads
  // or from the start-up task.
  std::atomic<bool> account_broken{false};
  std::atomic<int> account_builds{0};

  // The source has to be managed before the first command that needs the service, since that
  // command builds it. The plugin is set up first and adds the PlayCell that the helpers below
  // look up.
  void SetUp() override {
    fixture.place_state();
    ASSERT_TRUE(plugin.setup(fixture.app.handle()));
    fixture.app.handle().emplace<Activity>();
    auto source = std::make_shared<PlayBackendSource>();
    source->get = [this](const host::AppHandle&)
        -> std::expected<std::shared_ptr<core::PlayBackend>, errors::CommandError> {
      // Counted before the failure check, so failed attempts count too.
      account_builds++;
      if (account_broken)
        return std::unexpected(errors::CommandError::from_texts("keyring", "No keyring answered."));
      return std::make_shared<OfflineBackend>();
    };
    fixture.app.handle().manage(source);
  }
  // Looks into the cell without filling it: a test that never built the service has nothing to
  // shut down, and a failed setup may have left no cell at all.
  void TearDown() override {
    if (auto cell = fixture.app.handle().try_state<PlayCell>()) {
      if (auto service = cell->service.get()) (*service)->shutdown();
    }
  }

  // Finds the handler by name and calls it on the test's own thread. An unknown name is recorded
  // as a failure and answered with an empty text reply, so the test can run on.
  host::Reply invoke(const std::string& command, const std::string& args = "{}") {
    for (const auto& c : plugin.commands) {
      if (c.name == command) return c.handler(fixture.call("play", command, args));
    }
    ADD_FAILURE() << "no command " << command;
    return host::TextReply{};
  }

  // Reads the cell without building anything; null means no service was built so far. Tests use it
  // to check for the service without causing it.
  std::shared_ptr<core::PlayService> service() {
    auto cell = fixture.app.handle().try_state<PlayCell>()->service.get();
    return cell ? *cell : nullptr;
  }
};

// Turns any reply into one string: JSON as it is, an ErrorReply as "error code: message", plain
// text behind "text ". The prefixes let a test tell a refused argument from an error of the
// command itself.
std::string json_of(const host::Reply& reply) {
  if (const auto* json = std::get_if<host::JsonReply>(&reply)) return json->text;
  if (const auto* error = std::get_if<host::ErrorReply>(&reply))
    return "error " + error->code + ": " + error->message;
  return "text " + std::get<host::TextReply>(reply).text;
}

TEST_F(PlayCommandsTest, AFailingAccountFailsCommandsUntilItRecoversWhilePingAlwaysAnswers) {
  account_broken = true;
  EXPECT_EQ(json_of(invoke("ping")), R"({"area":"play","version":"0.1.0"})");
  // Asked twice to show that a failure isn't remembered: each call goes to the source again.
  EXPECT_EQ(json_of(invoke("running")), "error keyring: No keyring answered.");
  EXPECT_EQ(json_of(invoke("running")), "error keyring: No keyring answered.");
  // A failed build leaves the cell empty, which is what allows the later call to succeed.
  EXPECT_EQ(service(), nullptr);
  account_broken = false;
  EXPECT_EQ(json_of(invoke("running")), "[]");
  // Text that is no valid slug still gets zero totals here, not an error.
  EXPECT_EQ(json_of(invoke("playtime", R"({"gameSlug":"Any Text"})")),
            R"({"totalSeconds":0,"lastPlayedAt":null,"unsyncedSeconds":0,"unsyncedSessions":0,)"
            R"("runningSince":null,"recent":[]})");
  // Two failed attempts and one that succeeded; ping made none, and playtime used the service that
  // running had built.
  EXPECT_EQ(account_builds.load(), 3);
}

TEST_F(PlayCommandsTest, CommandsAtOnceShareOneService) {
  std::vector<std::expected<std::shared_ptr<core::PlayService>, errors::CommandError>> got(8);
  {
    // The threads are joined when this vector goes out of scope, so all results are written before
    // they are read. Each thread writes its own element of a vector that no longer grows, so no
    // lock is needed.
    std::vector<std::jthread> callers;
    for (auto& slot : got)
      callers.emplace_back([&] { slot = commands::play::play_cell(fixture.app.handle()); });
  }
  for (const auto& g : got) {
    ASSERT_TRUE(g);
    EXPECT_EQ(*g, service());
  }
  EXPECT_EQ(account_builds.load(), 1);
}

TEST_F(PlayCommandsTest, ArgumentsAreCheckedBeforeAnythingElse) {
  // With the account broken, a command that reached it would answer with the keyring error instead
  // of the one expected.
  account_broken = true;
  EXPECT_EQ(json_of(invoke("force_stop", R"({"gameSlug":"demo","confirm":"yes"})")),
            "text invalid args `confirm` for command `force_stop`: expected a boolean");
  EXPECT_EQ(json_of(invoke("force_stop", R"({"gameSlug":"demo"})")),
            "text invalid args `confirm` for command `force_stop`: missing required key confirm");
  EXPECT_EQ(json_of(invoke("force_stop", R"({"confirm":true})")),
            "text invalid args `gameSlug` for command `force_stop`: missing required key gameSlug");
  // An answer that needs no account: the game isn't installed, so launch stops before the service
  // is built.
  EXPECT_EQ(json_of(invoke("launch", R"({"gameSlug":"Demo"})")),
            "error not-installed: This game isn't installed.");
  EXPECT_EQ(json_of(invoke("launch", "{}")),
            "text invalid args `gameSlug` for command `launch`: missing required key gameSlug");
  // None of the refusals above touched the account. The account works from here on, because the
  // checks on confirm and on a running game come next.
  EXPECT_EQ(account_builds.load(), 0);
  account_broken = false;
  EXPECT_EQ(json_of(invoke("force_stop", R"({"gameSlug":"demo","confirm":false})")),
            "error confirm-required: Stopping a game loses anything it hasn't saved; confirm to stop it.");
  EXPECT_EQ(json_of(invoke("force_stop", R"({"gameSlug":"demo","confirm":true})")),
            "error not-running: This game isn't running.");
}

TEST_F(PlayCommandsTest, LaunchOptionsAreStoredInTheSettingsAndAnnounced) {
  // Reading options for text that is no slug gives the defaults, while storing them under it is
  // refused.
  EXPECT_EQ(json_of(invoke("get_launch_options", R"({"gameSlug":"Not A Slug"})")),
            R"({"extraArgs":"","env":{},"skipCloudSaves":false})");
  EXPECT_EQ(json_of(invoke("set_launch_options", R"({"gameSlug":"Not A Slug","options":{}})")),
            "error not-found: There is no such game.");
  // An environment entry is written as NAME=value, so a name can't contain an equals sign.
  EXPECT_EQ(json_of(invoke("set_launch_options", R"({"gameSlug":"demo","options":{"env":{"PATH=X":"1"}}})")),
            R"(error invalid-options: "PATH=X" can't be used as an environment variable name.)");
  // A result of 0 from rfind started at 0 means the text begins with these words; what follows
  // them is left open.
  EXPECT_EQ(json_of(invoke("set_launch_options", R"({"gameSlug":"demo","options":{"skipCloudSaves":"no"}})"))
                .rfind("text invalid args `options` for command `set_launch_options`", 0),
            0U);
  // Neither the read nor the refused changes have announced anything.
  EXPECT_TRUE(fixture.sink->events().empty());

  // Options may also come as an array, read by position: "-w" is extraArgs and the object is env.
  // The third value is left out and becomes false.
  EXPECT_EQ(json_of(invoke("set_launch_options", R"({"gameSlug":"demo","options":["-w",{"B":"2"}]})")),
            R"({"extraArgs":"-w","env":{"B":"2"},"skipCloudSaves":false})");
  EXPECT_EQ(json_of(invoke("get_launch_options", R"({"gameSlug":"demo"})")),
            R"({"extraArgs":"-w","env":{"B":"2"},"skipCloudSaves":false})");
  // An empty object replaces the stored options as a whole; it isn't merged with them.
  EXPECT_EQ(json_of(invoke("set_launch_options", R"({"gameSlug":"demo","options":{}})")),
            R"({"extraArgs":"","env":{},"skipCloudSaves":false})");
  const auto file = folders::read_file(fixture.folder.path() / "settings.json");
  ASSERT_TRUE(file);
  // Options that are all back at their defaults leave no entry for the game in the file.
  EXPECT_NE(file->find(R"("gameOptions": {})"), std::string::npos) << *file;
  const auto events = fixture.sink->events();
  // One event for each of the two stored changes.
  ASSERT_EQ(events.size(), 2U);
  EXPECT_TRUE(std::holds_alternative<frontend::SettingsChangedEvent>(events[1]));
}

TEST_F(PlayCommandsTest, ReadyBuildsTheServiceOnlyWhenAGameWasLeftRunning) {
  // With no session on disk, start-up must not touch the account.
  plugin.on_event(fixture.app.handle(), host::RunEvent::ready);
  EXPECT_EQ(account_builds.load(), 0);
  EXPECT_EQ(service(), nullptr);

  // A session an earlier run left open, whose process is long gone.
  core::sessions::StoreFile file;
  // The two times are 1000 and 2000; the second is the last heartbeat, where the session is
  // expected to end.
  file.running.push_back(
      {"s-1", "demo", "g-1", "device-1", 1, 0, 1000, 2000, true, std::nullopt, std::nullopt});
  ASSERT_TRUE(folders::write_file_atomic(fixture.folder.path() / "play/sessions.json",
                                         core::sessions::store_text(file)));
  plugin.on_event(fixture.app.handle(), host::RunEvent::ready);
  // The background task ends the session at its last heartbeat.
  for (;;) {
    // Only looks at the cell, so it is the background task that builds the service, as the count
    // of 1 at the end confirms.
    auto built = service();
    if (built && built->sessions().running_sessions()->empty()) break;
    ::usleep(1000);  // waiting for the start-up task, not for time to pass
  }
  const auto pieces = service()->sessions().unsynced_sessions();
  ASSERT_EQ(pieces->size(), 1U);
  // The heartbeat's time, not the time at which the start-up task found the session.
  EXPECT_EQ((*pieces)[0].ended_ms, 2000);
  EXPECT_EQ(account_builds.load(), 1);
}

TEST_F(PlayCommandsTest, ExitAbortsWatchersAndLeavesTheirSessionsRunning) {
  // An exit before any use must not build a service just to shut it down.
  plugin.on_event(fixture.app.handle(), host::RunEvent::exit);
  EXPECT_EQ(service(), nullptr);

  // Holding the service here lets the test read its store after the exit event.
  auto built = commands::play::play_cell(fixture.app.handle()).value();
  // With exec, sleep takes over the shell's process, so the child's pid is that of the sleeping
  // program itself.
  auto child = core::spawn_process({"/bin/sh", {"-c", "exec sleep 600"}, "/", {}}).value();
  // Taken now because the child is moved away below, when the service starts to track it.
  const auto pid = static_cast<std::uint32_t>(child.pid());
  const core::sessions::RunningSession session{"s-1",
                                               "demo",
                                               "g-1",
                                               "device-1",
                                               pid,
                                               core::process_start_time(pid).value(),
                                               1000,
                                               1000,
                                               false,
                                               std::nullopt,
                                               std::nullopt,
                                               child.game_pid(),
                                               child.game_start()};
  ASSERT_TRUE(built->sessions().start_session(session));
  built->track_running_game(session, std::move(child));
  // Only the start of the reply is compared, since the pid differs on every run.
  EXPECT_EQ(json_of(invoke("running")).find(R"([{"gameSlug":"demo","sessionId":"s-1","pid":)"), 0U);
  plugin.on_event(fixture.app.handle(), host::RunEvent::exit);
  while (built->live_watchers() != 0) ::usleep(1000);  // waiting for the abort to land
  // The session is still recorded as running, so a later start can find it.
  EXPECT_EQ(built->sessions().running_sessions()->size(), 1U);
  // The exit left the process alive, so the test has to end it. The start time goes along with the
  // pid because a pid can be used again by another process.
  ASSERT_TRUE(core::terminate_process(pid, session.process_start));
}

// Without a backend source the play service and the chunk source take the account service itself.
TEST(PlayAccountSide, ThePlayServiceAndTheChunkSourceUseTheOneAccountService) {
  test::AppFixture fixture;
  testing::TempDir outside;
  fixture.place_state();
  auto account_plugin = commands::account::init().value();
  auto play_plugin = commands::play::init().value();
  ASSERT_TRUE(account_plugin.setup(fixture.app.handle()));
  ASSERT_TRUE(play_plugin.setup(fixture.app.handle()));
  // Must be managed before client_getter is called below, because that call builds the account
  // service.
  auto seams = std::make_shared<commands::account::AccountSeams>();
  seams->seams.secret_backend = std::make_shared<auth::FakeBackend>(auth::FakeBackend::Mode::Failing);
  seams->seams.machine_id_path = outside.write("machine-id", "0123456789abcdef");
  fixture.app.handle().manage(seams);

  const auto getter = commands::play::client_getter(fixture.app.handle());  // builds the account service
  const auto client = getter();
  auto service = commands::play::play_cell(fixture.app.handle());
  ASSERT_TRUE(service) << service.error().message;
  auto account = commands::account::account_service(fixture.app.handle());
  ASSERT_TRUE(account);
  // The cast gives the address of the account service's PlayBackend part, so the two pointers can
  // be compared as the same type.
  EXPECT_EQ((*service)->backend().get(), static_cast<core::PlayBackend*>(account->get()));
  // The account service's client for the person signed in (nobody here: it sends no token).
  ASSERT_NE(client, nullptr);
  // Compares the HTTP object inside the clients, not the clients themselves: what has to be shared
  // is the transport.
  EXPECT_EQ(client->http, (*account)->api()->http);
  EXPECT_EQ(client->tokens, nullptr);
  ASSERT_NE(getter(), nullptr);
  EXPECT_EQ(getter()->http, client->http);
  (*service)->shutdown();
}

}  // namespace
}  // namespace tarvel::app
