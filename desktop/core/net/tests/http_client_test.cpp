/*
 * Drives HttpClient against local HttpServer instances and checks both sides of each exchange: the
 * answer or typed failure the caller gets, and what the server recorded as received. Tests script
 * the server's answers first, build a client from options, then send. Most start from one shared
 * set of loopback options and change only the limit or permission under test. Waiting cases use
 * held or stalled answers, so the limit, hook or stop request being tested has to end the
 * exchange.
 */
#include "tarvel/net/http_client.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "tarvel/testing/http_server.hpp"
#include "tarvel/testing/temp_dir.hpp"
#include "tarvel/testing/test_authority.hpp"

namespace tarvel::net {
namespace {

using testing::Answer;
using testing::HttpServer;
using testing::TestAuthority;

// Plain http to the local server is allowed, and 20 seconds bounds an exchange that hangs. The
// redirect limit stays at its default, which the redirect test relies on to get a 302 back
// unfollowed. Tests that set timeout to zero must bring a head or idle limit of their own.
HttpClientOptions loopback_options() {
  HttpClientOptions options;
  options.user_agent = "TestAgent/1";
  options.timeout = std::chrono::seconds(20);
  options.allow_http_loopback = true;
  return options;
}

// Sets an environment variable for the length of a test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  // The pointer is kept, not the text, and the destructor uses it again, so the name must outlive
  // the object. String literals do.
  const char* name_;
};

TEST(HttpClient, ContentLengthIsOnlyAPlainDecimalNumber) {
  // 18446744073709551615 is the largest value a 64-bit unsigned integer holds and must be read
  // exactly; one more gives nothing rather than wrapping to 0. Signs, outer spaces and a hex
  // prefix refuse the whole text, so "5 " isn't read as 5.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"0", 0},
      {"1234", 1234},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+5", std::nullopt},
      {"-1", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(content_length(std::vector<HttpHeader>{{"Content-Length", text}}), expected) << text;
  }
  // The value alone would parse, so getting nothing here shows that the header's name is checked.
  EXPECT_EQ(content_length(std::vector<HttpHeader>{{"Content-Type", "5"}}), std::nullopt);
}

TEST(HttpClient, SendsTheRequestAsGivenAndReadsTheWholeAnswer) {
  HttpServer server;
  // The reply value carries a space on either side, and the header is asked for below in lower
  // case: the lookup must ignore case and give "yes" without the spaces.
  server.enqueue("POST", "/things", Answer{.status = 201, .headers = {{"X-Reply", " yes "}}, .body = "made"});
  HttpClient client(loopback_options());

  HttpRequest request{.method = "POST",
                      .url = server.url("/things?x=1"),
                      .headers = {{"accept", "application/json"}, {"content-type", "application/json"}},
                      .body = R"({"a":1})"};
  auto answer = client.send(request);
  ASSERT_TRUE(answer.has_value()) << answer.error().description;
  EXPECT_EQ(answer->status, 201);
  EXPECT_EQ(answer->body, "made");
  EXPECT_EQ(answer->header("x-reply"), "yes");

  // The count is asserted before front() is called, since front() on an empty list is undefined.
  // The request is then copied out, so it doesn't depend on the list it came from.
  ASSERT_EQ(server.request_count(), 1u);
  const auto sent = server.requests().front();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/things?x=1");
  EXPECT_EQ(sent.header("User-Agent"), "TestAgent/1");
  EXPECT_EQ(sent.header("Accept"), "application/json");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  // An Expect header asks the server for an interim answer before the body is sent, which would
  // add a wait to the exchange. The client mustn't add one by itself.
  EXPECT_FALSE(sent.headers.has("Expect"));
  EXPECT_EQ(sent.body, R"({"a":1})");
}

TEST(HttpClient, AddsNoContentTypeOfItsOwnAndSendsEmptyPosts) {
  HttpServer server;
  server.set_default("POST", "/claim", Answer::json("{}"));
  server.set_default("GET", "/claim", Answer::json("{}"));
  server.set_default("PUT", "/blob", Answer{.status = 200});
  HttpClient client(loopback_options());

  ASSERT_TRUE(client.send({.method = "POST", .url = server.url("/claim")}).has_value());
  ASSERT_TRUE(client.send({.method = "PUT", .url = server.url("/blob"), .body = "bytes"}).has_value());
  const auto sent = server.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, "");
  // A POST without a body still states its length as 0, so the server knows that nothing follows
  // the head.
  EXPECT_EQ(sent[0].header("Content-Length"), "0");
  EXPECT_FALSE(sent[0].headers.has("Content-Type"));
  EXPECT_EQ(sent[1].method, "PUT");
  EXPECT_EQ(sent[1].body, "bytes");
  EXPECT_FALSE(sent[1].headers.has("Content-Type"));
  EXPECT_FALSE(sent[0].headers.has("Accept"));
  ASSERT_TRUE(client.send({.url = server.url("/claim"), .headers = {{"Accept", "image/png"}}}).has_value());
  // Comparing the full list of Accept values, not just the first, shows that the caller's header
  // goes out once with no default beside it.
  EXPECT_EQ(server.requests().back().headers.all("Accept"), std::vector<std::string>{"image/png"});
}

