/*
 * Drives the update commands through replaceable seams: a local HTTP server plays the update
 * service, a generated key signs the offers, and restarts and exits are recorded instead of
 * carried out. The hub and the seams are managed first and the state is placed later by each test,
 * because commands must answer "not-ready" until then and the manager is built only when a command
 * needs it. From there the tests follow an offer through check, download and install, and end held
 * requests by the exit hook, the idle limit or the cancel command.
 */
#include "tarvel/app/commands/update.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

#include "app_fixture.hpp"
#include "tarvel/app/cells.hpp"
#include "tarvel/contracts/encoding.hpp"
#include "tarvel/testing/ed25519.hpp"
#include "tarvel/testing/fake_clock.hpp"
#include "tarvel/testing/http_server.hpp"
#include "tarvel/trust/launcher_keys.hpp"

namespace tarvel::app {
namespace {

namespace cmd = commands::update;
using testing::Answer;

// Binary mode matters because this also reads back the installed AppImage, which is compared byte
// for byte with what the server sent.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Folds the three kinds of reply into one string. Errors read "code: message" and bare texts get
// the prefix "text: ", so a test can tell a refused argument from an error of the command itself.
std::string json_of(const host::Reply& reply) {
  if (const auto* error = std::get_if<host::ErrorReply>(&reply)) return error->code + ": " + error->message;
  if (const auto* text = std::get_if<host::TextReply>(&reply)) return "text: " + text->text;
  return std::get<host::JsonReply>(reply).text;
}

class UpdateCommandsTest : public ::testing::Test {
 protected:
  // The state is left out here on purpose: tests that change a seam or write a settings file do so
  // before they call place_state.
  void SetUp() override {
    ASSERT_TRUE(cmd::manage_hub(fixture_.app.handle()).has_value());
    auto seams = std::make_shared<cmd::UpdateSeams>();
    seams->env = [this](std::string_view name) -> std::optional<std::string> {
      // Points the update service at the local server. Other names count as unset, so the
      // variables of the machine running the test have no say through this seam.
      if (name == "TARVEL_LAUNCHER_API") return server_.base_url() + "/api/v1";
      return std::nullopt;
    };
    // The key id must equal the default kid of offer(), or the signed offers would not be trusted.
    seams->keys = testing::trust(key_, "update-2026-1");
    seams->install_method = [this] {
      return tarvel::update::InstallMethod::appimage(fixture_.folder.path() / "Old.AppImage");
    };
    // Reports success without starting anything, so the install goes on to its exit request and
    // the plan can be examined afterwards.
    seams->spawn =
        [this](const tarvel::update::RelaunchPlan& plan) -> std::expected<void, tarvel::update::UpdateError> {
      spawned_.push_back(plan);
      return {};
    };
    seams->request_exit = [this](int code) { exits_.push_back(code); };
    seams->emit_progress = [](const cmd::UpdateProgress&) {};
    fixture_.app.handle().manage(seams);
  }

  host::Reply call(std::string command, std::string args = "{}") {
    const auto invocation = fixture_.call("update", command, std::move(args));
    if (command == "update_status") return cmd::update_status(invocation);
    if (command == "check_update") return cmd::check_update(invocation);
    if (command == "download_update") return cmd::download_update(invocation);
    if (command == "cancel_update_download") return cmd::cancel_update_download(invocation);
    if (command == "install_and_restart") return cmd::install_and_restart(invocation);
    if (command == "get_update_settings") return cmd::get_update_settings(invocation);
    return cmd::set_update_settings(invocation);
  }

  // Publishes a signed offer and the installer it points to. Hash and size are computed from the
  // same bytes that /dl serves, so a complete download matches its offer; a test that wants
  // another outcome replaces the answer of one route afterwards.
  void offer(const std::string& version, const std::string& bytes, std::string_view kid = "update-2026-1") {
    const nlohmann::json payload{{"format", "tarvel-launcher-update/1"},
                                 {"version", version},
                                 {"platform", "linux"},
                                 {"arch", "x64"},
                                 {"channel", "stable"},
                                 {"url", server_.url("/dl")},
                                 {"sha256", contracts::encoding::sha256_hex(bytes)},
                                 {"size", bytes.size()},
                                 {"notes", "n"},
                                 {"pubDate", "2026-12-01T10:00:00.000Z"}};
    // The signature covers exactly this dumped text under the purpose "launcher-update", so the
    // payload has to be final before this line.
    const auto envelope = testing::sign_envelope(key_, kid, "launcher-update", payload.dump());
    server_.set_default("GET", "/api/v1/launcher/update", Answer::json(envelope.to_json_value().dump()));
    server_.set_default("GET", "/dl", Answer{.body = bytes});
  }

