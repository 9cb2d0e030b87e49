/*
 * Drives send_api_request and its helpers against real local servers to fix the rules for tokens,
 * retries, waits, limits and cancelling. Most tests use the Sender fixture, where queued answers
 * are served before the default one and the sleeper only records each wait, so the order and
 * length of waits can be compared exactly. Tests that need another configuration build their own
 * client, and the cancel test alone uses real waiting. The last tests feed header values straight
 * to the parsers for Retry-After and Date.
 */
#include "tarvel/api/request.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "api_fakes.hpp"
#include "tarvel/api/endpoints.hpp"
#include "tarvel/net/worker_pool.hpp"
#include "tarvel/testing/http_server.hpp"
#include "tarvel/testing/test_authority.hpp"

namespace tarvel::api {
namespace {

using namespace std::chrono_literals;
using test::FakeTokens;
using test::RecordingSleeper;
using testing::Answer;
using testing::HttpServer;

constexpr const char* kPath = "/api/v1/library";

class Sender : public ::testing::Test {
 protected:
  // Comes first because the client below is built from its address. The tests keep their own
  // pointers to tokens and sleeper, so they can change or read them after the client has been
  // made.
  HttpServer server;
  std::shared_ptr<FakeTokens> tokens = std::make_shared<FakeTokens>();
  std::shared_ptr<RecordingSleeper> sleeper = std::make_shared<RecordingSleeper>();
  std::shared_ptr<const ApiClient> client = test::loopback_client(server.base_url(), tokens, sleeper);

  Sender() { tokens->current = "t1"; }

  // The plain call of most tests: a signed-in GET that may be retried. Each call builds a new
  // request, so a test can change one without touching the next.
  ApiRequest library(bool retry = true, TokenUse token = TokenUse::Required) {
    return ApiRequest{.client = client,
                      .method = "GET",
                      .url = api_endpoint_url(*client, {"library"}),
                      .retry = retry,
                      .token = token};
  }
  // Lists what each request carried, in order of arrival; nullopt marks a request that had no such
  // header.
  std::vector<std::optional<std::string>> authorizations() const {
    std::vector<std::optional<std::string>> seen;
    for (const auto& request : server.requests()) seen.push_back(request.header("Authorization"));
    return seen;
  }
};

TEST_F(Sender, RefreshBetweenRetriesUsesUpNoRetry) {
  tokens->fresh = "t2";
  // The first 503 is retried after 500 ms, and the 401 swaps t1 for t2 and is sent again without a
  // wait. The next 503 takes the second and last retry after 1 s, so the fourth answer is final.
  // Had the refresh used up a retry, only three requests would arrive; had one been left over, the
  // default answer would turn the call into a success.
  server.enqueue("GET", kPath, Answer::text("busy", 503));
  server.enqueue("GET", kPath, Answer::json(R"({"error":{"code":"expired","message":"Expired"}})", 401));
  server.enqueue("GET", kPath, Answer::text("busy", 503));
  server.enqueue("GET", kPath, Answer::text("busy", 503));
  server.set_default("GET", kPath, Answer::json("{}"));

  auto answer = send_api_request(library());
  ASSERT_FALSE(answer.has_value());
  const auto* server_error = answer.error().get_if<RequestError::Server>();
  ASSERT_NE(server_error, nullptr);
  EXPECT_EQ(server_error->status, 503);
  EXPECT_EQ(server_error->code, "http-503");
  EXPECT_EQ(server.request_count(), 4u);
  EXPECT_EQ(sleeper->waits, (std::vector<std::chrono::nanoseconds>{500ms, 1s}));
  EXPECT_EQ(tokens->rejected, std::vector<std::string>{"t1"});
  EXPECT_EQ(authorizations(),
            (std::vector<std::optional<std::string>>{"Bearer t1", "Bearer t1", "Bearer t2", "Bearer t2"}));
}

TEST_F(Sender, SendsTheFixedHeadersAndACompactJsonBody) {
  // A 204 has no body, and that must count as success with an empty text, not as an unreadable
  // answer.
  server.set_default("POST", "/api/v1/builds/b1/chunk-urls", Answer{.status = 204});
  ApiRequest request{.client = client,
                     .method = "POST",
                     .url = api_endpoint_url(*client, {"builds", "b1", "chunk-urls"}),
                     .body = nlohmann::json{{"sha256s", {"aa", "bb"}}},
                     .token = TokenUse::Required};
  auto answer = send_api_request(request);
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(answer->status, 204);
  EXPECT_EQ(answer->body, "");

  const auto sent = server.requests().at(0);
  EXPECT_EQ(sent.header("accept"), "application/json");
  EXPECT_EQ(sent.header("content-type"), "application/json");
  EXPECT_EQ(sent.header("authorization"), "Bearer t1");
  EXPECT_EQ(sent.header("user-agent"), "TarvelLauncher/0.1.0 (linux; x86_64)");
  EXPECT_EQ(sent.body, R"({"sha256s":["aa","bb"]})");
}

TEST_F(Sender, RetriesAnOverloadedServerThenReturnsTheGoodAnswer) {
  server.enqueue("GET", kPath, Answer::text("busy", 503));
  // The queued 503 is used up by the first attempt, so the retry meets this default.
  server.set_default("GET", kPath, Answer::json(R"({"ok":true})"));
  auto answer = send_api_request(library());
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body, R"({"ok":true})");
  EXPECT_EQ(sleeper->waits, std::vector<std::chrono::nanoseconds>{500ms});
}

// A request the server holds is given up once, after the time-out, not after one time-out per retry;
// a connection closed without an answer is still sent again.
TEST_F(Sender, ATimeOutIsFinalWhereNoAnswerIsRetried) {
  ApiConfig config;
  config.base_url = server.base_url();
  config.allow_http_loopback = true;
  config.timeout = 300ms;
  auto quick = build_api_client(config, tokens, sleeper);
  ASSERT_TRUE(quick.has_value());
  // This default never answers, so only the client's 300 ms can end the call. Retrying is on in
  // this request, which makes the single request and the empty list of waits below the real proof.
  server.set_default("GET", kPath, Answer{.delay = testing::kForever});
  auto held = library();
  held.client = *quick;
  auto answer = send_api_request(held);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().code(), "network");
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_TRUE(sleeper->waits.empty());