// A body read from a file as it goes out arrives whole with its length, again whole after a redirect
// that keeps the method; a file holding less than it was said to ends the exchange, saying so.
TEST(HttpClient, SendsABodyFromAFileAsItGoesOut) {
  HttpServer server;
  server.set_default("PUT", "/blob", Answer{.status = 201});
  server.set_default("PUT", "/moved", Answer::redirect("/blob", 307));
  const testing::TempDir dir;
  std::string bytes(3 << 20, '\0');
  // The i * 7 part repeats every 256 bytes; i / 4099 shifts the pattern as the file goes on. Byte
  // 0 is 0 while byte 8192 is 1, so a block sent twice or out of place changes the comparison
  // instead of matching by chance.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 4099);
  dir.write("body", bytes);
  const int fd = ::open((dir / "body").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  HttpClientOptions options = loopback_options();
  // One hop is needed for /moved to reach /blob; the shared options would hand back the 307
  // itself.
  options.max_redirects = 1;
  HttpClient client(options);

  struct Case {
    const char* path;
    std::uint64_t size;
    std::size_t bodies;  // requests that carry the body whole
  };
  // All cases share one descriptor, and each expects the file's bytes from the very start, so a
  // send can't depend on where an earlier one left off. The size, not the file's end, sets the
  // length: 1000 sends only the first 1000 bytes, and 0 sends an empty body.
  for (const Case& c : {Case{"/blob", bytes.size(), 1}, Case{"/moved", bytes.size(), 2},
                        Case{"/blob", 1000, 1}, Case{"/blob", 0, 1}}) {
    // The server's record grows over the cases, so this marks where the current one begins. For
    // /moved two requests follow the mark, one to /moved and one to /blob, because a 307 repeats
    // the method and the body.
    const std::size_t before = server.request_count();
    auto answer = client.send({.method = "PUT",
                               .url = server.url(c.path),
                               .headers = {{"content-type", "application/zip"}},
                               .body_file = HttpRequest::BodyFile{fd, c.size}});
    ASSERT_TRUE(answer.has_value()) << c.path << ": " << answer.error().description;
    EXPECT_EQ(answer->status, 201);
    const auto sent = server.requests();
    ASSERT_EQ(sent.size() - before, c.bodies) << c.path;
    for (std::size_t i = before; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].method, "PUT");
      EXPECT_EQ(sent[i].header("Content-Length"), std::to_string(c.size));
      EXPECT_EQ(sent[i].header("Content-Type"), "application/zip");
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing up to 3 MiB of binary data;
      // the received size is printed instead.
      EXPECT_TRUE(sent[i].body == bytes.substr(0, c.size)) << c.path << " " << sent[i].body.size();
    }
  }

  // Ten bytes more are promised than the file holds. Content-Length can't be corrected once the
  // head has gone out, so the exchange has to fail rather than end short.
  auto short_file = client.send({.method = "PUT",
                                 .url = server.url("/blob"),
                                 .body_file = HttpRequest::BodyFile{fd, bytes.size() + 10}});
  ASSERT_FALSE(short_file.has_value());
  EXPECT_EQ(short_file.error().kind, TransportFailure::Other);
  EXPECT_EQ(short_file.error().description, "the body's file ends early");
  ::close(fd);
  // A directory can be opened read-only, but read() on it fails with EISDIR. That makes the
  // failure come from reading the body, with the system's error text in the description, and not
  // from a bad descriptor.
  const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  auto unreadable = client.send(
      {.method = "PUT", .url = server.url("/blob"), .body_file = HttpRequest::BodyFile{folder, 10}});
  ::close(folder);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().kind, TransportFailure::Other);
  EXPECT_EQ(unreadable.error().description, "the body can't be read (Is a directory)");
}

