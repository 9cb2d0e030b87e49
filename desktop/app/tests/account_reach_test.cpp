// The two servers apart, through the account plugin's handlers against the fake identity service and
// store API: what the identity service does with a renewal never says anything of the store.

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "account_plugin_fixture.hpp"

namespace tarvel::app::test {
namespace {

using testing::Answer;

const std::string kOwnedLibrary =
    R"({"items":[{"game":{"id":"g1","slug":"alpha","title":"Alpha"},"channels":{},)"
    R"("playtime":{"totalSeconds":5},"cloudSaves":false}]})";

struct AccountReach : AccountPluginFixture {
  // While set, every token request gets this answer instead of the identity service's own.
  std::mutex failing_mu;
  std::optional<Answer> failing;  // guarded by failing_mu

  void SetUp() override {
    AccountPluginFixture::SetUp();
    provider.server().set_responder([this](const testing::Request& request) -> std::optional<Answer> {
      if (request.path() != "/token") return std::nullopt;
      const std::lock_guard lock(failing_mu);
      return failing;
    });
  }
  void fail_token_requests(std::optional<Answer> answer) {
    const std::lock_guard lock(failing_mu);
    failing = std::move(answer);
  }
  /// Time passes beyond the access token's life: the next call that needs it renews it first.
  void make_token_stale() {
    clock->ms += 2 * 3600 * 1000;
    provider.set_token_time(clock->ms.load() / 1000);
  }
  bool store_reachable() {
    return json_of(invoke("status")).find(R"("serverReachable":true)") != std::string::npos;
  }
  /// Signed in, the library kept on this computer from a fresh answer.
  void signed_in_with_a_saved_library() {
    stored_sign_in();
    api.set_default("GET", "/api/v1/library", Answer::json(kOwnedLibrary));
    ASSERT_TRUE(json_of(invoke("library")).ends_with(R"("offline":false,"cachedAt":null})"));
  }
};

// An overloaded answer (with or without an OAuth record), a reset, or a refusal that leaves the sign-in:
// the library and Play's lookup answer the saved copy as for a store that can't be reached, the store,
// never asked, stays reachable, and nobody probes it.
TEST_F(AccountReach, ARenewalTheIdentityServiceFailsLeavesTheStoreReachable) {
  signed_in_with_a_saved_library();
  const struct {
    const char* name;
    Answer answer;
  } cases[] = {
      {"503 with an OAuth record",
       Answer::json(R"({"error":"temporarily_unavailable","error_description":"busy"})", 503)},
      {"500", Answer::text("down", 500)},
      {"reset", Answer{.close_without_answer = true}},
      {"a refusal that leaves the sign-in", Answer::json(R"({"error":"invalid_request"})", 400)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_token_stale();
    fail_token_requests(c.answer);
    const auto store_asked = api.request_count();
    const std::size_t renewals = provider.log_of("/token").size();

    const std::string library = json_of(invoke("library"));
    EXPECT_NE(library.find(R"("offline":true,)"), std::string::npos) << library;
    EXPECT_GT(provider.log_of("/token").size(), renewals);
    const auto looked_up = service()->library();  // what Play asks
    ASSERT_TRUE(looked_up) << looked_up.error().code << ": " << looked_up.error().message;
    EXPECT_TRUE(looked_up->offline);
    EXPECT_TRUE(store_reachable());
    EXPECT_EQ(api.request_count(), store_asked) << "the store is neither asked nor probed";
  }
  EXPECT_EQ(json_of(invoke("status")).substr(0, 17), R"({"signedIn":true,)");

  // The identity service is back: the next call renews the token and the store answers afresh.
  fail_token_requests(std::nullopt);
  make_token_stale();
  EXPECT_TRUE(json_of(invoke("library")).ends_with(R"("offline":false,"cachedAt":null})"));
}

// A renewal the identity service holds: the caller waits its short while, then answers the saved copy;
// the store stays reachable.
TEST_F(AccountReach, ARenewalTheIdentityServiceHoldsLeavesTheStoreReachable) {
  fx.app.handle().try_state<commands::account::AccountSeams>()->seams.refresh_wait =
      std::chrono::milliseconds(200);
  signed_in_with_a_saved_library();
  make_token_stale();
  fail_token_requests(Answer{.delay = testing::kForever});
  const std::string library = json_of(invoke("library"));
  EXPECT_NE(library.find(R"("offline":true,)"), std::string::npos) << library;
  const auto looked_up = service()->library();
  ASSERT_TRUE(looked_up) << looked_up.error().code << ": " << looked_up.error().message;
  EXPECT_TRUE(looked_up->offline);
  EXPECT_TRUE(store_reachable());
  // The held request reaches the identity service in its own time: the caller gave up waiting for it
  // before a slow machine got it there.
  const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (provider.log_of("/token").empty() && std::chrono::steady_clock::now() < bound)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(provider.log_of("/token").size(), 1U) << "later calls join the renewal under way";
}

// A renewal slower than the caller's wait (an identity service taking seconds per request): the caller
// answers the saved copy meanwhile, the renewal is served in the end, and nothing tells the page that
// either server is gone: no banner comes and goes.
TEST_F(AccountReach, ASlowRenewalMarksNeitherServer) {
  fx.app.handle().try_state<commands::account::AccountSeams>()->seams.refresh_wait =
      std::chrono::milliseconds(200);
  signed_in_with_a_saved_library();
  make_token_stale();
  provider.set_answer_delay([](const testing::Request& request) {
    return request.path() == "/token" ? std::chrono::milliseconds(3000) : std::chrono::milliseconds(0);
  });
  const std::size_t events_before = account_events().size();
  EXPECT_NE(json_of(invoke("library")).find(R"("offline":true,)"), std::string::npos);
  EXPECT_TRUE(store_reachable());
  // Calls meanwhile join the renewal under way; once it is served, the library is fresh again.
  const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!json_of(invoke("library")).ends_with(R"("offline":false,"cachedAt":null})") &&
         std::chrono::steady_clock::now() < bound) {
  }
  EXPECT_EQ(provider.log_of("/token").size(), 1U);
  EXPECT_TRUE(store_reachable());
  EXPECT_TRUE(service()->sign_in_reachable());
  EXPECT_EQ(account_events().size(), events_before) << "nothing to tell";
}

// The identity service resetting every token request: it is asked again only once the pause has passed
// on the account's clock (1 s, then 2, 4, 5 and 5), however many calls want a token meanwhile; the page is
// told once that Tarvel ID can't be reached, and once that it can again; the store is never marked.
TEST_F(AccountReach, RenewalsBackOffWhileTheIdentityServiceFails) {
  signed_in_with_a_saved_library();
  const auto renewals = [&] { return provider.log_of("/token").size(); };
  const auto reach = [&](bool reachable) {
    return json_of(invoke("status"))
               .find(reachable ? R"("signInReachable":true)" : R"("signInReachable":false)") !=
           std::string::npos;
  };
  make_token_stale();
  fail_token_requests(Answer{.close_without_answer = true});
  const std::size_t events_before = account_events().size();
  EXPECT_NE(json_of(invoke("library")).find(R"("offline":true,)"), std::string::npos);
  EXPECT_EQ(renewals(), 1U);
  EXPECT_TRUE(reach(false));
  std::size_t expected = 1;
  for (const std::int64_t pause : {1000, 2000, 4000, 5000, 5000}) {
    SCOPED_TRACE(pause);
    clock->ms += pause - 1;
    for (int i = 0; i < 3; ++i) {
      EXPECT_NE(json_of(invoke("library")).find(R"("offline":true,)"), std::string::npos);
      (void)invoke("me");
      EXPECT_TRUE(service()->library());
    }
    EXPECT_EQ(renewals(), expected) << "inside the pause, calls are answered without asking";
    clock->ms += 1;
    (void)invoke("library");
    EXPECT_EQ(renewals(), ++expected) << "once the pause has passed, one renewal";
  }
  EXPECT_TRUE(store_reachable());
  EXPECT_EQ(api.requests_to("/api/v1/library").size(), 1U) << "no call reached the store without a token";
  ASSERT_EQ(account_events().size(), events_before + 1) << "told once";
  EXPECT_TRUE(account_events().back().signed_in);

  // "Try again": at once, past the pause; the page is told it is back.
  fail_token_requests(std::nullopt);
  EXPECT_NE(json_of(invoke("reconnect")).find(R"("signInReachable":true)"), std::string::npos);
  EXPECT_EQ(renewals(), expected + 1);
  EXPECT_EQ(account_events().size(), events_before + 2);
  EXPECT_TRUE(json_of(invoke("library")).ends_with(R"("offline":false,"cachedAt":null})"));
}

// Nobody asks: once the identity service's pause has passed, the account renews the sign-in by itself
// and tells the page.
TEST_F(AccountReach, TheAccountRenewsByItselfOnceTheIdentityServiceIsBack) {
  fx.app.handle().try_state<commands::account::AccountSeams>()->seams.probe_waits =
      offline::ProbeWaits{.first = std::chrono::milliseconds(20), .longest = std::chrono::milliseconds(80)};
  signed_in_with_a_saved_library();
  make_token_stale();
  fail_token_requests(Answer::json(R"({"error":"temporarily_unavailable"})", 503));
  const std::size_t events_before = account_events().size();
  (void)invoke("library");
  ASSERT_FALSE(service()->sign_in_reachable());
  fail_token_requests(std::nullopt);
  clock->ms += 1000;
  // Told the page it is back: the prober looks again at least every 80 ms; the bound is only for a machine
  // that never gets to it.
  const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (account_events().size() < events_before + 2 && std::chrono::steady_clock::now() < bound)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(account_events().size(), events_before + 2) << "down once, back once";
  EXPECT_TRUE(service()->sign_in_reachable());
  EXPECT_EQ(provider.log_of("/token").size(), 2U);
  EXPECT_TRUE(store_reachable());
  EXPECT_EQ(api.requests_to("/api/v1/games").size(), 0U) << "the store, never marked, is never probed";
}

// A refresh token refused for good while a public page is asked for (its call goes on without a token):
// the person is signed out at once, the page is told why, once, and the status agrees.
TEST_F(AccountReach, ARefusedRenewalSignsOutAndSaysWhyOnce) {
  signed_in_with_a_saved_library();
  api.set_default("GET", "/api/v1/games", Answer::json(R"({"items":[],"nextCursor":null})"));
  make_token_stale();
  fail_token_requests(Answer::json(R"({"error":"invalid_grant","error_description":"revoked"})", 400));
  const std::size_t events_before = account_events().size();
  EXPECT_TRUE(json_of(invoke("store_games")).ends_with(R"("offline":false,"cachedAt":null})"));
  EXPECT_EQ(api.requests().back().header("authorization"), std::nullopt);
  EXPECT_TRUE(json_of(invoke("status")).starts_with(R"({"signedIn":false,"person":null,)"));
  const auto told = account_events();
  ASSERT_EQ(told.size(), events_before + 1);
  EXPECT_EQ(told.back(),
            (frontend::AccountStateEvent{false, std::nullopt, std::string(offline::kSignedOutBecause)}));
  EXPECT_EQ(json_of(invoke("library")), "error not-signed-in: You're not signed in.");
  EXPECT_EQ(account_events().size(), events_before + 1) << "told once";
  EXPECT_EQ(provider.log_of("/token").size(), 1U);
}

}  // namespace
}  // namespace tarvel::app::test
