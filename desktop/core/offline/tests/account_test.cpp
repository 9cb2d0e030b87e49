// The gate, the reachability state and the cached fetches of a game page, a news page and the library,
// against a loopback store API.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>

#include "account_fixture.hpp"
#include "tarvel/api/endpoints.hpp"
#include "tarvel/offline/cached_read.hpp"
#include "tarvel/offline/errors.hpp"

namespace tarvel::offline::test {
namespace {

using testing::Answer;

// The member "extra" and the price model "subscription" decide what the first test below can show:
// the one is dropped when the answer is read into the record, the other reads as PriceModel::Other
// and is written again as "other".
const std::string kGame =
    R"({"id":"g1","slug":"alpha","title":"Alpha","short":"s","descriptionMd":"d","extra":{"x":1},)"
    R"("media":[{"id":"m","kind":"screenshot","url":"https://img/a.png","altText":"a"}],)"
    R"("ageRating":{"system":"PEGI","rating":12,"descriptors":[]},"systemRequirements":{},)"
    R"("platforms":["linux-x64"],"price":{"model":"subscription","display":"9"},)"
    R"("cloudSaves":{"enabled":false,"platforms":{}}})";

// The id is the part that differs between two pages, so a test can tell from it which page's saved
// copy was answered.
std::string news_json(const std::string& id) {
  return R"({"items":[{"id":")" + id + R"(","gameId":"g","title":"t","bodyMd":"b"}],"nextCursor":null})";
}

// The picture links, the ownership and the last played time are left out here;
// LibraryRunsTheSameRoadPerPerson expects each of them as null in the saved copy.
const std::string kLibrary = R"({"items":[{"game":{"id":"g1","slug":"alpha","title":"Alpha"},"channels":{},)"
                             R"("playtime":{"totalSeconds":5},"cloudSaves":false}]})";

// Only the id and the slug are set and the rest keeps its defaults, which is enough for a saved
// copy put in place without asking the server.
records::GameDetail detail(std::string id, std::string slug) {
  records::GameDetail game;
  game.id = std::move(id);
  game.slug = std::move(slug);
  return game;
}

using AccountFetch = AccountTest;

// The answer goes through the record on its way to the page and to the cache, so neither carries
// the server's own text.
TEST_F(AccountFetch, FreshGameIsAnsweredAndCachedAsTheRecordWrittenAgain) {
  server.set_default("GET", "/api/v1/games/alpha", Answer::json(kGame));
  auto answer = account::game(*account, "alpha");
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_FALSE(answer->offline);
  EXPECT_EQ(answer->data.price.model, records::PriceModel::Other);
  // The page's text has the members in the record's order, "id" first. The saved file below goes
  // through a JSON value, which sorts them by name, so its data begins with "ageRating".
  const std::string text = cached_json(*answer);
  EXPECT_TRUE(text.starts_with(R"({"data":{"id":"g1","slug":"alpha")")) << text;
  EXPECT_TRUE(text.ends_with(R"(,"offline":false,"cachedAt":null})")) << text;

  const auto file = dir.read("cache/public/game-alpha.json");
  ASSERT_TRUE(file.has_value());
  EXPECT_TRUE(file->starts_with(R"({"cachedAt":"2026-01-01T00:00:00.000Z","data":{"ageRating":)")) << *file;
  EXPECT_EQ(file->find("extra"), std::string::npos);
  EXPECT_NE(file->find(R"("model":"other")"), std::string::npos);
  // Nobody is signed in yet: a game page is public, and its request goes out without a token.
  EXPECT_EQ(server.requests()[0].header("authorization"), std::nullopt);

  // With a person signed in the same request carries their token, but the answer's text must not
  // change, since the copy under "public" is not kept per person.
  sign_in("ada");
  auto again = account::game(*account, "alpha");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(cached_json(*again), text);
  EXPECT_EQ(server.requests().back().header("authorization"), "Bearer tok");
}

TEST_F(AccountFetch, AFreshAnswerThatCannotBeWrittenIsStillAnswered) {
  // A plain file sits at the path of the folder, so the folder cannot be made and the write of the
  // copy fails.
  dir.write("cache/public", "a file where the folder should be");
  server.set_default("GET", "/api/v1/games/alpha", Answer::json(kGame));
  auto answer = account::game(*account, "alpha");
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->offline);
  EXPECT_EQ(answer->data.slug, "alpha");
}

// The time of the last failure is kept, and requests are held back until 30'000 ms have passed
// since then. The clock is moved by hand to both sides of that limit.
TEST_F(AccountFetch, UnreachableServerHoldsRequestsBackForThirtySeconds) {
  // The copy's time lies before the fake clock's start, so the answer below can only have it from
  // the copy and not from the clock.
  ASSERT_TRUE(account->cache().write("public/game-alpha", json::to_json_value(detail("", "alpha")),
                                     "2025-12-31T10:00:00.000Z"));
  // The connection is closed without an answer, which counts as not reaching the server, unlike an
  // answer with an error status.
  server.set_default("GET", "/api/v1/games/alpha", Answer{.close_without_answer = true});
  auto first = account::game(*account, "alpha");
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_TRUE(first->offline);
  EXPECT_EQ(first->cached_at, "2025-12-31T10:00:00.000Z");
  EXPECT_EQ(first->data.slug, "alpha");
  EXPECT_EQ(account_events().size(), 1u);
  EXPECT_FALSE(account->server_reachable());
  EXPECT_EQ(account->unreachable_since_ms(), testing::FakeClock::kDefaultStartMs);
  // The client may try more than once for one call, so later checks compare with this count
  // instead of a fixed number. That it is above zero shows the first call did go out.
  const std::size_t asked = server.request_count();
  ASSERT_GT(asked, 0u);

  // At 29'999 ms the window is one millisecond short of its end: the copy is answered and nothing
  // is sent. A held call is not a new failure, so the stored time stays where it was.
  clock->ms += 29'999;
  auto held = account::game(*account, "alpha");
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(held->offline);
  EXPECT_EQ(server.request_count(), asked);
  EXPECT_EQ(account->unreachable_since_ms(), testing::FakeClock::kDefaultStartMs);

  // A call made straight through the API client with the account as its gate is held back as well.
  // There is no saved library to stand in, so the network error itself comes out.
  sign_in("ada");
  auto library = api::fetch_library(account->api(), *account);
  ASSERT_FALSE(library.has_value());
  EXPECT_EQ(library.error(),
            (api::ErrorParts{"network", "Couldn't reach the Tarvel Launcher server. Check your connection.",
                             true}));
  EXPECT_EQ(server.request_count(), asked);

  // This makes 30'000 ms exactly, and the limit counts as passed: the request goes out again.
  clock->ms += 1;
  auto retried = account::game(*account, "alpha");
  ASSERT_TRUE(retried.has_value());
  EXPECT_GT(server.request_count(), asked);
  // A second failure renews the time without a second event.
  EXPECT_EQ(account->unreachable_since_ms(), testing::FakeClock::kDefaultStartMs + 30'000);
  EXPECT_EQ(account_events().size(), 1u);

  // A clock set back keeps the window shut until 30 s past the stored time.
  clock->ms = testing::FakeClock::kDefaultStartMs;
  // The clock is now 30'000 ms behind the stored time, so the time passed is negative. Worked out
  // without a sign it would wrap to a huge number and open the window at once.
  const std::size_t before = server.request_count();
  EXPECT_TRUE(account::game(*account, "alpha").has_value());
  EXPECT_EQ(server.request_count(), before);
}

TEST_F(AccountFetch, AnswersThatEndTheWindowOrFailOutsideTheNetworkClass) {
  // Marks the server unreachable by hand, which publishes the first event; the 30'000 ms after it
  // let the next call through.
  account->note_server_reachable(false);
  ASSERT_EQ(account_events().size(), 1u);
  clock->ms += 30'000;
  // With a copy in place, the errors below show that it is not used for an answer that came from a
  // reachable server.
  ASSERT_TRUE(account->cache().write("public/game-beta", json::to_json_value(records::GameDetail{}), "T"));
  server.set_default("GET", "/api/v1/games/beta", Answer{.status = 404});
  auto missing = account::game(*account, "beta");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), (api::ErrorParts{"not-found", "Not found.", false}));
  // A 404 is still an answer, so it ends the unreachable state and publishes a second event. The
  // event tells who is signed in, here nobody, and not the reachability itself.
  EXPECT_TRUE(account->server_reachable());
  ASSERT_EQ(account_events().size(), 2u);
  EXPECT_EQ(account_events()[1], (frontend::AccountStateEvent{false, std::nullopt}));