TEST(HttpClient, HttpsOnlyClientRefusesPlainHttpBeforeSending) {
  HttpServer server;
  HttpClientOptions options = loopback_options();
  options.allow_http_loopback = false;
  HttpClient client(options);

  auto answer = client.send({.url = server.url("/x")});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind, TransportFailure::NotAllowed);
  EXPECT_EQ(answer.error().description, "only https addresses are allowed");
  EXPECT_EQ(answer.error().url, server.url("/x"));
  // Counting connections is stricter than counting requests: a client that connected and then gave
  // up would still show here.
  EXPECT_EQ(server.connection_count(), 0);
}

TEST(HttpClient, FollowsRedirectsOnlyUpToItsLimit) {
  HttpServer server;
  // Reaching /picture takes three hops from /r1 and four from /s1. With a limit of 3 the first
  // chain just fits and the second fails, which pins the limit at exactly three followed
  // redirects.
  server.chain_redirects({"/r1", "/r2", "/r3"}, "/picture");
  server.chain_redirects({"/s1", "/s2", "/s3", "/s4"}, "/picture");
  server.set_default("GET", "/picture", Answer::text("pixels"));

  HttpClient no_redirects(loopback_options());
  // When redirects aren't followed, the 302 is an ordinary answer with its Location readable, not
  // a failure. Only running past a non-zero limit is an error, as the /s1 case shows.
  auto first = no_redirects.send({.url = server.url("/r1")});
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->status, 302);
  EXPECT_EQ(first->header("location"), "/r2");

  HttpClientOptions options = loopback_options();
  options.max_redirects = 3;
  HttpClient three(options);
  auto followed = three.send({.url = server.url("/r1")});
  ASSERT_TRUE(followed.has_value()) << followed.error().description;
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "pixels");
  // Each hop carried a Location header. Its absence here shows that the answer holds the headers
  // of the last response only.
  EXPECT_FALSE(followed->header("location").has_value());

  auto too_many = three.send({.url = server.url("/s1")});
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().kind, TransportFailure::Other);
}

TEST(HttpClient, SortsTransportFailures) {
  HttpClientOptions options = loopback_options();
  options.timeout = std::chrono::milliseconds(300);
  HttpClient client(options);

  std::string closed_url;
  {
    // The address is taken while the server lives, and the server is destroyed at the end of the
    // block. Nothing should then listen at that address, so the connection is refused at once
    // instead of timing out.
    HttpServer gone;
    closed_url = gone.url("/x");
  }
  auto refused = client.send({.url = closed_url});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, TransportFailure::CantConnect);
  // No head ever arrived, so there is no status to report. The cut answer below is the opposite
  // case: its 200 came before the connection broke, and the error keeps it.
  EXPECT_FALSE(refused.error().status.has_value());

  HttpServer server;
  server.set_default("GET", "/slow", Answer{.delay = testing::kForever});
  // The server closes after 10 bytes of a 1000-byte body, so the client must notice that the body
  // is incomplete and not return what it has as a whole answer.
  server.set_default("GET", "/cut",
                     Answer{.status = 200, .body = std::string(1000, 'a'), .close_after_bytes = 10});
  auto slow = client.send({.url = server.url("/slow")});
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().kind, TransportFailure::TimedOut);

  // Only the held answer meets the short limit: a slow machine may take longer over the cut one.
  auto cut = HttpClient(loopback_options()).send({.url = server.url("/cut")});
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().kind, TransportFailure::Other);
  EXPECT_EQ(cut.error().status, 200);
}

