// The loopback server is what every network test trusts, so it is checked here with a real client.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tarvel/testing/http_server.hpp"
#include "tarvel/testing/test_authority.hpp"

namespace tarvel::testing {
namespace {

// Drives the loopback server with real libcurl requests and checks both ends of an exchange: what
// the client received and what the server recorded. A test describes a request, performs it, and
// compares the curl code, status, header lines and body that come back. A one-off fetch uses a
// connection of its own, while tests about keep-alive hold one client across calls, because the
// connection numbers in the server's records depend on that. Many cases make the server misbehave,
// so a failed transfer is returned as a result and not reported by the helpers.
struct Call {
  std::string url{};
  std::string method = "GET";
  std::vector<std::string> headers{};
  std::optional<std::string> body{};
  bool chunked_upload = false;
  std::optional<std::string> range{};
  bool follow = false;
  std::string ca_file{};
  std::string proxy{};
  long timeout_ms = 10000;
};

struct Reply {
  // Kept apart from the status, since a transfer can fail after a valid status line: a body cut
  // short still has its status.
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body{};
  std::string head{};  // every response header line, as received
  std::string effective_url{};
  long redirects = 0;

  // The line ending is part of the search, so "Content-Length: 4" does not match "Content-Length:
  // 40". The comparison is case-sensitive.
  [[nodiscard]] bool head_has(const std::string& line) const {
    return head.find(line + "\r\n") != std::string::npos;
  }
};

// Serves as both body and header callback. The sink must point to a std::string, and the full byte
// count must be returned, because libcurl takes any other number as a write error and aborts.
std::size_t append(char* data, std::size_t size, std::size_t count, void* sink) {
  static_cast<std::string*>(sink)->append(data, size * count);
  return size * count;
}

// The view points into the body of the Call, which must therefore outlive the transfer.
struct Upload {
  std::string_view rest{};
  std::size_t piece = 0;
};

// Hands libcurl at most one piece per call and drops it from the front of the view. "abcdefghij"
// with a piece of 3 goes out as 3, 3, 3 and 1 bytes; the next call returns 0, which tells libcurl
// that the body has ended.
std::size_t feed(char* buffer, std::size_t size, std::size_t count, void* source) {
  auto& upload = *static_cast<Upload*>(source);
  const std::size_t n = std::min({size * count, upload.rest.size(), upload.piece});
  upload.rest.copy(buffer, n);
  upload.rest.remove_prefix(n);
  return n;
}

// One libcurl handle; calls through the same client reuse its connection.
class Client {
 public:
  Client() : handle_(curl_easy_init()) {}
  ~Client() { curl_easy_cleanup(handle_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Reply perform(const Call& call) {
    // Reset clears the options but keeps the open connections, so a range or a HEAD from the
    // previous call can't leak into this one while keep-alive still works.
    curl_easy_reset(handle_);
    Reply reply;
    Upload upload;
    curl_slist* headers = nullptr;
    for (const auto& header : call.headers) headers = curl_slist_append(headers, header.c_str());
    // This header, with no size given below, makes libcurl send the body in chunks.
    if (call.chunked_upload) headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
    curl_easy_setopt(handle_, CURLOPT_URL, call.url.c_str());
    curl_easy_setopt(handle_, CURLOPT_CUSTOMREQUEST, call.method.c_str());
    // CUSTOMREQUEST only changes the method word. Without NOBODY libcurl would wait for the body
    // that the Content-Length of a HEAD answer announces.
    if (call.method == "HEAD") curl_easy_setopt(handle_, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, append);
    curl_easy_setopt(handle_, CURLOPT_HEADERDATA, &reply.head);
    curl_easy_setopt(handle_, CURLOPT_TIMEOUT_MS, call.timeout_ms);
    curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
    if (call.proxy.empty()) {
      // Keeps proxy settings in the environment from diverting loopback requests.
      curl_easy_setopt(handle_, CURLOPT_NOPROXY, "*");
    } else {
      curl_easy_setopt(handle_, CURLOPT_PROXY, call.proxy.c_str());
    }
    if (call.body) {
      upload.rest = *call.body;
      // Small pieces so a chunked upload really has several chunks.
      upload.piece = call.chunked_upload ? 3 : upload.rest.size();
      // Turns on sending a body through feed(); the method word set above still replaces the PUT
      // this option implies.
      curl_easy_setopt(handle_, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(handle_, CURLOPT_READFUNCTION, feed);
      curl_easy_setopt(handle_, CURLOPT_READDATA, &upload);
      // A known size is sent as Content-Length, and an empty body counts as size 0. For a chunked
      // upload the size stays unset.
      if (!call.chunked_upload)
        curl_easy_setopt(handle_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(call.body->size()));
    }
    if (call.range) curl_easy_setopt(handle_, CURLOPT_RANGE, call.range->c_str());
    if (call.follow) curl_easy_setopt(handle_, CURLOPT_FOLLOWLOCATION, 1L);
    if (!call.ca_file.empty()) curl_easy_setopt(handle_, CURLOPT_CAINFO, call.ca_file.c_str());
    reply.code = curl_easy_perform(handle_);
    // Stays 0 when no response arrived at all.
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_getinfo(handle_, CURLINFO_REDIRECT_COUNT, &reply.redirects);
    char* effective = nullptr;
    curl_easy_getinfo(handle_, CURLINFO_EFFECTIVE_URL, &effective);
    // The string belongs to the handle, so it is copied before the handle is reset or cleaned up.
    if (effective) reply.effective_url = effective;
    // libcurl does not copy the list, so it may be freed only after the transfer; the next
    // perform() resets the handle before using it again.
    curl_slist_free_all(headers);
    return reply;
  }

 private:
  CURL* handle_;
};

// The client is destroyed on return, which closes its connection, so two fetches never share one.
Reply fetch(const Call& call) {
  Client client;
  return client.perform(call);
}

TEST(HttpServer, RecordsMethodTargetHeadersAndBody) {
  HttpServer server;
  server.enqueue("POST", "/items", Answer::json(R"({"ok":true})", 201));

  // The answer was queued for /items, so this also shows that the query plays no part in matching
  // a route.
  const Reply reply = fetch({.url = server.url("/items?x=1&y=two"),
                             .method = "POST",
                             .headers = {"X-Token: abc", "Content-Type: text/plain"},
                             .body = "hello"});

  ASSERT_EQ(reply.code, CURLE_OK);
  EXPECT_EQ(reply.status, 201);
  EXPECT_EQ(reply.body, R"({"ok":true})");
  ASSERT_EQ(server.request_count(), 1u);
  const Request request = server.requests().front();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/items?x=1&y=two");
  EXPECT_EQ(request.path(), "/items");
  EXPECT_EQ(request.query(), "x=1&y=two");
  // Header names are looked up without regard to case, as HTTP requires.
  EXPECT_EQ(request.header("x-token"), "abc");
  EXPECT_EQ(request.header("X-TOKEN"), "abc");
  EXPECT_EQ(request.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_FALSE(request.header("Authorization").has_value());
  EXPECT_EQ(request.body, "hello");
  EXPECT_FALSE(request.chunked_body);
}

TEST(HttpServer, ReadsChunkedAndExpectContinueRequestBodies) {
  HttpServer server;
  const Reply chunked =
      fetch({.url = server.url("/up"), .method = "PUT", .body = "abcdefghij", .chunked_upload = true});
  // A large body announced with Expect: 100-continue must not wait for the client's own time-out.
  const std::string large(300 * 1024, 'x');
  const Reply expecting = fetch(
      {.url = server.url("/big"), .method = "POST", .headers = {"Expect: 100-continue"}, .body = large});

  EXPECT_EQ(chunked.code, CURLE_OK);
  // No route is set, so the fallback answers 404; the test only cares how the request bodies were
  // read.
  EXPECT_EQ(chunked.status, 404);
  EXPECT_EQ(expecting.code, CURLE_OK);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].chunked_body);
  // The body was sent in chunks of 3, 3, 3 and 1 bytes, and the server must join them without the
  // framing.
  EXPECT_EQ(requests[0].body, "abcdefghij");
  EXPECT_EQ(requests[1].body.size(), large.size());
}

TEST(HttpServer, AnswersFromQueueThenRouteDefaultThenFallbackOnOneConnection) {
  HttpServer server;
  server.enqueue("GET", "/status", Answer::text("busy", 503));
  server.enqueue("GET", "/status", Answer::text("first"));
  server.set_default("GET", "/status", Answer::text("usual"));

  Client client;
  std::vector<std::pair<long, std::string>> seen{};
  // The two queued answers are used up first, the second by the target with a query; then the
  // default repeats, and /other reaches the fallback.
  for (const char* target : {"/status", "/status?again=1", "/status", "/status", "/other"}) {
    const Reply reply = client.perform({.url = server.url(target)});
    ASSERT_EQ(reply.code, CURLE_OK) << target;
    seen.emplace_back(reply.status, reply.body);
  }
  // An empty string still counts as a body, so this is a POST with a length of 0 on the same
  // connection.
  const Reply post = client.perform({.url = server.url("/status"), .method = "POST", .body = ""});

  const std::vector<std::pair<long, std::string>> expected = {
      {503, "busy"}, {200, "first"}, {200, "usual"}, {200, "usual"}, {404, "not found\n"}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(post.status, 404) << "routes are per method";
  EXPECT_EQ(server.connection_count(), 1) << "keep-alive: one connection serves every call";
  for (const auto& request : server.requests()) EXPECT_EQ(request.connection, 1);
  // Four GETs, one of them with a query, and the POST make five; /other is left out.
  EXPECT_EQ(server.requests_to("/status").size(), 5u);
}

TEST(HttpServer, ClosesTheConnectionWhenTheAnswerSaysSo) {
  HttpServer server;
  server.enqueue("GET", "/c", Answer{.body = "1", .close_after = true});
  server.enqueue("GET", "/c", Answer{.headers = {{"Connection", "close"}}, .body = "2"});
  server.enqueue("GET", "/c", Answer{.body = "3"});
  server.enqueue("GET", "/c", Answer{.body = "4"});
  Client client;
  std::string bodies;
  for (int i = 0; i < 4; ++i) bodies += client.perform({.url = server.url("/c")}).body;
  EXPECT_EQ(bodies, "1234");
  std::vector<int> connections;
  for (const auto& request : server.requests()) connections.push_back(request.connection);
  // The first two answers each end their connection, one by the flag and one by its header. The
  // third call opens connection 3, and the fourth reuses it.
  EXPECT_EQ(connections, (std::vector<int>{1, 2, 3, 3}));
}

TEST(HttpServer, FallbackCanBeReplacedAndHeadGetsNoBody) {
  HttpServer server;
  server.set_fallback(Answer::text("gone", 410));
  const Reply get = fetch({.url = server.url("/anything")});
  const Reply head = fetch({.url = server.url("/anything"), .method = "HEAD"});
  EXPECT_EQ(get.status, 410);
  EXPECT_EQ(get.body, "gone");
  EXPECT_EQ(head.code, CURLE_OK);
  EXPECT_EQ(head.status, 410);
  EXPECT_TRUE(head.body.empty());
  // The length is that of "gone", the body a GET would have received.
  EXPECT_TRUE(head.head_has("Content-Length: 4"));
}

struct RangeCase {
  const char* name{};
  RangeMode mode{};
  std::optional<std::string> range{};  // as curl's CURLOPT_RANGE takes it: "a-b"
  long status{};
  std::string body{};
  std::string content_range{};  // empty: none expected
};

TEST(HttpServer, AnswersRangesOfAStaticBody) {
  const std::string file = "0123456789";
  // Positions are inclusive: "2-5" of ten bytes is "2345". A suffix "-3" starts at 7, an end past
  // the size is clipped to 9, and a start at 10 has nothing to give, hence 416. The wrong_start
  // case asks for 4-6 and gets 0-6, seven bytes.
  const RangeCase cases[] = {
      {"whole", RangeMode::honour, std::nullopt, 200, file, ""},
      {"closed range", RangeMode::honour, "2-5", 206, "2345", "bytes 2-5/10"},
      {"open range", RangeMode::honour, "7-", 206, "789", "bytes 7-9/10"},
      {"suffix", RangeMode::honour, "-3", 206, "789", "bytes 7-9/10"},
      {"end past the size", RangeMode::honour, "8-100", 206, "89", "bytes 8-9/10"},
      {"start at the size", RangeMode::honour, "10-", 416, "", "bytes */10"},
      {"ignored", RangeMode::ignore, "2-5", 200, file, ""},
      {"short", RangeMode::short_answer, "2-", 206, "23", "bytes 2-3/10"},
      {"wrong start", RangeMode::wrong_start, "4-6", 206, "0123456", "bytes 0-6/10"},
  };
  HttpServer server;
  for (const auto& c : cases) {
    Answer answer = Answer::ranged(file, c.mode);
    // Set for all cases, but only short_answer heeds it: "2-" then yields bytes 2 and 3.
    answer.short_range_bytes = 2;
    server.enqueue("GET", "/file.bin", answer);
    const Reply reply = fetch({.url = server.url("/file.bin"), .range = c.range});
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reply.code, CURLE_OK);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_TRUE(reply.head_has("Accept-Ranges: bytes"));
    if (c.content_range.empty()) {
      EXPECT_EQ(reply.head.find("Content-Range"), std::string::npos);
    } else {
      EXPECT_TRUE(reply.head_has("Content-Range: " + c.content_range)) << reply.head;
    }
    if (c.range) {
      // libcurl adds the "bytes=" unit itself. One request is made at a time, so the last record
      // is this case's.
      EXPECT_EQ(server.requests().back().header("Range"), "bytes=" + *c.range);
    }
  }
}

struct FaultCase {
  const char* name{};
  Answer answer{};
  CURLcode code{};
  std::string body{};  // what the client received before the failure
};

TEST(HttpServer, MisbehavesOnDemand) {
  const std::string body = "0123456789";
  // Without chunks, libcurl reports a partial file when fewer bytes arrive than Content-Length
  // announced, such as 4 of 10 or 10 of 25. With chunks it does so when the closing chunk is
  // missing. The cut counts body bytes and not chunk framing: 5 bytes in chunks of 2 arrive as
  // "01234".
  const FaultCase cases[] = {
      {"close without answer", Answer{.body = body, .close_without_answer = true}, CURLE_GOT_NOTHING, ""},
      {"cut after four bytes", Answer{.body = body, .close_after_bytes = 4}, CURLE_PARTIAL_FILE, "0123"},
      {"longer length announced", Answer{.body = body, .announced_length = 25}, CURLE_PARTIAL_FILE, body},
      {"chunked", Answer{.body = body, .chunked = true, .chunk_size = 3}, CURLE_OK, body},
      {"chunked and cut", Answer{.body = body, .close_after_bytes = 5, .chunked = true, .chunk_size = 2},
       CURLE_PARTIAL_FILE, "01234"},
      {"ranged and cut",
       [&] {
         Answer a = Answer::ranged(body);
         a.close_after_bytes = 2;
         return a;
       }(),
       CURLE_PARTIAL_FILE, "01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case keeps the request count at 1 and the cut connections apart.
    HttpServer server;
    server.enqueue("GET", "/f", c.answer);
    const Reply reply = fetch({.url = server.url("/f")});
    EXPECT_EQ(reply.code, c.code) << curl_easy_strerror(reply.code);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(server.request_count(), 1u) << "the request is recorded even when the answer fails";
    if (c.answer.chunked) {
      EXPECT_TRUE(reply.head_has("Transfer-Encoding: chunked"));
    }
  }
}

TEST(HttpServer, HoldsAnAnswerOrABodyUntilTheClientGivesUp) {
  const Answer held{.body = "late", .delay = kForever};
  const Answer stalled{.body = "abcdef", .stall_after_bytes = 3, .stall = kForever};
  // The held answer sends nothing before the client's 300 ms run out; the stalled one gets its
  // first three bytes through.
  for (const Answer& answer : {held, stalled}) {
    HttpServer server;
    server.enqueue("GET", "/slow", answer);
    const Reply reply = fetch({.url = server.url("/slow"), .timeout_ms = 300});
    EXPECT_EQ(reply.code, CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(reply.body, answer.stall_after_bytes ? "abc" : "");
  }  // destroying the server ends the wait
}

TEST(HttpServer, FollowsARedirectChainToAnotherServer) {
  HttpServer first;
  HttpServer second;
  second.set_default("GET", "/final", Answer::text("arrived"));
  first.chain_redirects({"/start", "/hop"}, second.url("/final?from=first"));

  const Reply reply = fetch({.url = first.url("/start"), .follow = true});

  ASSERT_EQ(reply.code, CURLE_OK);
  EXPECT_EQ(reply.body, "arrived");
  // The first server redirects twice, /start to /hop and /hop to the second server, which matches
  // its two recorded requests.
  EXPECT_EQ(reply.redirects, 2);
  EXPECT_EQ(reply.effective_url, second.url("/final?from=first"));
  ASSERT_EQ(first.request_count(), 2u);
  EXPECT_EQ(first.requests()[1].path(), "/hop");
  ASSERT_EQ(second.request_count(), 1u);
  EXPECT_EQ(second.requests()[0].query(), "from=first");
}

TEST(HttpServer, ServesClientsOnSeveralConnectionsAtOnce) {
  HttpServer server;
  server.enqueue("GET", "/held", Answer{.body = "held", .delay = kForever});
  server.set_default("GET", "/n", Answer::text("ok"));
  constexpr int kClients = 6;
  // Sized before the threads start and never resized, so each thread can write its own slot
  // without a lock.
  std::vector<Reply> replies(kClients);
  {
    // One client waits on an answer that never comes; the others must not queue behind it.
    std::jthread held([&] { fetch({.url = server.url("/held"), .timeout_ms = 30000}); });
    // Makes sure the held request has reached the server before the other clients start; otherwise
    // they might finish without ever competing with it.
    ASSERT_TRUE(server.wait_for_requests(1));
    std::vector<std::jthread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] { replies[i] = fetch({.url = server.url("/n?i=" + std::to_string(i))}); });
    }
    // Destroying the threads joins them, so the replies are complete when they are read.
    clients.clear();
    for (const auto& reply : replies) EXPECT_EQ(reply.body, "ok");
    // Must happen inside this scope: the held thread is joined at its end and would otherwise wait
    // out its 30 seconds.
    server.stop();  // releases the held answer
  }
  std::set<std::string> queries;
  for (const auto& request : server.requests_to("/n")) queries.insert(request.query());
  EXPECT_EQ(queries.size(), static_cast<std::size_t>(kClients));
  // Six clients plus the held one, each with its own connection, make seven.
  EXPECT_EQ(server.connection_count(), kClients + 1);
}

TEST(HttpServer, RoutesProxyRequestsByTheirPath) {
  HttpServer proxy;
  proxy.set_default("GET", "/via", Answer::text("proxied"));
  // Names under .invalid never resolve, so an answer proves that the request went through the
  // proxy. A proxied request carries the whole URL as its target, which the server must still
  // split into path and query.
  const Reply reply = fetch({.url = "http://store.invalid/via?q=1", .proxy = proxy.base_url()});
  EXPECT_EQ(reply.body, "proxied");
  ASSERT_EQ(proxy.request_count(), 1u);
  const Request request = proxy.requests().front();
  EXPECT_EQ(request.target, "http://store.invalid/via?q=1");
  EXPECT_EQ(request.path(), "/via");
  EXPECT_EQ(request.query(), "q=1");
}

TEST(HttpServer, RefusesConnectionsOnceStopped) {
  HttpServer server;
  const std::string url = server.url("/");
  server.stop();
  EXPECT_EQ(fetch({.url = url, .timeout_ms = 2000}).code, CURLE_COULDNT_CONNECT);
}

TEST(HttpServer, ServesHttpsWithACertificateFromTheTestAuthority) {
  const TestAuthority& authority = TestAuthority::shared();
  HttpServer server(authority);
  server.set_default("GET", "/secure", Answer::text("sealed"));
  ASSERT_TRUE(server.tls());
  ASSERT_TRUE(server.base_url().starts_with("https://127.0.0.1:"));

  // libcurl checks the certificate against the host in the URL, so it has to cover both the
  // address and the name.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    const Reply reply = fetch({.url = "https://" + host + ":" + std::to_string(server.port()) + "/secure?k=v",
                               .ca_file = authority.ca_file().string()});
    EXPECT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
    EXPECT_EQ(reply.body, "sealed");
  }
  EXPECT_EQ(server.requests().back().target, "/secure?k=v");
  EXPECT_NE(authority.ca_pem().find("BEGIN CERTIFICATE"), std::string::npos);
}

TEST(HttpServer, HttpsFailsAgainstAnotherAuthority) {
  HttpServer server(TestAuthority::shared());
  const TestAuthority stranger;
  const Reply reply = fetch({.url = server.url("/"), .ca_file = stranger.ca_file().string()});
  EXPECT_EQ(reply.code, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(reply.code);
  // The client breaks off during the TLS handshake, before any HTTP is sent, so nothing is
  // recorded.
  EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace tarvel::testing
