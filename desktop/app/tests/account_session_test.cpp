// Sign-out, cancel and offline mode through the account plugin's handlers.

#include <future>
#include <thread>

#include "account_plugin_fixture.hpp"
#include "tarvel/app/commands/settings.hpp"
#include "tarvel/net/worker_pool.hpp"
#include "tarvel/offline/cache.hpp"
#include "tarvel/settings/account_settings.hpp"
#include "tarvel/settings/settings_file.hpp"

namespace tarvel::app::test {
namespace {

using AccountSession = AccountPluginFixture;

TEST_F(AccountSession, SignOutEndsTheSessionEverywhereWithinTheRevocationLimit) {
  stored_sign_in();
  ASSERT_TRUE(auth::EncryptedFileStore::make(fx.folder.path(), {machine_id})->save("left by an older run"));
  ASSERT_TRUE(json_of(invoke("status")).starts_with(R"({"signedIn":true,)"));
  const auto account = service();
  const auto people = account->cache().path_of(offline::cache::people_key("user-1", "me")).parent_path();
  ASSERT_TRUE(
      account->cache().write(offline::cache::people_key("user-1", "me"), nlohmann::json::object(), "t"));
  ASSERT_TRUE(std::filesystem::exists(people));
  const auto events_before = events().size();
  provider.server().enqueue("POST", "/revoke", testing::Answer{.delay = testing::kForever});

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(json_of(invoke("sign_out")), "null");
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, std::chrono::seconds(5));
  // Ended by the revocation limit, not by a request's own half-minute time-out; the margin is for a
  // loaded machine.
  EXPECT_LT(took, std::chrono::seconds(20));

  EXPECT_TRUE(json_of(invoke("status")).starts_with(R"({"signedIn":false,"person":null,)"));
  EXPECT_FALSE(std::filesystem::exists(people));
  EXPECT_FALSE(std::filesystem::exists(fx.folder.path() / "session.enc"));
  EXPECT_FALSE(std::filesystem::exists(fx.folder.path() / "session.key"));
  EXPECT_EQ(keyring->value(), std::nullopt);
  const auto after = events();
  ASSERT_EQ(after.size(), events_before + 1);
  EXPECT_EQ(std::get<frontend::AccountStateEvent>(after.back()),
            (frontend::AccountStateEvent{false, std::nullopt}));