TEST(HttpClient, StreamsTheBodyToAReceiverThatMayStopIt) {
  HttpServer server;
  server.set_default("GET", "/big", Answer::text(std::string(100'000, 'b')));
  HttpClient client(loopback_options());

  std::size_t received = 0;
  auto whole = client.send({.url = server.url("/big"), .on_body = [&](std::string_view piece) {
                              received += piece.size();
                              return true;
                            }});
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(received, 100'000u);
  // A streamed body goes to the receiver alone; the answer doesn't hold a second copy.
  EXPECT_TRUE(whole->body.empty());

  // Returning false for a piece ends the exchange, and the caller's own refusal is reported as
  // Aborted, apart from network failures.
  auto stopped = client.send({.url = server.url("/big"), .on_body = [](std::string_view) { return false; }});
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind, TransportFailure::Aborted);
}

// A body past the request's limit ends the exchange where it passes it: an announced length at the head,
// an unannounced (chunked) body as it grows, so a server that would go on sending is never waited for.
// The limit counts streamed bodies too, and a body of exactly the limit is whole.
TEST(HttpClient, ABodyPastItsLimitEndsTheExchangeAtOnce) {
  HttpServer server;
  server.set_default("GET", "/announced", Answer::text(std::string(5000, 'a')));
  // The limit of 1000 is passed in the third chunk of 500, well before the stall at 3000. A client
  // that checked the size only once the body was complete would wait out its 20 seconds and report
  // TimedOut instead of TooLarge.
  server.set_default("GET", "/endless",
                     Answer{.body = std::string(8000, 'e'),
                            .stall_after_bytes = 3000,
                            .stall = testing::kForever,
                            .chunked = true,
                            .chunk_size = 500});
  // Chunks of 300 don't divide 1000 evenly: the body comes as 300, 300, 300 and 100 and ends right
  // on the limit, so a check that refused at the limit instead of past it would fail here.
  server.set_default("GET", "/exact",
                     Answer{.body = std::string(1000, 'x'), .chunked = true, .chunk_size = 300});
  HttpClient client(loopback_options());
  const struct {
    const char* path;
    bool streamed;
    bool whole;
  } cases[] = {{"/announced", false, false},
               {"/endless", false, false},
               {"/endless", true, false},
               {"/exact", false, true},
               {"/exact", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.streamed ? " streamed" : ""));
    // Counts what the receiver was given. For cases that aren't streamed it stays 0, and the size
    // of the answer's body is checked instead.
    std::uint64_t handed = 0;
    HttpRequest request{.url = server.url(c.path), .max_body = 1000};
    if (c.streamed) {
      request.on_body = [&](std::string_view piece) {
        handed += piece.size();
        return true;
      };
    }
    auto answer = client.send(request);
    if (c.whole) {
      ASSERT_TRUE(answer.has_value()) << answer.error().description;
      EXPECT_EQ(c.streamed ? handed : answer->body.size(), 1000u);
      continue;
    }
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind, TransportFailure::TooLarge);
    EXPECT_EQ(answer.error().description, "the answer is longer than 1000 bytes");
    EXPECT_EQ(answer.error().status, 200);
    // Even when the body is too long, the receiver never gets more than the limit: bytes past it
    // mustn't be handed over before the failure.
    EXPECT_LE(handed, 1000u);
  }
}

TEST(HttpClient, HandsTheFinalHeadOverBeforeTheBody) {
  HttpServer server;
  // The request starts one redirect away from /held, so the 302 head passes through the client as
  // well. The hook must not be called for it, which is why heads holds only 200.
  server.chain_redirects({"/r1"}, "/held");
  // The body is held back far longer than the test may take: only the head can end it early.
  server.set_default(
      "GET", "/held",
      Answer{.status = 200, .body = "123456789", .stall_after_bytes = 0, .stall = testing::kForever});
  HttpClientOptions options = loopback_options();
  options.max_redirects = 3;
  HttpClient client(options);

  std::vector<std::uint16_t> heads;
  std::string length;
  auto stopped = client.send(
      {.url = server.url("/r1"), .on_head = [&](std::uint16_t status, std::span<const HttpHeader> headers) {
         heads.push_back(status);
         // The span doesn't own the headers, so the value is copied into a string that outlives
         // the call. The length is known here although none of the 9 body bytes has been sent.
         length = std::string(find_header(headers, "content-length").value_or(""));
         return false;
       }});
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind, TransportFailure::Aborted);
  EXPECT_EQ(stopped.error().status, 200);
  EXPECT_EQ(heads, (std::vector<std::uint16_t>{200}));
  EXPECT_EQ(length, "9");

  server.set_default("GET", "/plain", Answer::text("body"));
  heads.clear();
  // With a head hook but no body receiver, returning true lets the exchange go on, and the body is
  // collected in the answer as usual.
  auto whole = client.send({.url = server.url("/plain"), .on_head = [&](std::uint16_t status, auto) {
                              heads.push_back(status);
                              return true;
                            }});
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->body, "body");
  EXPECT_EQ(heads, (std::vector<std::uint16_t>{200}));
}