  // Queued answers go before the default, which would still hold the request.
  server.enqueue("GET", kPath, Answer{.close_without_answer = true});
  server.enqueue("GET", kPath, Answer::json("{}"));
  // With the usual time-out: a busy machine may take longer than the short one over two exchanges.
  EXPECT_TRUE(send_api_request(library()).has_value());
}

TEST_F(Sender, HonoursRetryAfterUpToTenSeconds) {
  // A wait of 10 s is still made, while 11 s makes the second 429 final, so the good default is
  // never reached. The two spellings also show that the header's name is matched without regard to
  // case.
  server.enqueue("GET", kPath, Answer{.status = 429, .headers = {{"Retry-After", "10"}}});
  server.enqueue("GET", kPath, Answer{.status = 429, .headers = {{"retry-after", "11"}}});
  server.set_default("GET", kPath, Answer::json("{}"));

  auto answer = send_api_request(library());
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().code(), "http-429");
  EXPECT_TRUE(RequestError(answer.error()).into_parts().network);
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_EQ(sleeper->waits, std::vector<std::chrono::nanoseconds>{10s});
}

// A view a person asked for waits on an overloaded store no longer than its budget in all: a Retry-After
// that would pass it ends the call with the store's answer, its Retry-After kept for the person's words;
// shorter waits are made while the sum stays within it.
TEST_F(Sender, AClickWaitsOnAnOverloadedStoreOnlyWithinItsBudget) {
  // The rows place the budget at 2 s or more and below 3 s: waits of 1 s and 1 s are both made,
  // but 1 s followed by 2 s stops before the second wait, and so does a single 3 s. In the stopped
  // rows busy_for is the Retry-After that was not waited out.
  const struct {
    const char* name;
    std::vector<Answer> answers;
    std::vector<std::chrono::nanoseconds> waits;
    std::optional<std::uint64_t> busy_for;  // none: the last answer was taken
  } cases[] = {
      {"asked to wait 10 s", {Answer{.status = 503, .headers = {{"Retry-After", "10"}}}}, {}, 10},
      {"429 asked to wait 3 s", {Answer{.status = 429, .headers = {{"Retry-After", "3"}}}}, {}, 3},
      {"no Retry-After", {Answer::text("busy", 503), Answer::text("busy", 503)}, {500ms, 1s}, std::nullopt},
      {"1 s, then 1 s",
       {Answer{.status = 503, .headers = {{"Retry-After", "1"}}},
        Answer{.status = 503, .headers = {{"Retry-After", "1"}}}},
       {1s, 1s},
       std::nullopt},
      {"1 s, then 2 s",
       {Answer{.status = 503, .headers = {{"Retry-After", "1"}}},
        Answer{.status = 503, .headers = {{"Retry-After", "2"}}}},
       {1s},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& a : c.answers) server.enqueue("GET", kPath, a);
    server.set_default("GET", kPath, Answer::json("{}"));
    sleeper->waits.clear();
    // One server serves all rows, so requests are counted from here. Each row uses up the answers
    // it queued, and none are left for the next.
    const std::size_t sent = server.request_count();
    ApiRequest request = library();
    request.server_wait_budget = kClickServerWait;
    auto answer = send_api_request(request);
    EXPECT_EQ(sleeper->waits, c.waits);
    if (!c.busy_for) {
      EXPECT_TRUE(answer.has_value());
      // One request for each busy answer, and one more that meets the good default.
      EXPECT_EQ(server.request_count() - sent, c.answers.size() + 1);
      continue;
    }
    ASSERT_FALSE(answer.has_value());
    // A stopped call sends its first request and one more after each wait it made; the refused
    // wait adds none.
    EXPECT_EQ(server.request_count() - sent, c.waits.size() + 1);
    const ErrorParts parts = RequestError(answer.error()).into_parts();
    EXPECT_TRUE(parts.network);
    EXPECT_EQ(parts.busy_retry_secs, c.busy_for);
  }

  // Background work keeps waiting up to 10 s; a busy store that names no time is left 5 s; a 500 is no
  // busy store.
  server.enqueue("GET", kPath, Answer{.status = 503, .headers = {{"Retry-After", "10"}}});
  // The same 10 s that ended the first row is waited out here, because this request sets no
  // budget.
  EXPECT_TRUE(send_api_request(library()).has_value());
  server.enqueue("GET", kPath, Answer::text("busy", 503));
  // With retrying off the first 503 is the result, so the 5 s come from the error itself and not
  // from a wait.
  EXPECT_EQ(RequestError(send_api_request(library(false)).error()).into_parts().busy_retry_secs, 5U);
  server.enqueue("GET", kPath, Answer::text("broken", 500));
  EXPECT_EQ(RequestError(send_api_request(library(false)).error()).into_parts().busy_retry_secs,
            std::nullopt);
}

