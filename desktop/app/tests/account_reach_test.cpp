// The two servers apart, through the account plugin's handlers against the fake identity service and
// store API: what the identity service does with a renewal never says anything of the store.

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>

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
  EXPECT_EQ(provider.log_of("/token").size(), 1U) << "later calls join the renewal under way";
}

}  // namespace
}  // namespace tarvel::app::test