  // Nobody signed in: nothing is revoked, the page is told all the same.
  EXPECT_EQ(json_of(invoke("sign_out")), "null");
  EXPECT_EQ(provider.log_of("/revoke").size(), 1U);
  EXPECT_EQ(account_events().size(), 2U);
}

TEST_F(AccountSession, AFailedClearIsReportedAfterTheSignOut) {
  keyring = std::make_shared<auth::FakeBackend>(auth::FakeBackend::Mode::Failing);
  fx.app.handle().try_state<commands::account::AccountSeams>()->seams.secret_backend = keyring;
  auth::Session session;
  session.person.sub = "user-1";
  session.client_id = "cid";
  ASSERT_TRUE(auth::EncryptedFileStore::make(fx.folder.path(), {machine_id})->save(session.stored_text()));
  ASSERT_TRUE(json_of(invoke("status")).starts_with(R"({"signedIn":true,)"));
  // A folder where the sealed file was cannot be deleted as a file.
  std::filesystem::remove(fx.folder.path() / "session.enc");
  std::filesystem::create_directories(fx.folder.path() / "session.enc" / "x");
  const std::string answer = json_of(invoke("sign_out"));
  EXPECT_TRUE(answer.starts_with("error token-store: ")) << answer;
  EXPECT_TRUE(json_of(invoke("status")).starts_with(R"({"signedIn":false,)"));
  EXPECT_EQ(account_events(), (std::vector<frontend::AccountStateEvent>{{false, std::nullopt}}));
}

// A waiting sign-in holds one of the pool's two threads; the other still answers.
TEST_F(AccountSession, CancelAndSignOutEndAWaitingSignInOnATwoThreadPool) {
  EXPECT_EQ(json_of(invoke("cancel_sign_in")), "null");  // nothing waits
  const auto client = service()->auth();
  net::WorkerPool pool(2);
  for (const char* command : {"cancel_sign_in", "sign_out"}) {
    std::atomic<int> opened{0};
    const auth::OpenPage browser = [&](std::string_view) -> std::expected<void, std::string> {
      opened = 1;
      opened.notify_all();
      return {};
    };
    auto attempt = pool.submit([&] { return client->run_sign_in(browser); });
    opened.wait(0);
    auto answer = pool.submit([&] { return json_of(invoke(command)); });
    EXPECT_EQ(answer.get(), "null") << command;
    const auto ended = attempt.get();
    ASSERT_FALSE(ended) << command;
    EXPECT_EQ(ended.error().into_parts(),
              (api::ErrorParts{"sign-in-cancelled", "Sign-in was cancelled.", false}));
  }
}

// The session before holds a refresh the identity service has not answered: signing out and in again
// meanwhile starts the new sign-in at once, and the old refresh's end changes nothing of it.
TEST_F(AccountSession, SignInRightAfterASignOutStartsWhileTheOldRefreshIsStillOut) {
  stored_sign_in(clock->ms.load() / 1000);  // the access token is due
  provider.server().enqueue("POST", "/token", testing::Answer{.delay = testing::kForever});
  ASSERT_NE(service(), nullptr);
  auto me = std::async(std::launch::async, [&] { return json_of(invoke("me")); });
  // The discovery document, then the refresh, which the service holds.
  ASSERT_TRUE(provider.server().wait_for_requests(2));
  ASSERT_EQ(provider.server().requests().back().path(), "/token");

  EXPECT_EQ(json_of(invoke("sign_out")), "null");
  auto signed_in = std::async(std::launch::async, [&] { return json_of(invoke("sign_in")); });
  ASSERT_EQ(signed_in.wait_for(std::chrono::minutes(1)), std::future_status::ready)
      << "the sign-in never ended";
  EXPECT_TRUE(signed_in.get().starts_with(R"({"sub":"user-1")"));
  EXPECT_EQ(browser->opened().size(), 1U);
  EXPECT_TRUE(json_of(invoke("status")).starts_with(R"({"signedIn":true,)"));

  plugin.on_event(fx.app.handle(), host::RunEvent::exit);  // ends the held refresh
  (void)me.get();
  EXPECT_TRUE(json_of(invoke("status")).starts_with(R"({"signedIn":true,)"));
}

TEST_F(AccountSession, OfflineModeIsSavedThenAnnounced) {
  EXPECT_EQ(json_of(invoke("set_offline_mode")),
            "text invalid args `on` for command `set_offline_mode`: missing required key on");
  EXPECT_EQ(json_of(invoke("set_offline_mode", R"({"on":"yes"})")),
            "text invalid args `on` for command `set_offline_mode`: expected a boolean");
  EXPECT_FALSE(fx.app.handle().try_state<AccountCell>()->service.get());

  const std::string on = json_of(invoke("set_offline_mode", R"({"on":true})"));
  EXPECT_TRUE(on.starts_with(R"({"signedIn":false,"person":null,"online":false,"offlineMode":true,)")) << on;
  const auto file =
      settings::load_account_settings(settings::load_settings(fx.folder.path() / "settings.json"));
  EXPECT_TRUE(file.offline_mode);
  EXPECT_EQ(file.issuer, provider.issuer());
  const auto state = fx.app.handle().try_state<AppState>();
  EXPECT_TRUE(settings::load_account_settings(state->settings->snapshot()).offline_mode);
  auto seen = events();
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_TRUE(std::holds_alternative<frontend::SettingsChangedEvent>(seen[0]));
  EXPECT_TRUE(std::holds_alternative<frontend::AccountStateEvent>(seen[1]));

  // Switching it off counts the server reachable again.
  service()->note_server_reachable(false);
  const std::string off = json_of(invoke("set_offline_mode", R"({"on":false})"));
  EXPECT_TRUE(off.starts_with(R"({"signedIn":false,"person":null,"online":true,"offlineMode":false,)"
                              R"("serverReachable":true,)"))
      << off;

  // A file that cannot be written changes nothing and says nothing.
  std::filesystem::remove(fx.folder.path() / "settings.json");
  std::filesystem::create_directory(fx.folder.path() / "settings.json");
  const auto events_before = events().size();
  const std::string refused = json_of(invoke("set_offline_mode", R"({"on":true})"));
  EXPECT_TRUE(refused.starts_with("error settings: Couldn't save the settings: ")) << refused;
  EXPECT_EQ(events().size(), events_before);
  EXPECT_TRUE(json_of(invoke("status")).find(R"("offlineMode":false)") != std::string::npos);
  EXPECT_FALSE(settings::load_account_settings(state->settings->snapshot()).offline_mode);
}

TEST_F(AccountSession, OfflineModeAndOtherSettingsWritersLoseNothing) {
  ASSERT_TRUE(service());
  const std::string account = R"("account":{"issuer":")" + provider.issuer() +
                              R"(","clientId":"cid","apiUrl":")" + api.base_url() +
                              R"(","offlineMode":true})";
  {
    std::jthread settings_writer([&] {
      for (int i = 1; i <= 100; ++i) {
        const auto reply = commands::settings::set_settings(
            fx.call("settings", "set_settings",
                    R"({"settings":{"downloadConnections":)" + std::to_string(i) + "," + account + "}}"));
        ASSERT_TRUE(std::holds_alternative<host::JsonReply>(reply)) << json_of(reply);
      }
    });
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(json_of(invoke("set_offline_mode", R"({"on":true})")).starts_with("{"));
    }
  }
  const auto file = settings::load_settings(fx.folder.path() / "settings.json");
  EXPECT_EQ(file.download_connections, 100U);
  EXPECT_TRUE(settings::load_account_settings(file).offline_mode);
  EXPECT_EQ(fx.app.handle().try_state<AppState>()->settings->snapshot(), file);
  EXPECT_TRUE(service()->offline_mode());
}