TEST_F(Sender, AnAnswerCutShortCountsByItsHeadUntilItsBodyIsNeeded) {
  tokens->fresh = "t2";
  // Promises a body of 1000 bytes but closes after 10, so the status and headers arrive whole and
  // the body does not.
  auto cut = [](int status, const char* retry_after) {
    return Answer{.status = status,
                  .headers = {{"Retry-After", retry_after}},
                  .body = std::string(1000, 'x'),
                  .close_after_bytes = 10};
  };
  server.enqueue("GET", kPath, cut(503, "3"));   // retried after the wait it asks for
  server.enqueue("GET", kPath, cut(401, "0"));   // refreshes the token, body unread
  server.enqueue("GET", kPath, cut(503, "11"));  // too long a wait: final, and its body is broken
  server.enqueue("GET", kPath, cut(200, "0"));

  auto answer = send_api_request(library());
  ASSERT_FALSE(answer.has_value());
  // The last 503 is final, and its body is now needed for the error. As that body is broken, the
  // call reports a network failure and not http-503.
  EXPECT_EQ(answer.error().code(), "network");
  EXPECT_EQ(server.request_count(), 3u);
  EXPECT_EQ(sleeper->waits, std::vector<std::chrono::nanoseconds>{3s});
  EXPECT_EQ(tokens->rejected, std::vector<std::string>{"t1"});

  // Meets the queued 200: a good status is of no use when the body that belongs to it breaks off.
  auto good_status = send_api_request(library());
  ASSERT_FALSE(good_status.has_value());
  EXPECT_EQ(good_status.error().code(), "network");
}