TEST(HttpClient, TrustsOnlyTheNamedAuthorityOverTls) {
  TestAuthority authority;
  HttpServer server(authority);
  server.set_default("GET", "/secure", Answer::text("sealed"));

  HttpClientOptions options = loopback_options();
  options.allow_http_loopback = false;
  HttpClient system_trust(options);
  auto untrusted = system_trust.send({.url = server.url("/secure")});
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_EQ(untrusted.error().kind, TransportFailure::Other);

  // The server and the path are the same as before and only the named authority is added, so the
  // success below shows that the first failure was about trust and not about the connection.
  options.ca_file = authority.ca_file().string();
  HttpClient named_trust(options);
  auto trusted = named_trust.send({.url = server.url("/secure")});
  ASSERT_TRUE(trusted.has_value()) << trusted.error().description;
  EXPECT_EQ(trusted->body, "sealed");
}

TEST(HttpClient, UsesEnvironmentProxiesOnlyWhenLoopbackIsNotAllowed) {
  TestAuthority authority;
  HttpServer server(authority);
  server.set_default("GET", "/x", Answer::text("direct"));
  HttpServer proxy;  // answers the tunnel request with its default 404, so the exchange fails

  // The variables stay set until the test ends, so both clients run under the same environment and
  // only allow_http_loopback decides whether the proxy is used.
  ScopedEnv https_proxy("https_proxy", proxy.base_url());
  ScopedEnv http_proxy("http_proxy", proxy.base_url());
  ScopedEnv no_proxy("no_proxy", "");
  ScopedEnv no_proxy_upper("NO_PROXY", "");

  HttpClientOptions options = loopback_options();
  options.allow_http_loopback = false;
  options.ca_file = authority.ca_file().string();
  HttpClient proxied(options);
  EXPECT_FALSE(proxied.send({.url = server.url("/x")}).has_value());
  ASSERT_GE(proxy.request_count(), 1u);
  // An https request through a proxy begins with CONNECT, which asks for a tunnel to the target.
  // Seeing it proves that the failure above came by way of the proxy.
  EXPECT_EQ(proxy.requests().front().method, "CONNECT");

  options.allow_http_loopback = true;
  HttpClient direct(options);
  // The proxied attempt has already been recorded, so the check compares against this count
  // instead of zero.
  const std::size_t proxy_requests = proxy.request_count();
  auto answer = direct.send({.url = server.url("/x")});
  ASSERT_TRUE(answer.has_value()) << answer.error().description;
  EXPECT_EQ(answer->body, "direct");
  EXPECT_EQ(proxy.request_count(), proxy_requests);
}