  // The id is a number where the record wants text. That is a "decode" error without the network
  // flag, and it does not fall back to the copy either.
  server.set_default("GET", "/api/v1/games/beta", Answer::json(R"({"id":1})"));
  auto unreadable = account::game(*account, "beta");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().code, "decode");
  EXPECT_FALSE(unreadable.error().network);

  // When an error answer has a readable body, its code and message are passed on as they are.
  server.set_default("GET", "/api/v1/games/beta",
                     Answer::json(R"({"error":{"code":"gone","message":"Gone."}})", 410));
  EXPECT_EQ(account::game(*account, "beta").error(), (api::ErrorParts{"gone", "Gone.", false}));
}

// A failing store (a busy one is another story: ABusyStoreIsAnsweredAtOnceAndNeverCalledOffline).
TEST_F(AccountFetch, ServerFailuresFallBackToTheCopyOrToNotCached) {
  // A 502 is tried again by the client, three requests in all, before the call looks for a copy.
  // None is saved, so the caller gets the not-cached error.
  server.set_default("GET", "/api/v1/games/beta", Answer::text("broken", 502));
  EXPECT_EQ(account::game(*account, "beta").error(), offline_not_cached_error());
  EXPECT_EQ(server.request_count(), 3u);  // the client's own retries

  // Clears any unreachable mark the failure left, so that the next call is not held back by the
  // window. The same is done before the last case.
  account->note_server_reachable(true);
  // The entry itself is valid, but its null data does not read as a game, so it counts as no copy
  // at all.
  ASSERT_TRUE(account->cache().write("public/game-beta", nullptr, "T"));
  EXPECT_EQ(account::game(*account, "beta").error(), offline_not_cached_error());

  account->note_server_reachable(true);
  // An empty slug still reads as a record, and "T9" comes back unchanged: the time of a copy is
  // handed on as text and need not be a date.
  ASSERT_TRUE(account->cache().write("public/game-beta", json::to_json_value(detail("b", "")), "T9"));
  auto cached = account::game(*account, "beta");
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached_json(*cached).substr(0, 16), R"({"data":{"id":"b)");
  EXPECT_TRUE(cached_json(*cached).ends_with(R"(,"offline":true,"cachedAt":"T9"})"));
}