// An answer past its call's limit is refused while it arrives: the server, still holding the rest of the
// body, is never waited for and nothing beyond the limit is kept. A 2xx that long is unreadable; an error
// answer that long keeps its status.
TEST_F(Sender, AnAnswerPastItsLimitIsRefusedWhileItArrives) {
  // Sends the given number of bytes and then stalls with 4096 still to come, so a sender that
  // waited for the end would hang. A chunked answer declares no length, so the overrun shows only
  // by counting what arrives.
  const auto endless = [](int status, std::size_t sent) {
    return Answer{.status = status,
                  .body = std::string(sent + 4096, ' '),
                  .stall_after_bytes = sent,
                  .stall = testing::kForever,
                  .chunked = true,
                  .chunk_size = 64 * 1024};
  };
  server.enqueue("GET", kPath, endless(200, 2000));
  server.enqueue("GET", kPath, endless(404, 2000));
  server.enqueue("GET", kPath, endless(500, 2000));
  // Retrying is off so that each call uses exactly one queued answer; a retry after the 500 would
  // break the match with the expected rows.
  auto small = library(false);
  small.max_answer_bytes = 1000;
  const struct {
    const char* code;
    const char* message;
  } expected[] = {
      {"decode", "The server's answer is unreadable (the answer is longer than 1000 bytes)."},
      {"not-found", nullptr},
      {"http-500", nullptr},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.code);
    auto answer = send_api_request(small);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().code(), e.code);
    if (e.message) {
      EXPECT_EQ(answer.error().message(), e.message);
    }
  }

  // The calls' own limits: one record's answer may not pass 16 MiB.
  server.enqueue("GET", "/api/v1/games/demo/saves", endless(200, kMaxRecordAnswerBytes + 1));
  auto slots = list_save_slots(client, "demo");
  ASSERT_FALSE(slots.has_value());
  EXPECT_EQ(slots.error().code(), "decode");
}

TEST_F(Sender, CallsThatMustNotRunTwiceAreSentOnce) {
  // A 503 would be retried for a call that allows it; claiming a game may not be repeated, so the
  // first answer is the result.
  server.set_default("POST", "/api/v1/games/g/claim", Answer::text("busy", 503));
  auto claim = claim_game(client, "g");
  ASSERT_FALSE(claim.has_value());
  EXPECT_EQ(claim.error().code(), "http-503");
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests().at(0).body, "");
  EXPECT_TRUE(sleeper->waits.empty());

  // With the server gone the same holds for a failed connection: no answer, no retry and no wait.
  server.stop();
  auto unreachable = send_api_request(library(false));
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error().message(), "Couldn't reach the Tarvel Launcher server (can't connect).");
  EXPECT_TRUE(sleeper->waits.empty());
}

TEST_F(Sender, RetriesTransportFailuresWithBackOff) {
  // The client keeps the address of the stopped server, so each attempt fails to connect. The
  // waits are 500 ms and its double, and after two retries the failure is returned.
  server.stop();
  auto answer = send_api_request(library());
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().code(), "network");
  EXPECT_EQ(sleeper->waits, (std::vector<std::chrono::nanoseconds>{500ms, 1s}));
}