  std::size_t settings_events() const {
    std::size_t count = 0;
    for (const auto& event : fixture_.sink->events())
      count += std::holds_alternative<frontend::SettingsChangedEvent>(event);
    return count;
  }
  std::filesystem::path settings_file() const { return fixture_.folder.path() / "settings.json"; }

  testing::HttpServer server_;
  testing::Ed25519KeyPair key_ = testing::generate_ed25519_key_pair();
  test::AppFixture fixture_;
  std::vector<tarvel::update::RelaunchPlan> spawned_;
  std::vector<int> exits_;
};

TEST_F(UpdateCommandsTest, CommandsBeforeTheStateIsPlacedAreNotReadyAndALaterOneWorks) {
  for (const char* command :
       {"update_status", "check_update", "download_update", "install_and_restart", "get_update_settings"}) {
    EXPECT_EQ(json_of(call(command)), "not-ready: the launcher is still starting") << command;
  }
  // Sent with valid settings, so the refusal comes from the missing state and not from the
  // arguments.
  EXPECT_EQ(json_of(call("set_update_settings", R"({"settings":{"checkForUpdates":true,"channel":"beta"}})")),
            "not-ready: the launcher is still starting");
  // A refused command must not leave a manager behind, since the cell has to be free for the later
  // command that finds the state placed.
  EXPECT_FALSE(fixture_.app.handle().try_state<Hub>()->manager.get().has_value());
  EXPECT_EQ(server_.request_count(), 0U);

  fixture_.place_state();
  EXPECT_EQ(json_of(call("update_status")),
            R"({"currentVersion":"0.1.0","method":"appimage","available":null})");
  // Status 204 means there is nothing newer, which the command answers with a JSON null instead of
  // an error.
  server_.set_default("GET", "/api/v1/launcher/update", Answer{.status = 204});
  EXPECT_EQ(json_of(call("check_update")), "null");
}

TEST_F(UpdateCommandsTest, WithoutPlacedKeysTheUpdateKeysTheEnvironmentNamesAreTrusted) {
  const auto keys_file = fixture_.folder.path() / "keys.json";
  std::ofstream(keys_file) << R"([{"kid":"local-update","key":")" << key_.public_base64()
                           << R"(","purposes":["launcher-update"]}])";
  const auto seams = fixture_.app.handle().try_state<cmd::UpdateSeams>();
  // With the seam's keys gone, trust has to come from the file named by the environment. Both
  // seams are changed before the first command, as the manager is built from them.
  seams->keys.reset();
  seams->env = [this, keys_file](std::string_view name) -> std::optional<std::string> {
    if (name == "TARVEL_LAUNCHER_API") return server_.base_url() + "/api/v1";
    if (name == "TARVEL_TEST_TRUSTED_KEYS") return keys_file.string();
    return std::nullopt;
  };
  fixture_.place_state();
  offer("1.2.0", "installer", "local-update");
  const std::string answer = json_of(call("check_update"));
  // Whether test keys count is a property of the build, so both outcomes are checked: the offer is
  // accepted, or the same signed offer is refused as untrusted.
  if (trust::test_keys_honoured()) {
    EXPECT_NE(answer.find(R"("version":"1.2.0")"), std::string::npos) << answer;
  } else {
    EXPECT_TRUE(answer.starts_with("untrusted")) << answer;
  }
}

