// A game page's playtime over the real account backend and a loopback store: the server's totals come
// with the whole library, so pages opened one after another share one library request while the totals
// stand, and the saved copy of the library is never read for them; offline nothing is asked, and a store
// that holds the request never holds the answer.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "account_fixture.hpp"
#include "tarvel/play/playtime.hpp"
#include "tarvel/play/service.hpp"

namespace tarvel::offline::test {
namespace {

using namespace std::chrono_literals;
using testing::Answer;

// Only a safety net: the store holds until the test lets it go, so no verdict depends on the machine's
// speed. The product's bound is the fresh wait.
constexpr auto kPlaytimeBound = 1min;
constexpr std::int64_t kLifeMs = 300'000;

std::string totals_library(std::uint64_t alpha_seconds) {
  std::string body = R"({"items":[)";
  const std::pair<const char*, std::uint64_t> games[] = {{"alpha", alpha_seconds}, {"beta", 7}, {"gamma", 0}};
  for (const auto& [slug, seconds] : games) {
    if (body.back() == '}') body += ',';
    body += R"({"game":{"id":"id-)" + std::string(slug) + R"(","slug":")" + slug + R"(","title":"T"},)" +
            R"("channels":{},"playtime":{"totalSeconds":)" + std::to_string(seconds) +
            R"(},"cloudSaves":false})";
  }
  return body + "]}";
}

struct PlayTotals : AccountTest {
  std::shared_ptr<play::PlayService> service;

  // A wait no loaded machine runs out of, unless a case sets the launcher's own.
  void start(std::chrono::milliseconds fresh_wait = std::chrono::minutes(1)) {
    account = make_account(false);
    open_service(fresh_wait);
  }
  // The play service anew over the same data folder: the totals stored so far stay, and are due.
  void open_service(std::chrono::milliseconds fresh_wait) {
    if (service) service->shutdown();
    play::PlayConfig config;
    config.totals_life = std::chrono::milliseconds(kLifeMs);
    config.fresh_wait = fresh_wait;
    service = play::PlayService::create({dir / "data", account, nullptr, clock, config, nullptr});
  }

  std::uint64_t seconds(std::string_view slug) {
    auto view = play::playtime(*service, slug);
    EXPECT_TRUE(view) << view.error().message;
    return view ? view->total_seconds : UINT64_MAX;
  }
  std::size_t library_requests() const { return server.requests_to("/api/v1/library").size(); }
};

TEST_F(PlayTotals, PagesOpenedWhileTheTotalsStandShareOneLibraryRequest) {
  sign_in("ada-sub");
  start();
  server.set_default("GET", "/api/v1/library", Answer::json(totals_library(5)));
  const char* pages[] = {"alpha", "beta",  "gamma", "alpha", "nowhere",
                         "beta",  "alpha", "gamma", "beta",  "alpha"};
  for (const char* slug : pages) {
    SCOPED_TRACE(slug);
    const std::string_view s = slug;
    EXPECT_EQ(seconds(slug), s == "alpha" ? 5U : s == "beta" ? 7U : 0U);
  }
  EXPECT_EQ(library_requests(), 1U) << "ten game pages";

  // Another computer's play shows once the totals have stood their time, with one more request.
  server.set_default("GET", "/api/v1/library", Answer::json(totals_library(65)));
  clock->ms += kLifeMs - 1;
  EXPECT_EQ(seconds("alpha"), 5U);
  EXPECT_EQ(library_requests(), 1U);
  clock->ms += 1;
  EXPECT_EQ(seconds("alpha"), 65U);
  EXPECT_EQ(seconds("beta"), 7U);
  EXPECT_EQ(library_requests(), 2U);

  // A clock set back does not keep old totals for ever.
  clock->ms -= 10 * kLifeMs;
  EXPECT_EQ(seconds("alpha"), 65U);
  EXPECT_EQ(library_requests(), 3U);

  // Nor does somebody else signing in keep the last person's.
  sign_in("bob-sub");
  server.set_default("GET", "/api/v1/library", Answer::json(totals_library(3)));
  EXPECT_EQ(seconds("alpha"), 3U);
  EXPECT_EQ(seconds("beta"), 7U);
  EXPECT_EQ(library_requests(), 4U);
}

TEST_F(PlayTotals, OfflineNothingIsAskedAndTheStoredTotalsAreAnswered) {
  sign_in("ada-sub");
  start();
  server.set_default("GET", "/api/v1/library", Answer::json(totals_library(5)));
  EXPECT_EQ(seconds("alpha"), 5U);
  account->set_offline_mode(true);
  clock->ms += 2 * kLifeMs;
  EXPECT_EQ(seconds("alpha"), 5U);
  EXPECT_EQ(seconds("beta"), 7U);
  EXPECT_EQ(library_requests(), 1U);
  EXPECT_EQ(server.requests_to("/api/v1/playtime").size(), 0U);
}

TEST_F(PlayTotals, AStoreHoldingTheLibraryNeverHoldsThePlaytimeAndItsLateTotalsAreKept) {
  sign_in("ada-sub");
  start();
  server.set_default("GET", "/api/v1/library", Answer::json(totals_library(5)));
  EXPECT_EQ(seconds("alpha"), 5U);

  // The launcher's own wait, the totals due again, and a store that holds the library until both pages
  // have answered.
  open_service(play::PlayConfig{}.fresh_wait);
  HeldRoute held(server, "/api/v1/library", totals_library(65));
  for (const char* slug : {"alpha", "alpha"}) {
    const auto started = std::chrono::steady_clock::now();
    auto asked = std::async(std::launch::async, [&] { return seconds(slug); });
    ASSERT_EQ(asked.wait_for(kPlaytimeBound), std::future_status::ready)
        << "the playtime waited on the store";
    EXPECT_EQ(asked.get(), 5U) << "the stored totals";
    std::cout << "playtime answered after "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()
              << " s while the store held the library\n";
  }
  EXPECT_EQ(library_requests(), 2U) << "the second page shared the request under way";

  // The late answer's totals are stored for the pages after it, which ask nothing more.
  held.release();
  const auto deadline = std::chrono::steady_clock::now() + kPlaytimeBound;
  while (seconds("alpha") != 65U && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(seconds("alpha"), 65U);
  EXPECT_EQ(library_requests(), 2U);
}

}  // namespace
}  // namespace tarvel::offline::test