TEST_F(Sender, DoesNotFollowRedirects) {
  // The 302 comes back as an error after one request, so neither the redirect nor a retry is
  // carried out.
  server.set_default("GET", kPath, Answer::redirect("/elsewhere"));
  auto answer = send_api_request(library());
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().code(), "http-302");
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(Sender, GivesASaveConflictFromItsBody) {
  const std::string path = "/api/v1/games/g/saves/main/revisions/r3/commit";
  // This head has no parentId at all, where the conflict body in the error tests has a null one;
  // both must be readable.
  server.set_default("POST", path,
                     Answer::json(R"({"error":{"code":"save-conflict","message":"M"},
      "conflict":{"head":{"id":"r2","slot":"main","sha256":"ab","size":1,"deviceName":"D",
      "createdAt":"2026-01-02T03:04:05Z"}}})",
                                  409));
  // Uses the same path and settings as commit_save_revision, but stays below the decoding step.
  ApiRequest commit{
      .client = client,
      .method = "POST",
      .url = api_endpoint_url(*client, {"games", "g", "saves", "main", "revisions", "r3", "commit"}),
      .retry = false,
      .token = TokenUse::Required};
  auto answer = send_api_request(commit);
  ASSERT_FALSE(answer.has_value());
  const auto* conflict = answer.error().get_if<RequestError::SaveConflict>();
  ASSERT_NE(conflict, nullptr);
  EXPECT_EQ(conflict->conflict.head.id, "r2");
}

TEST_F(Sender, TokenRules) {
  // Every request in this test is answered with 401, and the counts below add up across its steps:
  // none for the first two calls, one each for the two calls without a token, two for the
  // refreshed call and one for the call whose refresh finds no sign-in.
  server.set_default("GET", kPath, Answer::json("{}", 401));

  // Required without a sign-in: nothing is sent.
  tokens->current.reset();
  auto no_sign_in = send_api_request(library());
  ASSERT_FALSE(no_sign_in.has_value());
  EXPECT_EQ(no_sign_in.error().code(), "not-signed-in");
  EXPECT_EQ(server.request_count(), 0u);

  // Required and the source fails: its error, as it is.
  tokens->access_error = RequestError::auth("The account service refused.");
  auto failed = send_api_request(library());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "The account service refused.");
  EXPECT_EQ(server.request_count(), 0u);

  // IfAvailable goes without a token whatever the source says; a 401 then means NotSignedIn, no refresh.
  auto anonymous = send_api_request(library(true, TokenUse::IfAvailable));
  ASSERT_FALSE(anonymous.has_value());
  EXPECT_EQ(anonymous.error().code(), "not-signed-in");
  EXPECT_TRUE(tokens->rejected.empty());

  // NoToken never asks.
  tokens->access_error.reset();
  tokens->current = "t1";
  ASSERT_FALSE(send_api_request(library(true, TokenUse::NoToken)).has_value());
  EXPECT_EQ(authorizations(), (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));

  // A second 401 after the refresh, and a refresh that finds no sign-in, are NotSignedIn.
  tokens->fresh = "t2";
  auto twice = send_api_request(library());
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().code(), "not-signed-in");
  // Only t1 is reported as rejected. The second 401, for t2, ends the call without asking for
  // another refresh.
  EXPECT_EQ(tokens->rejected, std::vector<std::string>{"t1"});
  EXPECT_EQ(server.request_count(), 4u);

  tokens->fresh.reset();
  ASSERT_FALSE(send_api_request(library()).has_value());
  EXPECT_EQ(server.request_count(), 5u);

  // The refresh before this one left the fake without a current token. Without a new one the call
  // would end before sending and never reach the failing refresh.
  tokens->current = "t3";
  tokens->refresh_error = RequestError::network("can't connect");
  auto refresh_failed = send_api_request(library());
  ASSERT_FALSE(refresh_failed.has_value());
  EXPECT_EQ(refresh_failed.error().code(), "network");
  // The refresh failed with a network error on a request that allows retries, yet it is returned
  // at once and no back-off is made.
  EXPECT_TRUE(sleeper->waits.empty());
}