TEST_F(UpdateCommandsTest, InstallReadsForceBeforeAskingAndRestartsThroughTheSpawner) {
  fixture_.place_state();
  // A force that is neither a boolean nor null is refused while the arguments are read, and the
  // check after the loop shows that no manager was built for it.
  for (const char* args : {R"({"force":"yes"})", R"({"force":1})"}) {
    EXPECT_TRUE(json_of(call("install_and_restart", args)).starts_with("text: invalid args `force`")) << args;
  }
  EXPECT_FALSE(fixture_.app.handle().try_state<Hub>()->manager.get().has_value());

  const std::string bytes(1000, 'n');
  offer("1.2.0", bytes);
  EXPECT_TRUE(json_of(call("download_update")).find(R"("ready":true)") != std::string::npos);
  const auto activity = fixture_.app.handle().try_state<Activity>();
  // Lives to the end of the test, so the forced install below succeeds while a game is still
  // counted as running.
  const frontend::ActivityCount game(activity, &Activity::running_games);
  const auto events_before = fixture_.sink->events().size();
  // A missing, null or false force all mean the same: the running game blocks the install, and
  // neither an event nor a restart follows.
  for (const char* args : {"{}", R"({"force":null})", R"({"force":false})"}) {
    EXPECT_EQ(json_of(call("install_and_restart", args)), "busy: not now: a game is running") << args;
  }
  EXPECT_EQ(fixture_.sink->events().size(), events_before);
  EXPECT_TRUE(spawned_.empty());

  EXPECT_EQ(json_of(call("install_and_restart", R"({"force":true})")), "null");
  ASSERT_EQ(spawned_.size(), 1U);
  EXPECT_EQ(spawned_[0].program, "/bin/sh");
  // The shell gets the path of the AppImage as its last argument. That is the old path, because
  // the new bytes are put in place of the old file.
  EXPECT_EQ(spawned_[0].args.back(), (fixture_.folder.path() / "Old.AppImage").string());
  EXPECT_EQ(exits_, std::vector<int>{0});
  EXPECT_EQ(read_text(fixture_.folder.path() / "Old.AppImage"), bytes);
}

TEST_F(UpdateCommandsTest, UpdateSettingsKeepTheRestOfTheFileAndReachTheManager) {
  // Written before the state is placed, so the values are loaded from it. The key "foo" is unknown
  // to the launcher and must outlive the save.
  std::ofstream(settings_file()) << R"({"schemaVersion":1,"theme":"dark","foo":{"bar":1}})";
  fixture_.place_state();
  EXPECT_EQ(json_of(call("get_update_settings")), R"({"checkForUpdates":true,"channel":"stable"})");
  EXPECT_EQ(
      json_of(call("set_update_settings", R"({"settings":{"checkForUpdates":false,"channel":"beta"}})")),
      R"({"checkForUpdates":false,"channel":"beta"})");
  const std::string saved = read_text(settings_file());
  // The searched texts have a space after the colon, unlike the compact input: the file was
  // written anew, and the unknown key came along.
  EXPECT_NE(saved.find(R"("foo": {)"), std::string::npos) << saved;
  EXPECT_NE(saved.find(R"("bar": 1)"), std::string::npos) << saved;
  EXPECT_NE(saved.find(R"("theme": "dark")"), std::string::npos) << saved;
  EXPECT_EQ(settings_events(), 1U);
  // The same values again still save and tell the page.
  EXPECT_EQ(
      json_of(call("set_update_settings", R"({"settings":{"checkForUpdates":false,"channel":"beta"}})")),
      R"({"checkForUpdates":false,"channel":"beta"})");
  EXPECT_EQ(settings_events(), 2U);

  // A repeated key, a missing member and an unknown channel. Unlike the general settings command,
  // this one takes no defaults, so both members must be given exactly once.
  for (const char* bad : {R"({"settings":{"checkForUpdates":true,"channel":"beta","channel":"stable"}})",
                          R"({"settings":{"checkForUpdates":true}})",
                          R"({"settings":{"checkForUpdates":true,"channel":"nightly"}})"}) {
    EXPECT_TRUE(json_of(call("set_update_settings", bad)).starts_with("text: invalid args `settings`"))
        << bad;
  }
  EXPECT_EQ(read_text(settings_file()), saved);
  EXPECT_EQ(settings_events(), 2U);

  server_.set_default("GET", "/api/v1/launcher/update", Answer{.status = 204});
  call("check_update");
  // The saved channel must reach the manager without a restart: the next check already asks for
  // beta.
  EXPECT_EQ(server_.requests().back().query(), "platform=linux&arch=x64&current=0.1.0&channel=beta");
}