TEST_F(AccountFetch, RefusalsBeforeAnyRequest) {
  // A second account that is in offline mode from the start, next to the fixture's online one,
  // shows which check comes first.
  auto offline = make_account(true);
  EXPECT_EQ(account::game(*offline, "alpha").error(),
            (api::ErrorParts{"offline-not-cached",
                             "You're offline, and this page hasn't been saved on this computer yet.", true}));
  // The slug is checked before offline mode, since this account would otherwise answer
  // "offline-not-cached" as it did for "alpha".
  EXPECT_EQ(account::game(*offline, "Bad_Slug").error(), (api::ErrorParts{"not-found", "Not found.", false}));
  EXPECT_EQ(account::game(*account, "Bad_Slug").error(), (api::ErrorParts{"not-found", "Not found.", false}));
  EXPECT_EQ(account::news_page(*account, "Bad_Slug", std::nullopt).error().code, "not-found");
  // Nobody is signed in, and that too is found out before offline mode is looked at: both accounts
  // give the same code.
  EXPECT_EQ(account::library(*account).error(),
            (api::ErrorParts{"not-signed-in", "You're not signed in.", false}));
  EXPECT_EQ(account::library(*offline).error().code, "not-signed-in");
  EXPECT_EQ(server.request_count(), 0u);
  // Offline mode does not mark the server unreachable, and none of these refusals publishes an
  // event.
  EXPECT_TRUE(offline->server_reachable());
  EXPECT_TRUE(account_events().empty());
}

