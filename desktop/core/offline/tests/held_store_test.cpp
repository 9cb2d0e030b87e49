// A store that accepts a view's request and does not answer: a view with a saved copy answers the copy
// within the wait, asks of the same view share the one request under way, the answer that comes later is
// kept for the next ask, and closing ends the request still held.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "account_fixture.hpp"
#include "tarvel/offline/cached_read.hpp"

namespace tarvel::offline::test {
namespace {

using namespace std::chrono_literals;
using testing::Answer;

// Only a safety net: what each case waits for is held until the test lets it go, so the verdict never
// depends on the machine's speed. The product's bounds are 1 s and 2 s.
constexpr auto kBound = 1min;

/// One view: its route, a first and a later body (only the later one says "Two"), and its command with
/// the answer as the page gets it.
struct View {
  const char* name;
  std::string path;
  std::string first;
  std::string fresh;
  std::function<std::string(OfflineAccount&)> ask;
};

template <class T>
std::string page_text(const std::expected<Cached<T>, api::ErrorParts>& answer) {
  return answer ? cached_json(*answer) : "error " + answer.error().code;
}

const std::string kGameBody =
    R"({"id":"g1","slug":"alpha","title":"Alpha","short":"s","descriptionMd":"d","media":[],)"
    R"("ageRating":{"system":"PEGI","rating":12,"descriptors":[]},"systemRequirements":{},)"
    R"("platforms":["linux-x64"],"price":{"model":"free","display":"0"},)"
    R"("cloudSaves":{"enabled":false,"platforms":{}}})";
const std::string kLibraryBody =
    R"({"items":[{"game":{"id":"g1","slug":"alpha","title":"Alpha"},"channels":{},)"
    R"("playtime":{"totalSeconds":5},"cloudSaves":false}]})";
const std::string kMeBody = R"({"sub":"ada-sub","name":"Alpha","email":"a@x","publisherOrgs":[]})";

std::string later(std::string body) {
  return body.replace(body.find("\"Alpha\""), 7, "\"Alpha Two\"");
}

using HeldStore = AccountTest;

TEST_F(HeldStore, AViewWithASavedCopyAnswersItWithinTheWaitAndKeepsTheLaterAnswer) {
  const View views[] = {
      {"game", "/api/v1/games/alpha", kGameBody, later(kGameBody),
       [](OfflineAccount& a) { return page_text(account::game(a, "alpha")); }},
      {"library", "/api/v1/library", kLibraryBody, later(kLibraryBody),
       [](OfflineAccount& a) { return page_text(account::library(a)); }},
      {"me", "/api/v1/me", kMeBody, later(kMeBody),
       [](OfflineAccount& a) { return page_text(account::me(a)); }},
  };
  sign_in("ada-sub");
  for (const View& view : views) {
    SCOPED_TRACE(view.name);
    account = make_account(false, 200, kSavedCopyWait);
    server.set_default("GET", view.path, Answer::json(view.first));
    const std::string saved = view.ask(*account);
    ASSERT_NE(saved.find(R"("offline":false)"), std::string::npos) << saved;

    auto held = std::make_unique<HeldRoute>(server, view.path, view.fresh);
    const auto started = std::chrono::steady_clock::now();
    auto first = std::async(std::launch::async, [&] { return view.ask(*account); });
    ASSERT_TRUE(held->wait_arrived(1, kBound));
    auto second = std::async(std::launch::async, [&] { return view.ask(*account); });
    if (first.wait_for(kBound) != std::future_status::ready ||
        second.wait_for(kBound) != std::future_status::ready) {
      held->release();
      FAIL() << "the view waited on the held store";
    }
    std::cout << view.name << ": saved copy answered after "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()
              << " s while the store held\n";
    for (const std::string& answer : {first.get(), second.get()}) {
      EXPECT_NE(answer.find(R"("offline":true,"cachedAt":"2026-01-01T00:00:00.000Z")"), std::string::npos)
          << answer;
      EXPECT_EQ(answer.find("Alpha Two"), std::string::npos) << answer;
    }
    EXPECT_EQ(held->arrived(), 1) << "the second ask sent a request of its own";
    EXPECT_TRUE(account->server_reachable());

    // The held request ends: its answer is kept, the page is told, and the view's next ask takes that
    // answer as fresh without a request of its own; later asks send theirs again.
    const std::size_t events = account_events().size();
    held->release();
    account->wait_for_image_tasks();
    EXPECT_TRUE(account->server_reachable());
    EXPECT_EQ(account_events().size(), events + 1) << "the page was not told of the fresh answer";
    const std::size_t asked = server.request_count();
    const std::string landed = view.ask(*account);
    EXPECT_NE(landed.find(R"("offline":false)"), std::string::npos) << landed;
    EXPECT_NE(landed.find("Alpha Two"), std::string::npos) << landed;
    EXPECT_EQ(server.request_count(), asked);
    const std::string fresh = view.ask(*make_account(false, 200, 1min));
    EXPECT_NE(fresh.find(R"("offline":false)"), std::string::npos) << fresh;
    EXPECT_NE(fresh.find("Alpha Two"), std::string::npos) << fresh;

    // Closing ends a request the store still holds: the account's background work is over at once.
    held = std::make_unique<HeldRoute>(server, view.path, view.fresh);
    const std::string offline = view.ask(*account);
    EXPECT_NE(offline.find(R"("offline":true)"), std::string::npos) << offline;
    ASSERT_TRUE(held->wait_arrived(1, kBound));
    const auto closing = std::chrono::steady_clock::now();
    account->shutdown();
    account->wait_for_image_tasks();
    EXPECT_LT(std::chrono::steady_clock::now() - closing, kBound);
  }
}

records::LibraryResponse library_of(int games) {
  records::LibraryResponse library;
  for (int i = 0; i < games; ++i) {
    records::LibraryEntry entry;
    // Appended, not "g" + std::to_string(i): GCC 12 at -O3 takes that insert for an overlapping copy.
    entry.game.slug = "g";
    entry.game.slug += std::to_string(i);
    library.items.push_back(std::move(entry));
  }
  return library;
}

// The wait is the server's: an answer that keeps coming is waited for, and once in, so is the launcher's
// reading and keeping of it (a library of 100,000 games takes longer than the wait to come and to decode);
// a server that lets the wait pass without a sign, before its answer or in the middle of it, is not. The
// server of the last two holds until the view has answered, so they pass at any speed; the first sends a
// sign every 20 ms until twice the wait has gone by, far inside the wait however slow the machine.
TEST_F(HeldStore, AnAnswerThatKeepsComingIsWaitedForAndOneThatStopsIsNot) {
  using Outcome = std::expected<records::LibraryResponse, api::ErrorParts>;
  using Answered = std::function<void(bool)>;
  static constexpr auto kWait = 2s;
  struct Case {
    const char* name;
    // What the server does before the launcher decodes; `viewed` is ready once the view has answered.
    std::function<void(const Answered&, const std::shared_future<void>& viewed)> server;
    bool fresh;
  };
  const Case cases[] = {
      {"pieces for longer than the wait, then a slow read",
       [](const Answered& answered, const std::shared_future<void>&) {
         const auto until = std::chrono::steady_clock::now() + 2 * kWait;
         while (std::chrono::steady_clock::now() < until) {
           answered(false);
           std::this_thread::sleep_for(20ms);
         }
         answered(true);
         std::this_thread::sleep_for(kWait + 500ms);
       },
       true},
      {"no sign within the wait",
       [](const Answered&, const std::shared_future<void>& viewed) { viewed.wait_for(kBound); }, false},
      {"a head, then nothing",
       [](const Answered& answered, const std::shared_future<void>& viewed) {
         answered(false);
         viewed.wait_for(kBound);
       },
       false},
  };
  account = make_account(false, 200, kWait);
  sign_in("ada-sub");
  server.set_default("GET", "/api/v1/library", Answer::json(kLibraryBody));
  ASSERT_TRUE(account::library(*account));  // the saved copy
  const std::string key = cache::people_key("ada-sub", "library");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case on an account of its own: a late answer of the last case is no answer of this one.
    account = make_account(false, 200, kWait);
    std::promise<void> view_done;
    const std::shared_future<void> viewed = view_done.get_future().share();
    const auto answer =
        account::fetch_or_cache_with<records::LibraryResponse>(*account, key, [&](const Answered& answered) {
          c.server(answered, viewed);
          return Outcome(library_of(2));
        });
    view_done.set_value();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->offline, !c.fresh);
    if (c.fresh) {
      EXPECT_EQ(answer->data, library_of(2));
    }
    account->wait_for_image_tasks();
  }
}

