// The play plugin's news bodies over the real account backend, a loopback store API and a temp folder.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "tarvel/api/client.hpp"
#include "tarvel/app/commands/play_news.hpp"
#include "tarvel/json/codec.hpp"
#include "tarvel/offline/account.hpp"
#include "tarvel/testing/fake_clock.hpp"
#include "tarvel/testing/http_server.hpp"
#include "tarvel/testing/temp_dir.hpp"
#include "tarvel/testing/test_clocks.hpp"

namespace tarvel::app::commands::play {
namespace {

using testing::Answer;

using SetClock = testing::SetClock;

// Runs game_news and mark_news_read with a real news store, offline account and API client against
// an HTTP server on loopback. Online answers come from that server; offline, the tests check which
// stored copy answers, the one in the news store or the one in the account's cache. One clock
// feeds both the account and the news calls, so the times in replies and files can be compared
// exactly. NoWait takes the place of the client's sleeper, so a wait between tries costs no time.
class NoWait final : public api::Sleeper {
 public:
  void sleep_for(std::chrono::nanoseconds) override {}
};

// One post with the given id, which is inserted as it is and so must need no JSON escaping. The
// cursor announces a further page, yet the request count of 1 in the offline test shows that it
// isn't followed.
std::string page(const std::string& id) {
  return R"({"items":[{"id":")" + id +
         R"(","gameId":"g","title":"t","bodyMd":"b","publishedAt":null}],"nextCursor":"n"})";
}

class PlayNews : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::HttpServer server;
  SetClock clock;
  news::NewsStore store{dir / "news"};
  // Built while the fixture is constructed, from dir, server and clock, so it has to stay declared
  // after them.
  std::shared_ptr<offline::OfflineAccount> account = [this] {
    api::ApiConfig config;
    config.base_url = server.base_url();
    // The test server speaks plain HTTP on loopback.
    config.allow_http_loopback = true;
    auto client = api::build_api_client(config, nullptr, std::make_shared<NoWait>());
    offline::OfflineAccountParts parts;
    parts.cache_folder = dir / "cache";
    parts.api = *client;
    // The empty deleter lets the account share the fixture's clock without owning it. The clock is
    // declared earlier, so it is destroyed after the account.
    parts.clock = std::shared_ptr<const clock::Clock>(&clock, [](const clock::Clock*) {});
    return std::make_shared<offline::OfflineAccount>(std::move(parts));
  }();

  // Gives the answer's JSON, or "code: message" for an error, so both can be compared as text.
  std::string news(std::string_view slug) {
    auto answer = game_news(store, clock, *account, slug);
    return answer ? *answer : answer.error().code + ": " + answer.error().message;
  }
};

TEST_F(PlayNews, FreshPostsAreStoredAndAnsweredWithReadMarks) {
  server.set_default("GET", "/api/v1/games/alpha/news", Answer::json(page("p1")));
  // Marks p1 before any post was fetched. The reply is the number of unread posts, 0 while none
  // are stored, and the mark still applies once p1 arrives.
  ASSERT_EQ(mark_news_read(store, clock, "alpha", std::vector<std::string>{"p1"}), "0");
  EXPECT_EQ(news("alpha"),
            R"({"items":[{"id":"p1","gameId":"g","title":"t","bodyMd":"b","publishedAt":null,"read":true}],)"
            R"("unread":0,"offline":false,"cachedAt":null})");
  // The stored copy holds no read flags; these are added from the marks each time an answer is
  // made.
  EXPECT_EQ(dir.read("news/alpha.json"),
            R"({"posts":[{"id":"p1","gameId":"g","title":"t","bodyMd":"b","publishedAt":null}],)"
            R"("fetchedAt":"2026-01-01T00:00:00.000Z"})");

  server.set_default("GET", "/api/v1/games/beta/news", Answer::json(R"({"items":[],"nextCursor":null})"));
  EXPECT_EQ(news("beta"), R"({"items":[],"unread":0,"offline":false,"cachedAt":null})");
  account->set_offline_mode(true);
  // An empty list is stored as well, so offline it is answered with its fetch time, not as never
  // fetched.
  EXPECT_EQ(news("beta"), R"({"items":[],"unread":0,"offline":true,"cachedAt":"2026-01-01T00:00:00.000Z"})");
}