// Every command of the account plugin that waits on a server, with that server accepting its request and
// never answering: the exit hook ends the command at once, whatever it waits for (the store's API, a
// refresh of the session, the revocation at sign-out, the sign-in's discovery).
enum class Held { Api, Refresh, Revocation, Discovery };
struct HeldCase {
  const char* command;
  const char* args;
  Held held;
};

std::string held_case_name(const HeldCase& c) {
  static constexpr const char* kHeld[] = {"Api", "Refresh", "Revocation", "Discovery"};
  return std::string(c.command) + "_" + kHeld[static_cast<int>(c.held)];
}
std::string held_case_name(const ::testing::TestParamInfo<HeldCase>& info) {
  return held_case_name(info.param);
}
// Names the case in test listings, in place of its bytes.
void PrintTo(const HeldCase& c, std::ostream* os) {
  *os << held_case_name(c);
}

class AccountExit : public AccountPluginFixture, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(AccountExit, TheExitHookEndsTheCommandItsServerHolds) {
  const HeldCase& c = GetParam();
  const auto held = testing::Answer{.delay = testing::kForever};
  const std::int64_t now = clock->ms.load() / 1000;
  if (c.held != Held::Discovery) stored_sign_in(c.held == Held::Refresh ? now : now + 3600);
  testing::HttpServer& server = c.held == Held::Api ? api : provider.server();
  const std::string path = c.held == Held::Api          ? "/api/v1/"
                           : c.held == Held::Refresh    ? "/token"
                           : c.held == Held::Revocation ? "/revoke"
                                                        : "/.well-known/openid-configuration";
  if (c.held == Held::Api) {
    api.set_fallback(held);
  } else {
    server.enqueue(c.held == Held::Discovery ? "GET" : "POST", path, held);
  }
  const auto seen = [&] {
    std::size_t count = 0;
    for (const auto& request : server.requests()) count += request.path().starts_with(path);
    return count;
  };
  ASSERT_NE(service(), nullptr);
  auto answer = std::async(std::launch::async, [&] { return json_of(invoke(c.command, c.args)); });
  // For the request to arrive: held for ever, it is still waiting however slow the machine is.
  const auto sent_by = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (seen() == 0 && std::chrono::steady_clock::now() < sent_by) ::usleep(1000);
  ASSERT_GT(seen(), 0U);
  const auto closing = std::chrono::steady_clock::now();
  plugin.on_event(fx.app.handle(), host::RunEvent::exit);
  ASSERT_EQ(answer.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  // Closing is meant to take well under a second; the bound leaves a loaded machine room while staying
  // below the shortest wait the held request would otherwise cost (the revocation's 5 s).
  EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::seconds(3));
  (void)answer.get();
}

INSTANTIATE_TEST_SUITE_P(
    HeldRequests, AccountExit,
    ::testing::Values(HeldCase{"store_games", R"({"cursor":null})", Held::Api},
                      HeldCase{"game", R"({"slug":"lantern-keep"})", Held::Api},
                      HeldCase{"news", R"({"slug":"lantern-keep","cursor":null})", Held::Api},
                      HeldCase{"library", "{}", Held::Api}, HeldCase{"me", "{}", Held::Api},
                      HeldCase{"claim", R"({"slug":"lantern-keep"})", Held::Api},
                      HeldCase{"me", "{}", Held::Refresh}, HeldCase{"sign_out", "{}", Held::Revocation},
                      HeldCase{"sign_in", "{}", Held::Discovery}),
    [](const ::testing::TestParamInfo<HeldCase>& info) { return held_case_name(info); });

}  // namespace
}  // namespace tarvel::app::test
