// The account plugin's read, claim and sign-in commands through its handlers, against the fake store
// API and identity service.

#include <chrono>
#include <future>
#include <thread>

#include "account_plugin_fixture.hpp"
#include "tarvel/net/worker_pool.hpp"
#include "tarvel/offline/cache.hpp"

namespace tarvel::app::test {
namespace {

using testing::Answer;

// The store_games test compares the handler's answer with this text byte for byte, so a field
// added or reordered in what the handler writes must be changed here too.
const std::string kGames =
    R"({"items":[{"id":"g1","slug":"alpha","title":"Alpha","short":"s","capsuleUrl":null,"iconUrl":null,)"
    R"("platforms":["linux-x64"],"price":{"model":"free","display":"Free"},"releasedAt":null}],"nextCursor":"n2"})";
const std::string kGame =
    R"({"id":"g1","slug":"alpha","title":"Alpha","short":"s","descriptionMd":"d",)"
    R"("media":[],"ageRating":{"system":"PEGI","rating":12,"descriptors":[]},"systemRequirements":{},)"
    R"("platforms":["linux-x64"],"price":{"model":"free","display":"Free"},)"
    R"("cloudSaves":{"enabled":false,"platforms":{}}})";
// The id is the one part that varies, so an answer shows which game's page it was made from.
std::string news(const std::string& id) {
  return R"({"items":[{"id":")" + id + R"(","gameId":"g","title":"t","bodyMd":"b"}],"nextCursor":null})";
}
const std::string kLibrary = R"({"items":[{"game":{"id":"g1","slug":"alpha","title":"Alpha"},"channels":{},)"
                             R"("playtime":{"totalSeconds":5},"cloudSaves":false}]})";
const std::string kOwned =
    R"({"game":{"id":"g1","slug":"alpha","title":"Alpha"},"source":"claim","acquiredAt":"2026-01-01T00:00:00Z"})";
const std::string kMe = R"({"sub":"user-1","name":"Ada","email":"a@x","publisherOrgs":[]})";

struct AccountStore : AccountPluginFixture {
  std::filesystem::path cache() const { return fx.folder.path() / "cache"; }
  // Method and target, query included, in the order the fake API lists its requests.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : api.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
  // Goes through the real command, so it also saves the setting and announces events; take event
  // counts after calling it. A failed ASSERT here leaves this helper but not the test that called
  // it.
  void offline_mode(bool on) {
    ASSERT_TRUE(
        json_of(invoke("set_offline_mode", on ? R"({"on":true})" : R"({"on":false})")).starts_with("{"));
  }
  // Moves the test's clock without waiting, so hold-back times and the age of copies can be tested
  // at once.
  void advance_ms(std::int64_t ms) { clock->ms += ms; }
};

// The names are sorted first, so the table's own order does not matter. A command added to the
// plugin has to be added to this list as well.
TEST_F(AccountStore, EveryCommandOfTheTableIsHandledAndArgumentsAreCheckedFirst) {
  std::vector<std::string> names;
  for (const auto& c : plugin.commands) names.push_back(c.name);
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"cancel_sign_in", "claim", "game", "library", "me", "news",
                                             "ping", "reconnect", "set_offline_mode", "sign_in", "sign_out",
                                             "status", "store_games"}));
  // The service is broken: only an argument refusal can come before its failure.
  write_settings(R"({"account":{"apiUrl":"http://api.test"}})");
  // A null slug is refused because a slug is required, while a null cursor counts as none. The
  // last row has valid arguments and so reaches the service's failure, which proves that the rows
  // above it were refused earlier.
  const struct {
    const char* command;
    const char* args;
    const char* answer;
  } cases[] = {
      {"game", "{}", "text invalid args `slug` for command `game`: missing required key slug"},
      {"game", R"({"slug":5})", "text invalid args `slug` for command `game`: expected a string"},
      {"news", R"({"cursor":"c"})", "text invalid args `slug` for command `news`: missing required key slug"},
      {"news", R"({"slug":"a","cursor":1})",
       "text invalid args `cursor` for command `news`: expected a string"},
      {"claim", R"({"slug":null})", "text invalid args `slug` for command `claim`: expected a string"},
      {"store_games", R"({"cursor":false})",
       "text invalid args `cursor` for command `store_games`: expected a string"},
      {"store_games", R"({"cursor":null})",
       "error network: Couldn't reach the Tarvel Launcher server (the server "
       "address must start with https://)."},
  };
  for (const auto& c : cases) EXPECT_EQ(json_of(invoke(c.command, c.args)), c.answer) << c.command << c.args;
}