TEST_F(Sender, ConcurrentCallsOnAPoolShareOneClient) {
  server.set_default("GET", kPath, Answer::json(R"({"n":1})"));
  // Sixteen calls share four workers and one client. The fake token source has no lock, which
  // works here because no answer is a 401 and its members are only read.
  net::WorkerPool pool(4);
  std::vector<std::future<std::expected<ApiResponse, RequestError>>> calls;
  for (int i = 0; i < 16; ++i) calls.push_back(pool.submit([this] { return send_api_request(library()); }));
  for (auto& call : calls) {
    auto answer = call.get();
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_EQ(answer->body, R"({"n":1})");
  }
  EXPECT_EQ(server.request_count(), 16u);
}

TEST_F(Sender, PicturesFollowThreeRedirectsButApiCallsNone) {
  // The first chain needs three redirects to reach the picture and the second needs four, one on
  // each side of the limit.
  server.chain_redirects({"/p1", "/p2", "/p3"}, "/cover.png");
  server.chain_redirects({"/q1", "/q2", "/q3", "/q4"}, "/cover.png");
  server.set_default("GET", "/cover.png", Answer::text("png", 200, "image/png"));

  auto picture = client->image_http->send({.url = server.url("/p1")});
  ASSERT_TRUE(picture.has_value()) << picture.error().description;
  EXPECT_EQ(picture->body, "png");
  EXPECT_FALSE(client->image_http->send({.url = server.url("/q1")}).has_value());

  // The API transport hands the 302 back as an ordinary answer; turning it into an error is left
  // to send_api_request.
  auto api_call = client->http->send({.url = server.url("/p1")});
  ASSERT_TRUE(api_call.has_value());
  EXPECT_EQ(api_call->status, 302);
}

// The launcher closing: a call held by a server that never answers and one waiting out a 10 s
// Retry-After both end at once with a network error, and a later call is never sent.
TEST(SenderCancel, EndsCallsInFlightAndInBackOffAndSendsNoMore) {
  HttpServer server;
  server.set_default("GET", "/api/v1/held", Answer{.delay = testing::kForever});
  server.set_default("GET", "/api/v1/busy", Answer{.status = 503, .headers = {{"Retry-After", "10"}}});
  ApiConfig config;
  config.base_url = server.base_url();
  config.allow_http_loopback = true;
  config.timeout = std::chrono::hours(1);                   // only the cancel may end the held call
  auto client = build_api_client(config, nullptr).value();  // the real sleeper
  // Runs each call on a thread of its own. Capturing path as a view is enough, since the paths
  // passed are string literals, and the captured client pointer keeps the client alive for the
  // thread.
  const auto call = [&](std::string_view path) {
    return std::async(std::launch::async, [client, path] {
      return send_api_request(
          ApiRequest{.client = client, .url = api_endpoint_url(*client, {path}), .retry = true});
    });
  };
  auto held = call("held");
  auto busy = call("busy");
  // Both requests must have reached the server before the cancel, or the test would only show that
  // later calls are not sent.
  ASSERT_TRUE(server.wait_for_requests(2));
  cancel_requests(*client);
  // Left alone, the held call never ends and the other waits 10 s before each of its retries, then answers
  // the server's 503: the bounds only guard against a hang.
  const bool busy_ended = busy.wait_for(2min) == std::future_status::ready;
  const bool held_ended = held.wait_for(2min) == std::future_status::ready;
  server.stop();  // lets a call that is still held go, so the test ends either way
  EXPECT_TRUE(busy_ended && held_ended) << "back-off " << busy_ended << ", held " << held_ended;
  for (auto* pending : {&held, &busy}) {
    auto answer = pending->get();
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().code(), "network");
  }
  EXPECT_FALSE(call("held").get().has_value());
  // Still the two first requests: the busy call was not sent again after its back-off was cut
  // short, and the later call never arrived.
  EXPECT_EQ(server.request_count(), 2u);
}