TEST(HttpClient, HeadTimeOutEndsAWaitForTheAnswerButNotASlowBody) {
  HttpServer server;
  server.enqueue("GET", "/silent", Answer{.body = "late", .delay = testing::kForever});
  // The pause comes after the six bytes of "first|" and lasts 3000 ms, longer than the 2000 ms
  // head limit used for this answer. It can only arrive whole if that limit stops counting once
  // the head is in.
  server.enqueue(
      "GET", "/slow-body",
      Answer{.body = "first|second", .stall_after_bytes = 6, .stall = std::chrono::milliseconds(3000)});
  auto options = loopback_options();
  // Zero switches the overall limit off; otherwise it could end either exchange and hide what the
  // head limit does.
  options.timeout = std::chrono::milliseconds(0);
  options.head_timeout = std::chrono::milliseconds(200);
  HttpClient client(options);

  auto silent = client.send(HttpRequest{.url = server.url("/silent")});
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error().kind, TransportFailure::TimedOut);
  EXPECT_EQ(silent.error().description, "no answer within 200 ms");

  // The head must come within the limit, which a busy machine may take a while for; the body's pause is
  // longer still.
  options.head_timeout = std::chrono::milliseconds(2000);
  auto slow = HttpClient(options).send(HttpRequest{.url = server.url("/slow-body")});
  ASSERT_TRUE(slow.has_value()) << slow.error().description;
  EXPECT_EQ(slow->body, "first|second");
}