TEST_F(UpdateCommandsTest, ASettingsFileThatCannotBeWrittenIsAnIoErrorWithoutAnEvent) {
  fixture_.place_state();
  // A folder where the file belongs cannot be replaced, whoever runs the test (the superuser ignores modes).
  std::filesystem::create_directories(settings_file() / "in-the-way");
  const auto answer =
      json_of(call("set_update_settings", R"({"settings":{"checkForUpdates":true,"channel":"beta"}})"));
  EXPECT_TRUE(answer.starts_with("io: settings file: ")) << answer;
  EXPECT_EQ(settings_events(), 0U);
  // The failed save leaves the live values at their defaults, so the page does not see a channel
  // that is not in the file.
  EXPECT_EQ(json_of(call("get_update_settings")), R"({"checkForUpdates":true,"channel":"stable"})");
}

TEST(UpdateProgressThrottle, FirstAtOnceThenAtMostOnePer250MsAndAlwaysTheLast) {
  testing::FakeClock clock;
  std::vector<std::pair<std::chrono::milliseconds, cmd::UpdateProgress>> emitted;
  cmd::ProgressEmitter emitter(
      [&] { return std::chrono::steady_clock::duration(clock.monotonic()); },
      [&](const cmd::UpdateProgress& p) { emitted.emplace_back(clock.monotonic(), p); });
  // Step n runs at (n - 1) * 10 ms and reports n * 10 bytes. Step 1 is emitted at 0 ms, step 26 at
  // 250 ms with 260 bytes, and step 100 at 990 ms with all 1000.
  for (int step = 1; step <= 100; ++step) {
    emitter(static_cast<std::uint64_t>(step) * 10, 1000);
    clock.advance(std::chrono::milliseconds(10));
  }
  ASSERT_GE(emitted.size(), 2U);
  EXPECT_EQ(emitted.front().first, std::chrono::milliseconds(0));
  // The last pair is left out because the complete size is emitted whatever the interval: it comes
  // at 990 ms, just 240 ms after the one at 750.
  for (std::size_t i = 1; i + 1 < emitted.size(); ++i) {
    EXPECT_GE(emitted[i].first - emitted[i - 1].first, std::chrono::milliseconds(250));
  }
  EXPECT_EQ(emitted.size(), 5U);  // 0, 250, 500, 750 ms and the complete size at 990 ms
  EXPECT_EQ(emitted.back().second.done, 1000U);
  EXPECT_EQ(emitted.back().second.total, 1000U);
  EXPECT_EQ(json::to_compact_text(emitted.back().second), R"({"done":1000,"total":1000})");
}

TEST_F(UpdateCommandsTest, TheExitHookEndsABackgroundCheckTheServerNeverAnswers) {
  fixture_.place_state();
  server_.set_default("GET", "/api/v1/launcher/update", Answer{.status = 204, .delay = testing::kForever});
  cmd::on_event(fixture_.app.handle(), host::RunEvent::ready);
  // The exit must meet a request already under way; without this wait the hook could run before
  // the check has reached the server.
  ASSERT_TRUE(server_.wait_for_requests(1));
  cmd::on_event(fixture_.app.handle(), host::RunEvent::exit);  // returns once the thread has ended
  EXPECT_EQ(fixture_.app.handle().try_state<Hub>()->checks, nullptr);
}