TEST_F(PlayNews, OfflineTheStoredCopyWinsThenTheAccountCacheThenNothing) {
  server.set_default("GET", "/api/v1/games/alpha/news", Answer::json(page("old")));
  ASSERT_TRUE(game_news(store, clock, *account, "alpha").has_value());
  // The account cache gets a newer page the play copy never saw.
  clock.ms += 60'000;
  // One minute newer than the news store's copy of alpha, yet the older copy must win below.
  ASSERT_TRUE(account->cache().write("public/news-alpha",
                                     json::to_json_value(records::Page<records::NewsPost>{
                                         {{"new", "g", "t", "b", std::nullopt}}, std::nullopt}),
                                     "2026-01-01T00:01:00.000Z"));
  ASSERT_TRUE(account->cache().write("public/news-beta",
                                     json::to_json_value(records::Page<records::NewsPost>{
                                         {{"b1", "g", "t", "b", std::nullopt}}, std::nullopt}),
                                     "2026-01-01T00:02:00.000Z"));
  account->set_offline_mode(true);

  EXPECT_EQ(
      news("alpha"),
      R"({"items":[{"id":"old","gameId":"g","title":"t","bodyMd":"b","publishedAt":null,"read":false}],)"
      R"("unread":1,"offline":true,"cachedAt":"2026-01-01T00:00:00.000Z"})");
  EXPECT_EQ(news("beta"),
            R"({"items":[{"id":"b1","gameId":"g","title":"t","bodyMd":"b","publishedAt":null,"read":false}],)"
            R"("unread":1,"offline":true,"cachedAt":"2026-01-01T00:02:00.000Z"})");
  // Answering from the account's cache doesn't create a copy in the news store.
  EXPECT_FALSE(dir.exists("news/beta.json"));
  EXPECT_EQ(news("gamma"), "not-cached: The news can't be loaded offline because it was never fetched.");
  // Just the first fetch of alpha reached the server; no offline answer did.
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(PlayNews, RefusalsAndServerErrorsPassThrough) {
  // The capital letter makes this no valid slug, so it is refused before a request is sent, as the
  // count of 0 below shows.
  EXPECT_EQ(news("Alpha"), "not-found: There is no such game.");
  EXPECT_EQ(mark_news_read(store, clock, "Alpha", std::nullopt).error(),
            (errors::CommandError{"not-found", "There is no such game."}));
  // Without a list of ids, all stored posts are marked; a game with none gives 0 and no error.
  EXPECT_EQ(mark_news_read(store, clock, "never", std::nullopt), "0");
  EXPECT_EQ(server.request_count(), 0u);

  server.set_default("GET", "/api/v1/games/alpha/news", Answer{.status = 404});
  EXPECT_EQ(news("alpha"), "not-found: Not found.");
  // A failed fetch leaves no file behind that could later pass for a stored answer.
  EXPECT_FALSE(dir.exists("news/alpha.json"));
}

TEST_F(PlayNews, DamagedReadMarksShowEverythingUnreadUntilTheNextMarkStartsAFreshFile) {
  dir.write("news/read.json", "x");
  server.set_default("GET", "/api/v1/games/alpha/news", Answer::json(page("p")));
  // The part both answers share, cut off just before the value of offline.
  const std::string unread =
      R"({"items":[{"id":"p","gameId":"g","title":"t","bodyMd":"b","publishedAt":null,"read":false}],)"
      R"("unread":1,"offline":)";
  EXPECT_EQ(news("alpha"), unread + R"(false,"cachedAt":null})");
  account->set_offline_mode(true);
  EXPECT_EQ(news("alpha"), unread + R"(true,"cachedAt":"2026-01-01T00:00:00.000Z"})");
  // Reading must not move or rewrite the damaged file; only the next mark does.
  EXPECT_EQ(dir.read("news/read.json"), "x");

  // Takes the ids from the stored copy of alpha, so p is marked although the account is offline.
  EXPECT_EQ(mark_news_read(store, clock, "alpha", std::nullopt), "0");
  // The old bytes are kept under a name that ends in the clock's milliseconds, and the new file
  // starts with just this mark.
  EXPECT_EQ(dir.read("news/read.json.bad-" + std::to_string(clock.ms.load())), "x");
  EXPECT_EQ(dir.read("news/read.json"), R"({"alpha":["p"]})");
  EXPECT_NE(news("alpha").find(R"("read":true)"), std::string::npos);
}

}  // namespace
}  // namespace tarvel::app::commands::play
