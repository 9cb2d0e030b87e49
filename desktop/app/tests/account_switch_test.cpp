// One person's store requests while they sign out and another person signs in: a claim and a download's
// link requests through the application's own roads, against the fake identity service and store API.

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "account_plugin_fixture.hpp"
#include "tarvel/app/commands/play.hpp"
#include "tarvel/download/chunk_source.hpp"
#include "tarvel/testing/held_gate.hpp"

namespace tarvel::app::test {
namespace {

using testing::Answer;

// Only a safety net: each step waits on what it needs to have happened.
constexpr auto kSwitchBound = std::chrono::minutes(1);

const std::string kClaimedAlpha =
    R"({"game":{"id":"g1","slug":"alpha","title":"Alpha"},"source":"claim","acquiredAt":"2026-01-01T00:00:00Z"})";
constexpr std::string_view kLinkPath = "/api/v1/builds/b1/chunk-urls";

struct AccountSwitch : AccountPluginFixture {
  // user-1 signs out and user-2 signs in through the browser; user-2's access token.
  std::string switch_to_user_2() {
    EXPECT_EQ(json_of(invoke("sign_out")), "null");
    provider.set_user({"user-2", "Bo", std::nullopt});
    EXPECT_TRUE(json_of(invoke("sign_in")).starts_with(R"({"sub":"user-2")"));
    return provider.issued_access_tokens().back();
  }
  // The bearers the store saw on `path`, in order.
  std::vector<std::string> bearers(std::string_view path) const {
    std::vector<std::string> out;
    for (const auto& request : api.requests_to(path))
      out.push_back(request.header("authorization").value_or(""));
    return out;
  }
};

// user-1 claims a game with a token that is due; the identity service holds the renewal while user-1 signs
// out and user-2 signs in, then answers it. The claim was user-1's: it never reaches the store under
// user-2's token, so the game never lands in user-2's library.
TEST_F(AccountSwitch, AClaimWhoseRenewalIsOvertakenBySomeoneElsesSignInNeverCarriesTheirToken) {
  stored_sign_in(clock->ms.load() / 1000);  // the access token is due
  api.set_default("POST", "/api/v1/games/alpha/claim", Answer::json(kClaimedAlpha));
  const testing::HeldGate renewal;
  provider.server().set_observer([renewal](const testing::Request& request, int) {
    if (request.path() == "/token" && request.body.find("grant_type=refresh_token") != std::string::npos)
      renewal.arrive(kSwitchBound);
  });
  ASSERT_NE(service(), nullptr);
  auto claim =
      std::async(std::launch::async, [&] { return json_of(invoke("claim", R"({"slug":"alpha"})")); });
  ASSERT_TRUE(renewal.wait_arrived(1, kSwitchBound));

  const std::string b_token = switch_to_user_2();
  renewal.release();

  ASSERT_EQ(claim.wait_for(kSwitchBound), std::future_status::ready);
  EXPECT_TRUE(claim.get().starts_with("error not-signed-in")) << "the claim went to the store";
  EXPECT_EQ(bearers("/api/v1/games/alpha/claim"), std::vector<std::string>{}) << "user-2 holds " << b_token;
}

// A download's run starts under user-1, who signs out; user-2 signs in before its next batch of links. The
// run asks for no link under user-2's token: it fails signed out, as after a plain sign-out. A run started
// under user-2 asks under theirs.
TEST_F(AccountSwitch, ADownloadStartedUnderOnePersonNeverAsksForLinksUnderTheNext) {
  stored_sign_in();  // user-1, access token A1
  api.set_default("POST", std::string(kLinkPath),
                  Answer::json(R"({"urls":{},"expiresAt":"2030-01-01T00:00:00Z"})"));
  download::ChunkSourceSlot slot;
  download::set_chunk_source(slot, commands::play::chunk_source_provider(fx.app.handle()));
  const auto run = download::chunk_source(slot);  // what a job takes at its start
  ASSERT_TRUE(run);
  const std::vector<std::string> none;
  ASSERT_TRUE((*run)->chunk_urls("b1", none));

  const std::string b_token = switch_to_user_2();
  const auto after = (*run)->chunk_urls("b1", none);
  EXPECT_EQ(bearers(kLinkPath), std::vector<std::string>{"Bearer A1"}) << "user-2 holds " << b_token;
  ASSERT_FALSE(after) << "links asked for under user-2";
  EXPECT_EQ(after.error().kind(), errors::CoreErrorKind::NotSignedIn);

  const auto next = download::chunk_source(slot);
  ASSERT_TRUE(next);
  ASSERT_TRUE((*next)->chunk_urls("b1", none));
  EXPECT_EQ(bearers(kLinkPath), (std::vector<std::string>{"Bearer A1", "Bearer " + b_token}));
}

}  // namespace
}  // namespace tarvel::app::test