// The update server accepts and never answers: the exit hook ends the network lane's check and download
// (and the download's own check) at once, whatever their time-outs.
TEST_F(UpdateCommandsTest, TheExitHookEndsCommandsTheServerNeverAnswers) {
  const auto seams = fixture_.app.handle().try_state<cmd::UpdateSeams>();
  // Only the exit hook can end a held request then, so the bound below only guards against a hang.
  seams->head_timeout = std::chrono::hours(1);
  for (const char* held : {"check", "download's check", "download"}) {
    SCOPED_TRACE(held);
    // Each round takes a new app, as the exit hook has ended the work of the one before. The seams
    // are shared, so the long time-out holds in all three.
    test::AppFixture fixture;
    ASSERT_TRUE(cmd::manage_hub(fixture.app.handle()).has_value());
    fixture.app.handle().manage(seams);
    fixture.place_state();
    const std::string_view which(held);
    // To hold the download itself, the check has to succeed first, so the offer is served normally
    // and only /dl stays silent. In the other two rounds the check is held; download_update then
    // waits on the check it makes itself.
    if (which == "download") {
      offer("1.2.0", "installer");
      server_.set_default("GET", "/dl", Answer{.body = "installer", .delay = testing::kForever});
      const auto invocation = fixture.call("update", "check_update");
      ASSERT_TRUE(json_of(cmd::check_update(invocation)).find("1.2.0") != std::string::npos);
    } else {
      server_.set_default("GET", "/api/v1/launcher/update",
                          Answer{.status = 204, .delay = testing::kForever});
    }
    // Counted after the preparing check, so one more request is the one being held.
    const std::size_t before = server_.request_count();
    const char* command = which == "check" ? "check_update" : "download_update";
    auto answer = std::async(std::launch::async, [&] {
      const auto invocation = fixture.call("update", command);
      return json_of(which == "check" ? cmd::check_update(invocation) : cmd::download_update(invocation));
    });
    ASSERT_TRUE(server_.wait_for_requests(before + 1));
    cmd::on_event(fixture.app.handle(), host::RunEvent::exit);
    // One minute is far below the hour of the head time-out, so an answer within it was brought
    // about by the exit hook.
    ASSERT_EQ(answer.wait_for(std::chrono::minutes(1)), std::future_status::ready);
    EXPECT_TRUE(answer.get().starts_with("network: ")) << held;
  }
}

// The update server sends the head and part of the installer, then nothing, without closing. With the
// idle limit made short the command answers "network" in words; with the limit of a minute the page's
// cancel ends it at once as "cancelled", and the offer is shown again.
TEST_F(UpdateCommandsTest, ADownloadGoneSilentEndsByItsIdleLimitOrAtOnceByTheCancelCommand) {
  const std::string bytes(1'000'017, 'i');
  // Sends 200,000 of the 1,000,017 bytes and then stalls, so the head has long arrived and it is
  // the idle limit that must notice the silence.
  const Answer silent{.body = bytes, .stall_after_bytes = 200'000, .stall = testing::kForever};
  fixture_.app.handle().try_state<cmd::UpdateSeams>()->idle_timeout = std::chrono::milliseconds(1000);
  fixture_.place_state();
  offer("1.2.0", bytes);
  server_.enqueue("GET", "/dl", silent);
  EXPECT_EQ(json_of(call("download_update")), "network: network: the connection carried nothing for 1000 ms");

  // A copy, so the longer limit and the new callbacks do not change the seams the first app still
  // holds.
  auto seams = std::make_shared<cmd::UpdateSeams>(*fixture_.app.handle().try_state<cmd::UpdateSeams>());
  seams->idle_timeout = std::chrono::seconds(60);
  // A second passes between any two progress calls, so none is held back by the throttle.
  seams->now = [t = std::chrono::steady_clock::duration()]() mutable { return t += std::chrono::seconds(1); };
  std::promise<void> stalled;
  seams->emit_progress = [&, said = false](const cmd::UpdateProgress& p) mutable {
    // By now the client has everything the server will send, so the cancel meets a silent
    // connection. The flag is needed because setting a promise twice throws.
    if (p.done >= 200'000 && !said) {
      said = true;
      stalled.set_value();
    }
  };
  test::AppFixture fixture;
  ASSERT_TRUE(cmd::manage_hub(fixture.app.handle()).has_value());
  fixture.app.handle().manage(seams);
  fixture.place_state();
  server_.enqueue("GET", "/dl", silent);
  auto answer = std::async(std::launch::async, [&] {
    return json_of(cmd::download_update(fixture.call("update", "download_update")));
  });
  // Holds the cancel back until the download has really stalled; sent earlier, it might find
  // nothing to cancel.
  stalled.get_future().wait();
  EXPECT_EQ(json_of(cmd::cancel_update_download(fixture.call("update", "cancel_update_download"))), "null");
  EXPECT_EQ(answer.get(), "cancelled: the download was cancelled");
  // A cancel is not a failure for the page: the last event goes back to "available" with the same
  // version and no error, so the download can be offered again.
  const auto last = fixture.sink->events().back();
  EXPECT_EQ(frontend::core_event_json(last),
            R"({"type":"update-state","state":"available","version":"1.2.0","error":null})");
}

}  // namespace
}  // namespace tarvel::app
