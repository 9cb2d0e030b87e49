// The profile with its offline copy, the library refresh after a claim, the picture prefetch of fresh
// answers and the play service's view of the account.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "account_fixture.hpp"
#include "tarvel/contracts/encoding.hpp"
#include "tarvel/offline/errors.hpp"

namespace tarvel::offline::test {
namespace {

using testing::Answer;

// Runs the account's fetches against a loopback server whose answers are set per path, and
// compares the returned value, the copy under cache/ and the number of requests. The clock moves
// only when a test moves it, so time stamps and pauses can be checked to the millisecond. Pictures
// are fetched by tasks beside the answer, so a test calls wait_for_image_tasks before it counts
// picture requests. The later tests reach the same account through play::PlayBackend, which is
// stricter about when the server may be asked.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
const std::string kSub = "ada-sub";
// The "extra" member is there to be dropped: it shows up neither in the answer nor in the saved
// copy.
const std::string kMe = R"({"sub":"ada-sub","name":"Ada","email":"a@x","publisherOrgs":[],"extra":1})";

// Relative to the temp folder, as dir.read takes it. The folder's name is the hash of the person's
// sub, so each person's copies lie apart.
std::string people_file(const std::string& name) {
  return "cache/people/" + contracts::encoding::sha256_hex(kSub) + "/" + name + ".json";
}

using Profile = AccountTest;

TEST_F(Profile, FreshProfileIsKeptAndServedOfflineWithoutARequest) {
  // Without a session the error comes before any request is made.
  EXPECT_EQ(account::me(*account).error().code, "not-signed-in");
  EXPECT_EQ(server.request_count(), 0u);

  sign_in(kSub);
  server.set_default("GET", "/api/v1/me", Answer::json(kMe));
  auto fresh = account::me(*account);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message;
  EXPECT_EQ(
      cached_json(*fresh),
      R"({"data":{"sub":"ada-sub","name":"Ada","email":"a@x","publisherOrgs":[]},"offline":false,"cachedAt":null})");
  EXPECT_EQ(server.requests()[0].header("authorization"), "Bearer tok");
  // The copy has its keys in alphabetical order, unlike the answer above, and is stamped with the
  // clock's time at the fetch.
  EXPECT_EQ(
      dir.read(people_file("me")),
      R"({"cachedAt":"2026-01-01T00:00:00.000Z","data":{"email":"a@x","name":"Ada","publisherOrgs":[],"sub":"ada-sub"}})");

  account->set_offline_mode(true);
  // One second on, a rewritten copy would be stamped 00:00:01.000Z, so the old stamp below proves
  // that the file was left alone.
  clock->ms += 1000;
  auto offline = account::me(*account);
  ASSERT_TRUE(offline.has_value());
  EXPECT_TRUE(offline->offline);
  EXPECT_EQ(offline->cached_at, "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(server.request_count(), 1u);
  // An offline answer is not written back.
  EXPECT_NE(dir.read(people_file("me"))->find("00:00:00.000Z"), std::string::npos);

  account->set_offline_mode(false);
  // A copy of the profile is still on disk, yet neither a 404 nor an unreadable body falls back to
  // it: the server did answer, and its error is passed on.
  server.set_default("GET", "/api/v1/me", Answer{.status = 404});
  EXPECT_EQ(account::me(*account).error(), (api::ErrorParts{"not-found", "Not found.", false}));
  // The text after the closing brace makes the body invalid JSON, though the profile in front of
  // it is whole.
  server.set_default("GET", "/api/v1/me", Answer::json(kMe + " x"));
  EXPECT_EQ(account::me(*account).error().code, "decode");
}

TEST_F(Profile, LibraryRefreshAfterAClaimRewritesTheCopyOrLeavesIt) {
  // Signed out there is no person whose library could be refreshed, so nothing is sent. The call
  // returns nothing to check, so the test goes by requests and files.
  account::refresh_library_after_claim(*account);
  EXPECT_EQ(server.request_count(), 0u);

  sign_in(kSub);
  server.set_default(
      "GET", "/api/v1/library",
      Answer::json(R"({"items":[{"game":{"id":"g","slug":"alpha","title":"A","capsuleUrl":")" +
                   server.url("/c.png") + R"("},"channels":{},"playtime":[1,null],"cloudSaves":true}]})"));
  account::refresh_library_after_claim(*account);
  const auto written = dir.read(people_file("library"));
  ASSERT_TRUE(written.has_value());
  EXPECT_NE(written->find(R"("slug":"alpha")"), std::string::npos);

  server.set_default("GET", "/api/v1/library", Answer::text("busy", 503));
  // The clock moves so that a rewrite would change cachedAt; the copy must be the same byte for
  // byte after the 503.
  clock->ms += 5;
  account::refresh_library_after_claim(*account);
  EXPECT_EQ(dir.read(people_file("library")), written);
  account->wait_for_image_tasks();
  // The library names a capsule picture, but this refresh starts no download for it.
  EXPECT_TRUE(server.requests_to("/c.png").empty());
}