TEST_F(AccountStore, StorePagesAreAskedForAndKeptByCursor) {
  api.set_default("GET", "/api/v1/games", Answer::json(kGames));
  // A cursor such as abc goes into the file name as it is. A=b is sent as A%3Db and its copy gets
  // a name of 64 hex digits instead. A null cursor and a missing one ask for the same page and
  // share one copy.
  const struct {
    const char* args;
    const char* target;
    const char* file;
  } cases[] = {
      {R"({"cursor":null})", "/api/v1/games", "public/games.json"},
      {"{}", "/api/v1/games", "public/games.json"},
      {R"({"cursor":"abc"})", "/api/v1/games?cursor=abc", "public/games-abc.json"},
      {R"({"cursor":"A=b"})", "/api/v1/games?cursor=A%3Db",
       "public/165a4c5d249ddcef88915b904668ca7aa152739a39957a97f8da30754e93b811.json"},
      {R"({"cursor":""})", "/api/v1/games?cursor=", nullptr},
  };
  // The last request is checked after each call, so the second row also shows that a copy saved by
  // the first does not stand in for asking the server.
  for (const auto& c : cases) {
    const std::string answer = json_of(invoke("store_games", c.args));
    EXPECT_EQ(answer, R"({"data":)" + kGames + R"(,"offline":false,"cachedAt":null})") << c.args;
    EXPECT_EQ(api.requests().back().target, c.target) << c.args;
    if (c.file) {
      EXPECT_TRUE(std::filesystem::exists(cache() / c.file)) << c.file;
    }
  }
  // The table gives no file name for its last row, so that copy is looked up through public_key; a
  // copy's file is its key plus .json.
  EXPECT_TRUE(std::filesystem::exists(cache() / (offline::cache::public_key("games-") + ".json")));

  // Nobody is signed in here, so the public page is asked for without a token.
  EXPECT_EQ(api.requests().back().header("authorization"), std::nullopt);
}

TEST_F(AccountStore, PublicPagesCarryTheTokenWhenSignedIn) {
  stored_sign_in();
  api.set_default("GET", "/api/v1/games", Answer::json(kGames));
  ASSERT_TRUE(json_of(invoke("store_games")).starts_with(R"({"data":)"));
  EXPECT_EQ(api.requests().back().header("authorization"), std::optional<std::string>("Bearer A1"));
}

// Slug a-b with cursor c and slug a with cursor b-c both read a-b-c when joined by hyphens. Names
// built that way would let one game's news overwrite the other's.
TEST_F(AccountStore, NewsPagesOfDifferentGamesNeverShareACopy) {
  api.set_default("GET", "/api/v1/games/a-b/news", Answer::json(news("of-a-b")));
  api.set_default("GET", "/api/v1/games/a/news", Answer::json(news("of-a")));
  ASSERT_TRUE(json_of(invoke("news", R"({"slug":"a-b","cursor":"c"})")).find("of-a-b") != std::string::npos);
  // The closing quote in the search text matters: of-a alone would also match of-a-b.
  ASSERT_TRUE(json_of(invoke("news", R"({"slug":"a","cursor":"b-c"})")).find("of-a\"") != std::string::npos);
  EXPECT_EQ(targets(), (std::vector<std::string>{"GET /api/v1/games/a-b/news?cursor=c",
                                                 "GET /api/v1/games/a/news?cursor=b-c"}));
  // The names are written out rather than worked out, so a change in how keys become file names
  // fails here. Copies already saved under the old names would no longer be found after such a
  // change.
  EXPECT_TRUE(std::filesystem::exists(
      cache() / "public/76b386a49cd0e14b28700bf37f835510d28c457b51d12699fa242db5091dc4f2.json"));
  EXPECT_TRUE(std::filesystem::exists(
      cache() / "public/0d1a3e454ba9b966ce373df9d3631c6bbe0550b6a1640a8e056dac24869a21ce.json"));
  // With offline mode on, both pages have to come from their copies, and each must still hold its
  // own game's id. The request count at the end stays at the two made online.
  offline_mode(true);
  const std::string first = json_of(invoke("news", R"({"slug":"a-b","cursor":"c"})"));
  const std::string second = json_of(invoke("news", R"({"slug":"a","cursor":"b-c"})"));
  EXPECT_TRUE(first.find(R"("id":"of-a-b")") != std::string::npos &&
              first.find(R"("offline":true)") != std::string::npos)
      << first;
  EXPECT_TRUE(second.find(R"("id":"of-a")") != std::string::npos &&
              second.find(R"("offline":true)") != std::string::npos)
      << second;
  EXPECT_EQ(api.request_count(), 2U);
}

