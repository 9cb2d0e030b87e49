// A store that could not be reached is tried again: by the account itself, with pauses that grow while
// the store stays away, and at once when the person asks. A store that answers slowly is waited for.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "account_fixture.hpp"
#include "tarvel/offline/cached_read.hpp"

namespace tarvel::offline::test {
namespace {

using namespace std::chrono_literals;
using testing::Answer;

// Generous for a loaded machine running the sanitizer build; never what a test decides on.
constexpr auto kHealBound = 20s;

const std::string kAlphaPage =
    R"({"id":"g1","slug":"alpha","title":"Alpha","short":"s","descriptionMd":"d","media":[],)"
    R"("ageRating":{"system":"PEGI","rating":12,"descriptors":[]},"systemRequirements":{},)"
    R"("platforms":["linux-x64"],"price":{"model":"free","display":"0"},)"
    R"("cloudSaves":{"enabled":false,"platforms":{}}})";
const std::string kStoreFirstPage = R"({"items":[],"nextCursor":null})";

using Healing = AccountTest;

// One failed request, whatever its kind (a store that says it is busy is there, not failing), and nothing
// else asks: the account finds the store again by
// itself, tells the page and its listeners once, and the play service's lookups ask the store again.
TEST_F(Healing, OneFailureIsHealedWithoutAnyoneAsking) {
  const struct {
    const char* name;
    Answer failure;
  } cases[] = {
      {"reset", Answer{.close_without_answer = true}},
      {"502", Answer::json(R"({"error":{"code":"broken","message":"Broken."}})", 502)},
  };
  sign_in("ada-sub");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink->clear();
    // The launcher's own account, which tries the store again by itself (its pauses made short).
    account = make_account(false, 200, 1min, ProbeWaits{.first = 20ms, .longest = 80ms});
    std::promise<void> healed;
    std::atomic<int> told = 0;
    account->when_reachable([&] {
      if (++told == 1) healed.set_value();
    });
    server.set_default("GET", "/api/v1/games/alpha", Answer::json(kAlphaPage));
    ASSERT_TRUE(account::game(*account, "alpha"));  // the saved copy

    // The failure (retries included), then two probes the store still fails, then the store is back.
    server.set_default("GET", "/api/v1/games/alpha", c.failure);
    server.enqueue("GET", "/api/v1/games", c.failure);
    server.enqueue("GET", "/api/v1/games", c.failure);
    server.set_default("GET", "/api/v1/games", Answer::json(kStoreFirstPage));
    const std::size_t probes_before = server.requests_to("/api/v1/games").size();
    const auto failed = account::game(*account, "alpha");
    ASSERT_TRUE(failed.has_value());
    EXPECT_TRUE(failed->offline);
    server.set_default("GET", "/api/v1/games/alpha", Answer::json(kAlphaPage));

    ASSERT_EQ(healed.get_future().wait_for(kHealBound), std::future_status::ready) << "never healed";
    EXPECT_TRUE(account->server_reachable());
    EXPECT_EQ(told.load(), 1);
    ASSERT_EQ(account_events().size(), 2u) << "down once, up once";
    const auto probes = server.requests_to("/api/v1/games");
    ASSERT_GE(probes.size() - probes_before, 3u) << "the store answers the third probe";
    EXPECT_EQ(probes.back().query(), "limit=1");
    EXPECT_FALSE(probes.back().header("Authorization").has_value()) << "a probe is public";

    // Inside the 30 s after the failure, on the account's clock: the store is asked all the same.
    const std::size_t asked = server.requests_to("/api/v1/games/alpha").size();
    const auto looked_up = account->game("alpha");
    ASSERT_TRUE(looked_up.has_value());
    EXPECT_FALSE(looked_up->offline);
    EXPECT_EQ(server.requests_to("/api/v1/games/alpha").size(), asked + 1);
    account->shutdown();
  }
}

// Without the account's own prober (as before), the same failure keeps the store marked unreachable and
// the play lookups answer the saved copy without asking: the prober is what heals.
TEST_F(Healing, WithoutTheProberNothingAsksAgain) {
  sign_in("ada-sub");
  server.set_default("GET", "/api/v1/games/alpha", Answer::json(kAlphaPage));
  ASSERT_TRUE(account::game(*account, "alpha"));
  server.set_default("GET", "/api/v1/games/alpha", Answer{.close_without_answer = true});
  ASSERT_TRUE(account::game(*account, "alpha"));
  EXPECT_FALSE(account->server_reachable());
  server.set_default("GET", "/api/v1/games/alpha", Answer::json(kAlphaPage));
  const std::size_t asked = server.request_count();
  const auto looked_up = account->game("alpha");
  ASSERT_TRUE(looked_up.has_value());
  EXPECT_TRUE(looked_up->offline);
  EXPECT_EQ(server.request_count(), asked);
}

// "Try again" sends one request at once, inside the hold-back too, and its outcome is the mark; offline
// mode sends nothing.
TEST_F(Healing, TryingNowAsksAtOnceWhateverTheHoldBack) {
  account->note_server_reachable(false);
  ASSERT_FALSE(account->gate().has_value());

  server.enqueue("GET", "/api/v1/games", Answer::json("{}", 503));
  EXPECT_FALSE(account->try_server_now());
  EXPECT_FALSE(account->server_reachable());
  EXPECT_EQ(server.request_count(), 1u);

  server.set_default("GET", "/api/v1/games", Answer::json(kStoreFirstPage));
  EXPECT_TRUE(account->try_server_now());
  EXPECT_TRUE(account->server_reachable());
  EXPECT_TRUE(account->gate().has_value());
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_EQ(account_events().size(), 2u);

  auto offline = make_account(true);
  EXPECT_FALSE(offline->try_server_now());
  EXPECT_EQ(server.request_count(), 2u);
}

// The wait for a store's first sign follows its recent answers: one and a half times the slowest head
// of the last eight, never below the configured wait nor above three seconds; an answer slower than that
// was held, not slow, and is not counted; newer fast answers bring the wait back down. A view answered
// its saved copy while a slow answer was coming counts that answer too.
TEST_F(Healing, TheWaitFollowsTheStoresRecentAnswerTimes) {
  account = make_account(false, 200, 300ms);
  EXPECT_EQ(account->saved_copy_wait(), 300ms);
  EXPECT_EQ(account->store_answer_wait(), 0ms);
  account->note_answer_time(1500ms);
  EXPECT_EQ(account->saved_copy_wait(), 2250ms);
  EXPECT_EQ(account->store_answer_wait(), 1950ms);
  account->note_answer_time(20s);
  EXPECT_EQ(account->saved_copy_wait(), 2250ms);
  account->note_answer_time(2900ms);
  EXPECT_EQ(account->saved_copy_wait(), kLongestAnswerWait);
  for (int i = 0; i < 8; ++i) account->note_answer_time(10ms);
  EXPECT_EQ(account->saved_copy_wait(), 300ms);

  sign_in("ada-sub");
  server.set_default("GET", "/api/v1/games/alpha", Answer::json(kAlphaPage));
  ASSERT_TRUE(account::game(*account, "alpha"));  // the saved copy
  Answer slow = Answer::json(kAlphaPage);
  slow.delay = 600ms;
  server.set_default("GET", "/api/v1/games/alpha", slow);
  ASSERT_TRUE(account::game(*account, "alpha"));
  account->wait_for_image_tasks();
  EXPECT_GE(account->saved_copy_wait(), 900ms) << "the slow answer was not counted";
}

}  // namespace
}  // namespace tarvel::offline::test