// The same through a real exchange: a body that stalls for less than the wait is waited through; one
// that stalls for longer is a store that holds its answer, and the view answers its copy.
TEST_F(HeldStore, ABodyThatStallsLongerThanTheWaitIsAnsweredFromTheCopy) {
  struct Case {
    std::chrono::milliseconds wait;
    std::chrono::milliseconds stall;
    bool fresh;
  };
  sign_in("ada-sub");
  // The short stall is far inside its wait; the long one lasts until the account closes.
  for (const Case& c : {Case{1min, 300ms, true}, Case{300ms, testing::kForever, false}}) {
    SCOPED_TRACE(c.fresh ? "a short stall" : "a long stall");
    account = make_account(false, 200, c.wait);
    server.set_default("GET", "/api/v1/library", Answer::json(kLibraryBody));
    ASSERT_TRUE(account::library(*account));  // the saved copy
    Answer slow = Answer::json(later(kLibraryBody));
    slow.stall_after_bytes = 10;
    slow.stall = c.stall;
    server.set_default("GET", "/api/v1/library", slow);
    auto asked = std::async(std::launch::async, [&] { return page_text(account::library(*account)); });
    ASSERT_EQ(asked.wait_for(kBound), std::future_status::ready) << "the view waited on the stalled body";
    const std::string answer = asked.get();
    EXPECT_NE(answer.find(c.fresh ? R"("offline":false)" : R"("offline":true)"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("Alpha Two") != std::string::npos, c.fresh) << answer;
    account->shutdown();  // ends a body still stalled
    account->wait_for_image_tasks();
  }
}

// A view with a saved copy gets its fresh answer through the background request: a lone ask takes the
// very record the request decoded (a library of 10,000 games is not copied on its way), asks sharing one
// request each get all of it.
TEST_F(HeldStore, ALoneAskTakesTheFetchedRecordAndSharingAsksEachGetIt) {
  using Outcome = std::expected<records::LibraryResponse, api::ErrorParts>;
  sign_in("ada-sub");
  server.set_default("GET", "/api/v1/library", Answer::json(kLibraryBody));
  ASSERT_TRUE(account::library(*account));  // the saved copy
  const std::string key = cache::people_key("ada-sub", "library");

  const records::LibraryEntry* decoded = nullptr;
  const auto alone = account::fetch_or_cache_with<records::LibraryResponse>(*account, key, [&](const auto&) {
    Outcome fetched = library_of(3);
    decoded = fetched->items.data();
    return fetched;
  });
  ASSERT_TRUE(alone.has_value());
  EXPECT_FALSE(alone->offline);
  EXPECT_EQ(alone->data, library_of(3));
  EXPECT_EQ(alone->data.items.data(), decoded) << "the lone ask's record was copied";

  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  std::atomic<int> sent = 0;
  const auto send = [&](const auto&) {
    ++sent;
    released.wait();
    return Outcome(library_of(4));
  };
  auto first = std::async(std::launch::async, [&] {
    return account::fetch_or_cache_with<records::LibraryResponse>(*account, key, send);
  });
  auto second = std::async(std::launch::async, [&] {
    return account::fetch_or_cache_with<records::LibraryResponse>(*account, key, send);
  });
  // Time for the second ask to join the request under way; one that comes late sends its own, which
  // this test takes as well.
  std::this_thread::sleep_for(200ms);
  go.set_value();
  for (auto* ask : {&first, &second}) {
    ASSERT_EQ(ask->wait_for(kBound), std::future_status::ready);
    const auto answer = ask->get();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->data, library_of(4));
  }
  std::cout << "asks sharing one request: " << sent.load() << " request(s) for 2 asks\n";
  account->wait_for_image_tasks();
}

}  // namespace
}  // namespace tarvel::offline::test