// A peer that sends part of a body and then nothing, without closing: the idle limit ends it, the head
// and status kept; a body whose pauses stay under the limit still arrives whole, with no overall limit.
TEST(HttpClient, IdleTimeOutEndsABodyGoneSilentButNotAPausingOne) {
  HttpServer server;
  const std::string body(100'000, 'x');
  // A fifth of the body is sent and the connection then stays open in silence. Without an end of
  // stream to notice, only the idle limit can end this.
  server.enqueue("GET", "/silent-body",
                 Answer{.body = body, .stall_after_bytes = 20'000, .stall = testing::kForever});
  server.enqueue("GET", "/pausing-body",
                 Answer{.body = body, .stall_after_bytes = 20'000, .stall = std::chrono::milliseconds(300)});
  auto options = loopback_options();
  options.timeout = std::chrono::milliseconds(0);
  options.idle_timeout = std::chrono::milliseconds(1500);
  HttpClient client(options);

  std::size_t received = 0;
  auto silent =
      client.send(HttpRequest{.url = server.url("/silent-body"), .on_body = [&](std::string_view piece) {
                                received += piece.size();
                                return true;
                              }});
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error().kind, TransportFailure::TimedOut);
  EXPECT_EQ(silent.error().description, "the connection carried nothing for 1500 ms");
  EXPECT_EQ(silent.error().status, std::optional<std::uint16_t>(200));
  // The 20,000 bytes that came before the silence must all have reached the receiver, though the
  // exchange as a whole fails.
  EXPECT_EQ(received, 20'000U);

  options.idle_timeout = std::chrono::seconds(20);  // far above the pause, for a busy machine
  HttpClient patient(options);
  auto pausing = patient.send(HttpRequest{.url = server.url("/pausing-body")});
  ASSERT_TRUE(pausing.has_value()) << pausing.error().description;
  EXPECT_EQ(pausing->body, body);
}

TEST(HttpClient, AStopRequestEndsAnExchangeThatWaitsForever) {
  HttpServer server;
  server.enqueue("GET", "/stall", Answer{.body = "never", .delay = testing::kForever});
  HttpClient client(loopback_options());
  std::stop_source stop;
  // The stop is requested only after the server has seen the request, so it meets an exchange
  // already waiting and not one yet to start. The thread uses the server and the stop source by
  // reference; both are declared before it, so its joining destructor runs first.
  std::jthread stopper([&] {
    // A failed ASSERT returns from this lambda only. No stop is requested then, and the client's
    // 20-second limit ends the send.
    ASSERT_TRUE(server.wait_for_requests(1));
    stop.request_stop();
  });
  auto answer = client.send(HttpRequest{.url = server.url("/stall"), .stop = stop.get_token()});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind, TransportFailure::Aborted);
}

TEST(HttpClient, TheHeadHookSeesTheStatusBeforeAnyBodyAndCanRefuseIt) {
  HttpServer server;
  server.enqueue("GET", "/missing", Answer{.status = 404, .body = "not here"});
  server.enqueue("GET", "/file", Answer{.headers = {{"X-Kind", "bin"}}, .body = "bytes"});
  HttpClient client(loopback_options());
  std::string body;
  std::vector<std::uint16_t> heads;
  // The hooks refer to body and heads in the test itself, so both requests add to the same
  // records. The path is used up while the URL is built, and neither hook refers to it after this
  // function returns.
  auto request = [&](std::string path) {
    return HttpRequest{.url = server.url(path),
                       .on_body =
                           [&](std::string_view piece) {
                             body.append(piece);
                             return true;
                           },
                       .on_head =
                           [&](std::uint16_t status, std::span<const HttpHeader> headers) {
                             heads.push_back(status);
                             // The header is only expected on the 200 answer; for the 404 the
                             // first half is already true and the lookup is skipped.
                             EXPECT_TRUE(status != 200 || find_header(headers, "x-kind") == "bin");
                             return status == 200;
                           }};
  };
  auto refused = client.send(request("/missing"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, TransportFailure::Aborted);
  // The 404 did have a body, "not here". None of it reached the receiver, so the head hook ran
  // first and its refusal held.
  EXPECT_EQ(body, "");
  auto taken = client.send(request("/file"));
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(body, "bytes");
  EXPECT_EQ(heads, (std::vector<std::uint16_t>{404, 200}));
}

TEST(HttpClient, PlainHttpGoesThroughTheCapitalisedProxyVariable) {
  HttpServer proxy;
  proxy.set_fallback(Answer::text("via proxy"));
  // The transparent comparison lets the lookup below search with a string_view without building a
  // string.
  std::map<std::string, std::string, std::less<>> env{{"HTTP_PROXY", proxy.base_url()}};
  HttpClientOptions options;
  // The host isn't a loopback one, so the loopback permission wouldn't cover it; this allows plain
  // http in general.
  options.allow_http = true;
  // The map is captured by reference, so NO_PROXY added later is seen by the same client on its
  // next send. The map must outlive the client.
  options.env = [&env](std::string_view name) -> std::optional<std::string> {
    const auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  HttpClient client(options);

  // Names under .invalid are reserved and never resolve, so an answer can only have come through
  // the proxy.
  auto answer = client.send(HttpRequest{.url = "http://updates.tarvel.invalid/launcher?x=1"});
  ASSERT_TRUE(answer.has_value()) << answer.error().description;
  EXPECT_EQ(answer->body, "via proxy");
  ASSERT_EQ(proxy.request_count(), 1u);
  // A proxy is sent the whole URL as the request target, not just the path, because it has to
  // learn which host to reach.
  EXPECT_EQ(proxy.requests().front().target, "http://updates.tarvel.invalid/launcher?x=1");

  // A host named by NO_PROXY is reached directly, so this one fails to resolve instead.
  env["NO_PROXY"] = "updates.tarvel.invalid";
  auto direct = client.send(HttpRequest{.url = "http://updates.tarvel.invalid/launcher"});
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().kind, TransportFailure::CantConnect);
  // The count is unchanged, so the proxy wasn't tried before or after the direct attempt failed.
  EXPECT_EQ(proxy.request_count(), 1u);
}

}  // namespace
}  // namespace tarvel::net