TEST_F(Profile, PicturesOfAFreshAnswerArePrefetchedOnceAndInlinedOffline) {
  const std::string a = server.url("/a.png");
  // Three media entries share one picture address, and the trailer has another. The third entry's
  // altText looks like an address too, to show that only the url members are replaced offline.
  const std::string game =
      R"({"id":"g","slug":"alpha","title":"A","short":"s","descriptionMd":"d","media":[)"
      R"({"id":"1","kind":"screenshot","url":")" +
      a +
      R"(","altText":""},)"
      R"({"id":"2","kind":"capsule","url":")" +
      a +
      R"(","altText":""},)"
      R"({"id":"3","kind":"screenshot","url":")" +
      a +
      R"(","altText":"HTTPS://x/a.png"},)"
      R"({"id":"4","kind":"trailer","url":")" +
      server.url("/t.mp4") +
      R"(","altText":""}],)"
      R"("ageRating":["PEGI",3,[]],"systemRequirements":{},"platforms":[],"price":["free","0"],)"
      R"("releasedAt":null,"cloudSaves":[false,null,{}]})";
  server.set_default("GET", "/api/v1/games/alpha", Answer::json(game));
  server.set_default("GET", "/a.png", Answer::text(kPng, 200, "image/png"));
  auto fresh = account::game(*account, "alpha");
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message;
  // A fresh answer keeps the server's own address; inlining is for offline answers.
  EXPECT_EQ(fresh->data.media[0].url, a);
  account->wait_for_image_tasks();
  EXPECT_EQ(server.requests_to("/a.png").size(), 1u);
  EXPECT_TRUE(server.requests_to("/t.mp4").empty());
  // The cached file is named by the hash of the picture's address, with no extension.
  const std::filesystem::path picture = dir / "cache/images" / contracts::encoding::sha256_hex(a);
  EXPECT_EQ(dir.read(std::filesystem::relative(picture, dir.path())), kPng);

  // All pictures cached: no second task, no second download.
  ASSERT_TRUE(account::game(*account, "alpha").has_value());
  account->wait_for_image_tasks();
  EXPECT_EQ(server.requests_to("/a.png").size(), 1u);

  // Set back five hours so that the offline read's new time stands out: using a picture renews its
  // write time.
  std::filesystem::last_write_time(picture,
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(5));
  // Read back from the disk, since the file system may keep a coarser time than the one just set.
  const auto old = std::filesystem::last_write_time(picture);
  account->set_offline_mode(true);
  auto offline = account::game(*account, "alpha");
  ASSERT_TRUE(offline.has_value());
  EXPECT_TRUE(offline->offline);
  EXPECT_TRUE(offline->data.media[0].url.starts_with("data:image/png;base64,")) << offline->data.media[0].url;
  // Entries with the same address get the same inlined picture.
  EXPECT_EQ(offline->data.media[1].url, offline->data.media[0].url);
  EXPECT_EQ(offline->data.media[2].alt_text, "HTTPS://x/a.png");
  EXPECT_GT(std::filesystem::last_write_time(picture), old);
}