// A slug with a capital letter is answered not-found without a request, online and offline alike.
// For a valid slug, a 404 is the server's answer and is passed on despite a saved copy, while a
// 502 that lasts through the retries falls back to the copy.
TEST_F(AccountStore, GamePagesFallBackOnlyForNetworkFailures) {
  EXPECT_EQ(json_of(invoke("game", R"({"slug":"Alpha"})")), "error not-found: Not found.");
  offline_mode(true);
  EXPECT_EQ(json_of(invoke("game", R"({"slug":"Alpha"})")), "error not-found: Not found.");
  offline_mode(false);
  EXPECT_EQ(api.request_count(), 0U);

  api.enqueue("GET", "/api/v1/games/beta", Answer::json(kGame));
  ASSERT_TRUE(json_of(invoke("game", R"({"slug":"beta"})")).ends_with(R"("offline":false,"cachedAt":null})"));
  // Taken before the clock moves on by a minute, so the cachedAt expected below can be told apart
  // from the time of the later calls.
  const std::string stored_at = clock->now_text();
  advance_ms(60'000);
  api.enqueue("GET", "/api/v1/games/beta",
              Answer::json(R"({"error":{"code":"not-found","message":"Gone."}})", 404));
  // The answer has the app's own wording, not the server's "Gone.", and the server still counts as
  // reachable. The 404 also leaves the copy in place, since the 502 below is answered from it.
  EXPECT_EQ(json_of(invoke("game", R"({"slug":"beta"})")), "error not-found: Not found.");
  EXPECT_TRUE(service()->server_reachable());

  const auto events_before = account_events().size();
  api.set_default("GET", "/api/v1/games/beta", Answer::text("broken", 502));
  const std::string offline = json_of(invoke("game", R"({"slug":"beta"})"));
  EXPECT_TRUE(offline.ends_with(R"(,"offline":true,"cachedAt":")" + stored_at + R"("})")) << offline;
  // The three failed tries together announce one account event, not one each.
  EXPECT_EQ(account_events().size(), events_before + 1);
  EXPECT_EQ(api.requests_to("/api/v1/games/beta").size(), 5U);  // one fresh, one 404, three tries of the 502
}

// Unlike the reads, which are tried three times on a 502, a claim is sent once and the server's
// own error is passed on. That failure also marks the server as down, which holds back the next
// claim.
TEST_F(AccountStore, ClaimIsSentOnceAndHeldBackWhileTheServerIsDown) {
  stored_sign_in();
  api.enqueue("POST", "/api/v1/games/alpha/claim",
              Answer::json(R"({"error":{"code":"busy","message":"Try later."}})", 502));
  EXPECT_EQ(json_of(invoke("claim", R"({"slug":"alpha"})")), "error busy: Try later.");
  EXPECT_EQ(api.requests_to("/api/v1/games/alpha/claim").size(), 1U);
  // Ten seconds after the failure the claim is refused without a request, so the count stays at
  // one. The next step brings the total to 30 seconds, and then the claim goes out again.
  advance_ms(10'000);
  EXPECT_EQ(json_of(invoke("claim", R"({"slug":"alpha"})")),
            "error network: Couldn't reach the Tarvel Launcher server. Check your connection.");
  EXPECT_EQ(api.requests_to("/api/v1/games/alpha/claim").size(), 1U);
  advance_ms(20'000);
  api.enqueue("POST", "/api/v1/games/alpha/claim", Answer::json(kOwned));
  api.set_default("GET", "/api/v1/library", Answer::json(kLibrary));
  EXPECT_EQ(json_of(invoke("claim", R"({"slug":"alpha"})")), kOwned);
  EXPECT_EQ(api.requests_to("/api/v1/games/alpha/claim").size(), 2U);
  // The claim fetches the library before it answers, so the saved copy already lists the new game
  // when the page hears of it.
  EXPECT_EQ(api.requests_to("/api/v1/library").size(), 1U);
  const auto library =
      testing::read_file(cache() / (offline::cache::people_key("user-1", "library") + ".json"));
  ASSERT_TRUE(library);
  EXPECT_NE(library->find(R"("slug":"alpha")"), std::string::npos);
  EXPECT_EQ(json_of(invoke("claim", R"({"slug":"Alpha"})")), "error not-found: Not found.");
}

// The person's one wish: a claim asked for again while the store holds the first (the page shown again, a
// second press) joins it, and both get its answer; once it is over, a new ask sends a new claim.
TEST_F(AccountStore, AClaimAskedAgainWhileOneIsUnderWayJoinsIt) {
  stored_sign_in();
  api.set_default("GET", "/api/v1/library", Answer::json(kLibrary));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The handler holds the claim until release is set. The shared future can be waited on again, so
  // the new claim at the end of the test passes straight through.
  api.set_handler("POST", "/api/v1/games/alpha/claim", [released](const testing::Request&) {
    released.wait();
    return Answer::json(kOwned);
  });
  auto first =
      std::async(std::launch::async, [&] { return json_of(invoke("claim", R"({"slug":"alpha"})")); });
  ASSERT_TRUE(api.wait_for_requests(1, std::chrono::seconds(20)));
  auto second =
      std::async(std::launch::async, [&] { return json_of(invoke("claim", R"({"slug":"alpha"})")); });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Ends when the second ask has joined, when it has wrongly sent a request of its own, or after
  // 20 seconds, so a failure to join is reported instead of hanging.
  while (service()->in_flight().asks_of("claim-alpha") < 2 && api.request_count() < 2 &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Read before the release, while the claim is still under way. It is an EXPECT because leaving
  // the test here would destroy the two async futures, which wait for their tasks, while the
  // handler is still held.
  EXPECT_EQ(service()->in_flight().asks_of("claim-alpha"), 2U) << "the second ask did not join";
  release.set_value();
  EXPECT_EQ(first.get(), kOwned);
  EXPECT_EQ(second.get(), kOwned);
  EXPECT_EQ(api.requests_to("/api/v1/games/alpha/claim").size(), 1U);
  EXPECT_EQ(json_of(invoke("claim", R"({"slug":"alpha"})")), kOwned);
  EXPECT_EQ(api.requests_to("/api/v1/games/alpha/claim").size(), 2U);
}

TEST_F(AccountStore, LibraryNeedsSomeoneSignedIn) {
  EXPECT_EQ(json_of(invoke("library")), "error not-signed-in: You're not signed in.");
  EXPECT_EQ(json_of(invoke("me")), "error not-signed-in: You're not signed in.");
  EXPECT_EQ(api.request_count(), 0U);
}

// The first call saves a copy, yet the 404 after it is passed on as not-found. The call to me then
// shows that the session outlives that answer.
TEST_F(AccountStore, LibraryAnswersNotFoundDespiteACopy) {
  stored_sign_in();
  api.enqueue("GET", "/api/v1/library", Answer::json(kLibrary));
  ASSERT_TRUE(json_of(invoke("library")).ends_with(R"("offline":false,"cachedAt":null})"));
  api.enqueue("GET", "/api/v1/library", Answer::text("", 404));
  EXPECT_EQ(json_of(invoke("library")), "error not-found: Not found.");
  api.enqueue("GET", "/api/v1/me", Answer::json(kMe));
  EXPECT_TRUE(json_of(invoke("me")).starts_with(R"({"data":{"sub":"user-1")"));
}

// Games share a few pictures: an answer from the saved copy keeps their addresses and carries each
// cached picture once, however many games name it.
TEST_F(AccountStore, LibraryFromTheSavedCopyCarriesEachCachedPictureOnce) {
  stored_sign_in();
  const std::string shared = api.base_url() + "/media/shared.png";
  const std::string icon = api.base_url() + "/media/icon.gif";
  const std::string missing = api.base_url() + "/media/missing.png";
  // An empty address leaves its key out of the game altogether.
  const auto game = [](int n, const std::string& capsule, const std::string& icon_url) {
    std::string text = R"({"game":{"id":"g)" + std::to_string(n) + R"(","slug":"game-)" + std::to_string(n) +
                       R"(","title":"Game")";
    if (!capsule.empty()) text += R"(,"capsuleUrl":")" + capsule + '"';
    if (!icon_url.empty()) text += R"(,"iconUrl":")" + icon_url + '"';
    return text + R"(},"channels":{},"playtime":{"totalSeconds":0},"cloudSaves":false})";
  };
  // Games 1 to 3 share one capsule, games 1 and 3 share the icon, game 4 names a picture that is
  // not in the cache, and game 5 names none.
  const std::string library = R"({"items":[)" + game(1, shared, icon) + "," + game(2, shared, "") + "," +
                              game(3, shared, icon) + "," + game(4, missing, "") + "," + game(5, "", "") +
                              "]}";
  const auto& pictures = service()->images();
  ASSERT_TRUE(pictures.store(shared, std::string("\x89PNG\r\n\x1a\n", 8) + "shared"));
  ASSERT_TRUE(pictures.store(icon, "GIF89a-icon"));
  const std::string shared_data = *pictures.data_url(shared);
  const std::string icon_data = *pictures.data_url(icon);

  api.set_default("GET", "/api/v1/library", Answer::json(library));
  // This online call saves the copy that the offline call below reads.
  const std::string fresh = json_of(invoke("library"));
  EXPECT_TRUE(fresh.ends_with(R"("offline":false,"cachedAt":null})")) << fresh;

  offline_mode(true);
  const std::string saved = json_of(invoke("library"));
  // Counts in the raw text, because a picture repeated anywhere in the answer, such as inside an
  // item, would not show in the pictures map.
  const auto count = [&](const std::string& part) {
    std::size_t n = 0;
    for (auto at = saved.find(part); at != std::string::npos; at = saved.find(part, at + part.size())) ++n;
    return n;
  };
  EXPECT_EQ(count(shared_data), 1U);
  EXPECT_EQ(count(icon_data), 1U);
  const auto answer = nlohmann::json::parse(saved);
  EXPECT_EQ(answer["offline"], true);
  // The map goes from address to picture data. The missing picture has no entry, but its game
  // keeps the address, as the last check shows.
  EXPECT_EQ(answer["pictures"], (nlohmann::json{{shared, shared_data}, {icon, icon_data}}));
  const auto& items = answer["data"]["items"];
  ASSERT_EQ(items.size(), 5U);
  for (int i : {0, 1, 2}) EXPECT_EQ(items[i]["game"]["capsuleUrl"], shared) << i;
  for (int i : {0, 2}) EXPECT_EQ(items[i]["game"]["iconUrl"], icon) << i;
  EXPECT_EQ(items[3]["game"]["capsuleUrl"], missing);
}