TEST(SenderBackOff, DoublesWithoutLimitForNoAnswerAndSaturatesTheFactor) {
  std::string closed;
  {
    // Takes a port and gives it up at the end of the block, which leaves an address where nothing
    // listens.
    HttpServer gone;
    closed = gone.base_url();
  }
  auto sleeper = std::make_shared<RecordingSleeper>();
  ApiConfig config;
  config.base_url = closed;
  config.allow_http_loopback = true;
  // A base of 1 ns makes each recorded wait equal to its factor, so the factors can be read off
  // directly.
  config.retry_base = std::chrono::nanoseconds(1);
  config.max_retries = 34;
  auto client = build_api_client(config, nullptr, sleeper);
  ASSERT_TRUE(client.has_value());
  auto answer = send_api_request(
      ApiRequest{.client = *client, .url = api_endpoint_url(**client, {"games"}), .retry = true});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message(), "Couldn't reach the Tarvel Launcher server (can't connect).");
  ASSERT_EQ(sleeper->waits.size(), 34u);
  // The factors run 1, 2, 4 and so on up to 2^31 for the first 32 waits. The next would be 2^32,
  // but it stops at 0xFFFFFFFF, one less, and stays there for the last wait.
  for (std::size_t k = 0; k < 32; ++k) EXPECT_EQ(sleeper->waits[k].count(), std::int64_t{1} << k) << k;
  EXPECT_EQ(sleeper->waits[32].count(), 0xFFFF'FFFFll);
  EXPECT_EQ(sleeper->waits[33].count(), 0xFFFF'FFFFll);
}

TEST(SenderBackOff, AnOverloadedAnswerIsFinalWhenTheWaitWouldPassTenSeconds) {
  HttpServer server;
  server.set_default("GET", "/api/v1/games", Answer::text("busy", 503));
  auto sleeper = std::make_shared<RecordingSleeper>();
  ApiConfig config;
  config.base_url = server.base_url();
  config.allow_http_loopback = true;
  // The first wait is 6 s and the second would be 12 s, past the 10 s allowed for a busy server.
  // The second 503 is therefore final although a retry is left.
  config.retry_base = std::chrono::seconds(6);
  auto client = build_api_client(config, nullptr, sleeper);
  ASSERT_TRUE(client.has_value());
  auto answer = send_api_request(
      ApiRequest{.client = *client, .url = api_endpoint_url(**client, {"games"}), .retry = true});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().code(), "http-503");
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_EQ(sleeper->waits, std::vector<std::chrono::nanoseconds>{6s});
}

TEST(SenderTls, WorksOverHttpsWithTheAuthorityNamedInSslCertFile) {
  testing::TestAuthority authority;
  HttpServer server(authority);
  server.set_default("GET", kPath, Answer::json(R"({"secure":true})"));
  // Set before the client is built and kept until the test ends, so the test authority's
  // certificate file is named for the whole exchange.
  test::ScopedEnv ca("SSL_CERT_FILE", authority.ca_file().string());

  auto tokens = std::make_shared<FakeTokens>();
  tokens->current = "t1";
  ApiConfig config;
  config.base_url = server.base_url();  // https, so loopback need not be allowed
  auto client = build_api_client(config, tokens, std::make_shared<RecordingSleeper>());
  ASSERT_TRUE(client.has_value());
  auto answer = send_api_request(ApiRequest{.client = *client,
                                            .url = api_endpoint_url(**client, {"library"}),
                                            .retry = true,
                                            .token = TokenUse::Required});
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(answer->body, R"({"secure":true})");
  EXPECT_EQ(server.requests().at(0).header("authorization"), "Bearer t1");
}