TEST_F(Profile, ThePlayServiceSeesTheClientOnlyWhileOnline) {
  EXPECT_EQ(account->online_client(), account->api());
  EXPECT_EQ(account->device_id(), "device-1");
  account->set_offline_mode(true);
  EXPECT_EQ(account->online_client(), nullptr);
  EXPECT_EQ(static_cast<play::PlayBackend&>(*account).game("alpha").error(), offline_not_cached_error());
  account->set_offline_mode(false);
  EXPECT_EQ(account->online_client(), account->api());
  // A server marked unreachable hides the client just as offline mode does. Turning offline mode
  // on and off again clears that mark, so the client is back without any request having succeeded.
  account->note_server_reachable(false);
  EXPECT_EQ(account->online_client(), nullptr);
  account->set_offline_mode(true);
  account->set_offline_mode(false);
  EXPECT_EQ(account->online_client(), account->api());

  server.set_default("GET", "/api/v1/games/alpha/news", Answer::json(R"({"items":[],"nextCursor":"n"})"));
  auto news = static_cast<play::PlayBackend&>(*account).news_page("alpha");
  ASSERT_TRUE(news.has_value());
  EXPECT_EQ(server.requests().back().target, "/api/v1/games/alpha/news");
  // News belongs to no person, so it is fetched without a session and its copy goes to the public
  // folder, while the library below still asks for a sign-in.
  EXPECT_TRUE(dir.exists("cache/public/news-alpha.json"));
  EXPECT_EQ(static_cast<play::PlayBackend&>(*account).library().error().code, "not-signed-in");
}

// A picture server that fails while the store keeps answering: however many fresh answers name the
// picture, it is asked for once, then again only after a pause that doubles with each failure, whatever
// is done to the computer's clock.
TEST_F(Profile, AFailingPictureIsAskedForOnceThenAfterAGrowingPause) {
  const std::string game =
      R"({"id":"g","slug":"alpha","title":"A","short":"s","descriptionMd":"d","media":[)"
      R"({"id":"1","kind":"screenshot","url":")" +
      server.url("/down.png") +
      R"(","altText":""}],"ageRating":["PEGI",3,[]],"systemRequirements":{},)"
      R"("platforms":[],"price":["free","0"],"releasedAt":null,"cloudSaves":[false,null,{}]})";
  server.set_default("GET", "/api/v1/games/alpha", Answer::json(game));
  server.set_default("GET", "/down.png", Answer::text("down", 503));
  // Each call gets a fresh answer that names the picture. The wait at the end lets a started
  // download finish, so the count read next is settled.
  const auto refreshes = [&](int count) {
    for (int i = 0; i < count; ++i) ASSERT_TRUE(account::game(*account, "alpha").has_value());
    account->wait_for_image_tasks();
  };
  struct Step {
    std::int64_t later_ms;
    std::size_t asked;  // requests for the picture so far
  };
  // The first pause is 30 s, the second 60 s.
  for (const Step step : {Step{0, 1}, Step{29'999, 1}, Step{1, 2}, Step{59'999, 2}, Step{1, 3}}) {
    // The steps add up: the picture is asked for at 0, not at 29,999 ms, again at 30,000, not at
    // 89,999, and for the third time at 90,000.
    clock->ms += step.later_ms;
    refreshes(5);
    EXPECT_EQ(server.requests_to("/down.png").size(), step.asked) << "after " << clock->ms.load();
  }
  // The pause is a length of time: the computer's clock set back 8 hours holds it off no longer (120 s).
  clock->wall_shift = -8 * 3'600'000;
  // The third pause is 120 s, counted from the third failure: one millisecond short of it nothing
  // is asked, and the next millisecond brings the fourth request.
  clock->ms += 119'999;
  refreshes(5);
  EXPECT_EQ(server.requests_to("/down.png").size(), 3u);
  clock->ms += 1;
  refreshes(5);
  EXPECT_EQ(server.requests_to("/down.png").size(), 4u);
  server.set_default("GET", "/down.png", Answer::text(kPng, 200, "image/png"));
  // The fourth pause has doubled to 240 s. The server now has the picture, so the fifth request
  // stores it.
  clock->ms += 240'000;
  refreshes(5);
  EXPECT_EQ(server.requests_to("/down.png").size(), 5u);
  EXPECT_TRUE(std::filesystem::is_regular_file(account->images().file_of(server.url("/down.png"))));
}