// The refusal comes before the browser opens and before the identity service is asked for
// anything.
TEST_F(AccountStore, SignInRefusesInOfflineModeWithoutOpeningAnything) {
  offline_mode(true);
  EXPECT_EQ(json_of(invoke("sign_in")), "error offline-mode: Offline mode is on. Turn it off to do this.");
  EXPECT_TRUE(browser->opened().empty());
  EXPECT_EQ(provider.server().request_count(), 0U);
}

// The unreachable mark, which holds back a claim, must not hold back a sign-in; afterwards the
// server counts as reachable again.
TEST_F(AccountStore, SignInGoesAheadWhileTheServerIsMarkedUnreachable) {
  service()->note_server_reachable(false);
  api.enqueue("GET", "/api/v1/me", Answer::json(kMe));
  const std::string person = R"({"sub":"user-1","name":"Ada","email":"ada@example.test"})";
  EXPECT_EQ(json_of(invoke("sign_in")), person);
  EXPECT_TRUE(json_of(invoke("status")).find(R"("signedIn":true,)") != std::string::npos);
  EXPECT_TRUE(json_of(invoke("status")).find(R"("serverReachable":true)") != std::string::npos);
  EXPECT_EQ(api.requests_to("/api/v1/me").size(), 1U);
  EXPECT_EQ(account_events().back(), (frontend::AccountStateEvent{true, "Ada"}));

  // A profile that cannot be had does not change the answer.
  api.set_default("GET", "/api/v1/me", Answer::text("broken", 500));
  EXPECT_EQ(json_of(invoke("sign_in")), person);
  // One request from the first sign-in and three tries of the 500 from the second.
  EXPECT_EQ(api.requests_to("/api/v1/me").size(), 4U);
}

TEST_F(AccountStore, SignInEndsWhenCancelledFromAnotherInvocation) {
  // The fake browser opens the page but does not go on to finish the sign-in, so the command stays
  // waiting.
  browser->follow = false;
  // The waiting sign-in holds one thread and the cancel needs the other; with a single thread the
  // cancel would never run.
  net::WorkerPool pool(2);
  auto waiting = pool.submit([&] { return json_of(invoke("sign_in")); });
  // The page must be open before the cancel is sent. A cancel that finds nothing waiting also
  // answers null, and the sign-in would then wait on.
  browser->wait_for(1);
  EXPECT_EQ(pool.submit([&] { return json_of(invoke("cancel_sign_in")); }).get(), "null");
  EXPECT_EQ(waiting.get(), "error sign-in-cancelled: Sign-in was cancelled.");
}

}  // namespace
}  // namespace tarvel::app::test