TEST_F(AccountFetch, NewsPagesKeepOneCopyPerSlugAndCursor) {
  server.set_default("GET", "/api/v1/games/a-b/news", Answer::json(news_json("ab")));
  server.set_default("GET", "/api/v1/games/a/news", Answer::json(news_json("a")));
  // Slug "a-b" with cursor "c" and slug "a" with cursor "b-c" would both be "news-a-b-c" if joined
  // by one hyphen, and the second page would overwrite the first.
  ASSERT_TRUE(account::news_page(*account, "a-b", "c").has_value());
  ASSERT_TRUE(account::news_page(*account, "a", "b-c").has_value());
  ASSERT_TRUE(account::news_page(*account, "a", std::nullopt).has_value());
  const auto sent = server.requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].target, "/api/v1/games/a-b/news?cursor=c");
  EXPECT_EQ(sent[2].target, "/api/v1/games/a/news");
  EXPECT_TRUE(
      dir.exists("cache/public/76b386a49cd0e14b28700bf37f835510d28c457b51d12699fa242db5091dc4f2.json"));
  EXPECT_TRUE(
      dir.exists("cache/public/0d1a3e454ba9b966ce373df9d3631c6bbe0550b6a1640a8e056dac24869a21ce.json"));
  EXPECT_TRUE(dir.exists("cache/public/news-a.json"));

  // Offline mode forces the answers to come from the copies. The ids show that each page got its
  // own one back, and the request count stays at three.
  account->set_offline_mode(true);
  EXPECT_EQ(account::news_page(*account, "a-b", "c")->data.items.at(0).id, "ab");
  EXPECT_EQ(account::news_page(*account, "a", "b-c")->data.items.at(0).id, "a");
  EXPECT_EQ(server.request_count(), 3u);
}

// A long library's text goes into room its saved copy measures: grown as it is written, it would be
// copied over at each doubling and end with room for up to twice its length.
TEST_F(AccountFetch, LibraryTextIsWrittenIntoRoomTheSavedCopyMeasures) {
  sign_in("alpha");
  std::string library = R"({"items":[)";
  // With 2'000 games the text is long enough for the room left over by doubling to stand out
  // against its length.
  for (int n = 0; n < 2'000; ++n) {
    const std::string id = std::to_string(n);
    library += std::string(n == 0 ? "" : ",") + R"({"game":{"id":"g)" + id + R"(","slug":"game-)" + id +
               R"(","title":"Game )" + id +
               R"("},"channels":{},"playtime":{"totalSeconds":5},"cloudSaves":false})";
  }
  server.set_default("GET", "/api/v1/library", Answer::json(library + "]}"));
  ASSERT_TRUE(account::library(*account).has_value());  // the saved copy
  // The first pass is answered by the server, the second from the saved copy; both must find their
  // room by the copy's length.
  for (const bool offline : {false, true}) {
    account->set_offline_mode(offline);
    const auto text = account::library_text(*account);
    ASSERT_TRUE(text.has_value()) << offline;
    // The compact text with each game on a line of its own, and the games' closing bracket too.
    std::string joined = *text;
    // JSON escapes line breaks inside strings, so the raw ones are layout only and can go without
    // changing the content.
    std::erase(joined, '\n');
    EXPECT_EQ(joined, json::to_compact_text(*account::library_with_pictures(*account))) << offline;
    // One line break stands before each of the 2'000 games and one before the closing bracket.
    EXPECT_EQ(std::ranges::count(*text, '\n'), 2'001) << offline;
    EXPECT_TRUE(text->starts_with("{\"data\":{\"items\":[\n{\"game\":{\"id\":\"g0\"")) << offline;
    EXPECT_NE(text->find("},\n{\"game\":{\"id\":\"g1\""), std::string::npos) << offline;
    EXPECT_NE(text->find("}\n]},\"offline\":"), std::string::npos) << offline;
    // Less than a tenth may be left over. The room is not expected to fit exactly, because the
    // text differs from the copy's in its line breaks and its outer members.
    EXPECT_LT(text->capacity(), text->size() + text->size() / 10) << offline << " " << text->size();
  }
}