// It has no media, so no picture download can disturb the tests that count every request.
const std::string kAlphaDetail =
    R"({"id":"g","slug":"alpha","title":"A","short":"s","descriptionMd":"d",)"
    R"("media":[],"ageRating":["PEGI",3,[]],"systemRequirements":{},)"
    R"("platforms":[],"price":["free","0"],"releasedAt":null,"cloudSaves":[false,null,{}]})";

// While the store is marked unreachable the play service takes the saved copies without asking, even
// once the gate's window is over; the account's own fetches still try the server.
TEST_F(Profile, ThePlayServiceAsksNoUnreachableServer) {
  sign_in(kSub);
  server.set_default("GET", "/api/v1/library", Answer::json(R"({"items":[]})"));
  server.set_default("GET", "/api/v1/games/alpha", Answer::json(kAlphaDetail));
  auto& backend = static_cast<play::PlayBackend&>(*account);
  // These two lookups save the copies that the rest of the test relies on; "beta" is left out on
  // purpose, to have a game without a copy.
  ASSERT_TRUE(backend.library().has_value());
  ASSERT_TRUE(backend.game("alpha").has_value());
  const std::size_t asked = server.request_count();

  account->note_server_reachable(false);
  clock->ms += 60'000;
  const auto library = backend.library();
  ASSERT_TRUE(library.has_value()) << library.error().message;
  EXPECT_TRUE(library->offline);
  const auto game = backend.game("alpha");
  ASSERT_TRUE(game.has_value()) << game.error().message;
  EXPECT_TRUE(game->offline);
  EXPECT_EQ(backend.game("beta").error(), offline_not_cached_error());
  EXPECT_EQ(server.request_count(), asked);

  // The account's own fetch does ask, and its success marks the server reachable again, so the
  // play service's next lookup is a fresh one.
  ASSERT_TRUE(account::library(*account).has_value());
  EXPECT_EQ(server.request_count(), asked + 1);
  EXPECT_FALSE(backend.library()->offline);
}

// A launch has the saved copies to go on with: a store that fails its lookup is asked once, not again
// after a pause, and the copy is the answer at once.
TEST_F(Profile, ThePlayServiceAsksAFailingStoreOnce) {
  sign_in(kSub);
  struct Case {
    const char* path;
    std::function<bool(play::PlayBackend&)> offline;
  };
  const Case cases[] = {
      {"/api/v1/library", [](play::PlayBackend& b) { return b.library().value().offline; }},
      {"/api/v1/games/alpha", [](play::PlayBackend& b) { return b.game("alpha").value().offline; }},
  };
  server.set_default("GET", "/api/v1/library", Answer::json(R"({"items":[]})"));
  server.set_default("GET", "/api/v1/games/alpha", Answer::json(kAlphaDetail));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // A new account for each case, so the failure noted in the case before does not keep this one
    // from asking the server.
    account = make_account(false);
    auto& backend = static_cast<play::PlayBackend&>(*account);
    ASSERT_FALSE(c.offline(backend));  // the saved copy
    // The connection closes without an answer, which counts as a failure to reach the store and
    // not as an error from it, so the saved copy may stand in.
    server.set_default("GET", c.path, Answer{.close_without_answer = true});
    const std::size_t asked = server.requests_to(c.path).size();
    EXPECT_TRUE(c.offline(backend));
    // Exactly one more request: the lookup is not tried again before the copy is given.
    EXPECT_EQ(server.requests_to(c.path).size(), asked + 1);
  }
}

}  // namespace
}  // namespace tarvel::offline::test