// A server that takes each connection and closes it at once, before the TLS handshake.
class ClosingListener {
 public:
  // Binds to port 0, which lets the system pick a free port, and reads the chosen one back with
  // getsockname. Any failure aborts, since a constructor cannot use ASSERT and the tests need a
  // working port.
  ClosingListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::abort();
    }
    port_ = ntohs(address.sin_port);
    // The thread gets its own copy of the descriptor and ends when accept fails, which the
    // destructor brings about.
    closer_ = std::jthread([fd = fd_] {
      for (int c; (c = ::accept(fd, nullptr, nullptr)) >= 0;) ::close(c);
    });
  }
  ~ClosingListener() {
    ::shutdown(fd_, SHUT_RDWR);  // ends the accept loop
    // The join comes before the close, so the descriptor's number cannot be given to something
    // else while the thread may still call accept on it.
    closer_.join();
    ::close(fd_);
  }
  // Not copyable, because two owners would shut down and close the same descriptor.
  ClosingListener(const ClosingListener&) = delete;
  ClosingListener& operator=(const ClosingListener&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::jthread closer_;
};

TEST(SenderTls, AHandshakeCutShortNeverNamesTheServer) {
  ClosingListener listener;
  const std::string port = std::to_string(listener.port());
  // Tried by name and by number, since both the host and the port could turn up in the text of a
  // TLS failure and must be missing from the message.
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    ApiConfig config;
    config.base_url = "https://" + host + ":" + port;
    auto client = build_api_client(config, nullptr, std::make_shared<RecordingSleeper>());
    ASSERT_TRUE(client.has_value());
    auto answer = send_api_request(
        ApiRequest{.client = *client, .url = api_endpoint_url(**client, {"games"}), .retry = false});
    ASSERT_FALSE(answer.has_value());
    const std::string message = answer.error().message();
    EXPECT_EQ(answer.error().code(), "network");
    EXPECT_EQ(message.find(host), std::string::npos) << message;
    EXPECT_EQ(message.find(port), std::string::npos) << message;
  }
}

TEST(RetryAfter, ReadsWholeSecondsOnly) {
  struct Case {
    const char* value;
    std::optional<std::uint64_t> seconds;
  };
  // One plus sign and blanks or tabs around the digits are accepted, but a no-break space is not.
  // The number ending in 615 is the largest that 64 bits can hold; the next one gives no value
  // instead of wrapping to 0. The date form of the header is not read either.
  const Case cases[] = {
      {"10", 10},
      {"0", 0},
      {"+5", 5},
      {" \t7 ", 7},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"5.0", std::nullopt},
      {"++5", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"Wed, 21 Oct 2026 07:28:00 GMT", std::nullopt},
      {"5\xC2\xA0", std::nullopt},
      {"5\x01", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The first header with the right name decides. Where its value cannot be read the result is
    // empty, and the 3 in the second one is never used instead.
    const std::vector<net::HttpHeader> headers = {
        {"X-Other", "1"}, {"Retry-After", c.value}, {"retry-after", "3"}};
    EXPECT_EQ(retry_after(headers), c.seconds);
  }
  EXPECT_EQ(retry_after(std::vector<net::HttpHeader>{{"X-Other", "1"}}), std::nullopt);
}

TEST(AnswerDate, ReadsTheOneFormServersSend) {
  // Only the fixed-length form with a two-digit day, exact capitals and GMT is read; the two older
  // HTTP date forms are refused. Second 60 is taken as a leap second and counts into the next
  // minute, so 23:59:60 on 29 February 2000 equals midnight on 1 March. The start of 1970 gives 0,
  // which is a value, while the second before it gives none. Days a month does not have, such as
  // 29 February 2031, are refused.
  const struct {
    const char* value;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Tue, 29 Feb 2000 23:59:60 GMT", 951868800},
      {"Wed, 01 Jan 2031 00:00:00 GMT", 1924992000},
      {"Sat, 29 Feb 2031 00:00:00 GMT", std::nullopt},
      {"Sun, 31 Apr 2030 00:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Wed, 31 Dec 1969 23:59:59 GMT", std::nullopt},
      {"sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sun Nov  6 08:49:37 1994", std::nullopt},
      {"784111777", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(answer_date(std::vector<net::HttpHeader>{{"X-Other", "1"}, {"Date", c.value}}), c.seconds);
  }
  EXPECT_EQ(answer_date(std::vector<net::HttpHeader>{{"X-Other", "1"}}), std::nullopt);
}

}  // namespace
}  // namespace tarvel::api