// The copy lies under the hash of the person's id, the same path that people_key("alpha",
// "library") gives in cache_test.cpp.
TEST_F(AccountFetch, LibraryRunsTheSameRoadPerPerson) {
  sign_in("alpha");
  server.set_default("GET", "/api/v1/library", Answer::json(kLibrary));
  auto fresh = account::library(*account);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message;
  EXPECT_FALSE(fresh->offline);
  // The record's JSON value, members by name, absent ones as null: the copy's text, byte for byte.
  EXPECT_EQ(
      dir.read("cache/people/8ed3f6ad685b959ead7022518e1af76cd816f8e8ec7ccdda1ed4018e8f2223f8/library.json"),
      R"({"cachedAt":")" + clock->now_text() +
          R"(","data":{"items":[{"channels":{},"cloudSaves":false,"game":{"capsuleUrl":null,"iconUrl":null,)"
          R"("id":"g1","slug":"alpha","title":"Alpha"},"ownership":null,)"
          R"("playtime":{"lastPlayedAt":null,"totalSeconds":5}}]}})");

  // This 503 has no Retry-After, so it is treated as a failure and answered from the copy, marked
  // offline.
  server.set_default("GET", "/api/v1/library", Answer::text("busy", 503));
  auto cached = account::library(*account);
  ASSERT_TRUE(cached.has_value());
  EXPECT_TRUE(cached->offline);
  EXPECT_EQ(cached->data, fresh->data);

  // A refused token the client cannot renew: not signed in, and the page is told.
  account->note_server_reachable(true);
  // Counted here because the calls before may have published events of their own.
  const std::size_t events = account_events().size();
  server.set_default("GET", "/api/v1/library", Answer{.status = 401});
  // With nobody signed in the call fails without an event. Once "alpha" is back, the 401 publishes
  // the single new one, which still names the person. The saved library is not answered in place
  // of a refused token.
  people->set(std::nullopt);
  EXPECT_EQ(account::library(*account).error().code, "not-signed-in");
  sign_in("alpha");
  EXPECT_EQ(account::library(*account).error().code, "not-signed-in");
  ASSERT_EQ(account_events().size(), events + 1);
  EXPECT_EQ(account_events().back(), (frontend::AccountStateEvent{true, "Ada"}));
}

TEST_F(AccountFetch, ReachabilityFlipsPublishOnceAndOfflineModeSwitchesQuietly) {
  sign_in("s", std::nullopt);
  account->note_server_reachable(false);
  // Saying the same thing twice is no change, so one event is expected for both calls.
  account->note_server_reachable(false);
  EXPECT_EQ(account_events(), (std::vector<frontend::AccountStateEvent>{{true, std::nullopt}}));
  account->set_offline_mode(true);
  EXPECT_FALSE(account->server_reachable());
  EXPECT_EQ(account::request_gate(*account).error(), offline_mode_error());
  // Leaving offline mode also clears the unreachable mark set above, so requests may go out at
  // once. Neither switch publishes an event, and the count stays at one.
  account->set_offline_mode(false);
  EXPECT_TRUE(account->server_reachable());
  EXPECT_TRUE(account::request_gate(*account).has_value());
  EXPECT_EQ(account_events().size(), 1u);
  EXPECT_EQ(account::signed_in_person(*account), "s");
}

// A store that answers 503 or 429 with Retry-After 10 to a view a person asked for: the view is answered
// while the store still refuses, without waiting out the ten seconds (one request, no retry), with the
// saved copy marked as standing in for a busy store, or with "store-busy" saying when it is asked again;
// the store is never marked unreachable, so nothing calls the computer offline.
TEST_F(AccountFetch, ABusyStoreIsAnsweredAtOnceAndNeverCalledOffline) {
  sign_in("ada");
  const Answer busy{.status = 503, .headers = {{"Retry-After", "10"}}};
  const Answer limited{.status = 429, .headers = {{"Retry-After", "10"}}};
  // Each view is reduced to its text or its error, so that one loop can hold all three to the same
  // rules.
  const struct {
    const char* name;
    const char* path;
    std::function<std::expected<std::string, api::ErrorParts>()> view;
  } views[] = {
      {"store", "/api/v1/games",
       [this]() -> std::expected<std::string, api::ErrorParts> {
         auto a = account::store_games(*account, std::nullopt);
         if (!a) return std::unexpected(a.error());
         return cached_json(*a);
       }},
      {"game page", "/api/v1/games/alpha",
       [this]() -> std::expected<std::string, api::ErrorParts> {
         auto a = account::game(*account, "alpha");
         if (!a) return std::unexpected(a.error());
         return cached_json(*a);
       }},
      {"library", "/api/v1/library", [this] { return account::library_text(*account); }},
  };
  // In the order of the views above, because the index moves on once per view.
  const std::string fresh[] = {R"({"items":[],"nextCursor":null})", kGame, kLibrary};
  std::size_t i = 0;
  for (const auto& v : views) {
    SCOPED_TRACE(v.name);
    // The second refusal also proves the first left no mark: a server held to be unreachable would
    // not be asked, and the count would not rise.
    for (const Answer& refusal : {busy, limited}) {
      server.set_default("GET", v.path, refusal);
      const std::size_t before = server.requests_to(v.path).size();
      const auto nothing_saved = v.view();
      ASSERT_FALSE(nothing_saved.has_value());
      EXPECT_EQ(nothing_saved.error().code, "store-busy");
      EXPECT_EQ(nothing_saved.error().message,
                "Tarvel's store is busy right now. Trying again in 10 seconds.");
      EXPECT_EQ(nothing_saved.error().busy_retry_secs, 10U);
      EXPECT_EQ(server.requests_to(v.path).size(), before + 1);
      EXPECT_TRUE(account->server_reachable());
    }

    // A good answer saves the copy that the busy answer after it falls back on.
    server.set_default("GET", v.path, Answer::json(fresh[i++]));
    ASSERT_TRUE(v.view().has_value());
    server.set_default("GET", v.path, busy);
    const std::size_t before = server.requests_to(v.path).size();
    const auto saved = v.view();
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
    // "offline" is true here although the server counts as reachable: it says that the data is a
    // saved copy, and "busyRetrySecs" tells the page why.
    EXPECT_NE(saved->find(R"("offline":true,"cachedAt":"2026-01-01T00:00:00.000Z")"), std::string::npos)
        << *saved;
    EXPECT_NE(saved->find(R"("busyRetrySecs":10)"), std::string::npos) << *saved;
    EXPECT_EQ(server.requests_to(v.path).size(), before + 1);
    EXPECT_TRUE(account->server_reachable());
  }
}

}  // namespace
}  // namespace tarvel::offline::test
