#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <vector>

#include "tarvel/auth/loopback.hpp"
#include "tarvel/testing/http_server.hpp"

namespace tarvel::auth::loopback {
namespace {

using testing::connect_refused;

// A connection a local program opens and holds; `head` is sent at once when given.
int hold_connection(std::uint16_t port, const std::string& head = {}) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  if (!head.empty()) {
    EXPECT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), std::ssize(head));
  }
  return fd;
}

// A raw client: connect, send `pieces` one write each, read the answer to its end.
std::string send_raw(std::uint16_t port, const std::vector<std::string>& pieces) {
  const int fd = hold_connection(port);
  for (const auto& piece : pieces) {
    if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) break;
  }
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
    answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

std::string get(std::uint16_t port, const std::string& target) {
  return send_raw(port, {"GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"});
}

struct Page {
  std::string status_line;
  std::size_t body_size;
};
Page page_of(const std::string& answer) {
  const auto head_end = answer.find("\r\n\r\n");
  return {answer.substr(0, answer.find("\r\n")),
          head_end == std::string::npos ? 0 : answer.size() - head_end - 4};
}

class LoopbackListener : public ::testing::Test {
 protected:
  void start(Options options = {}) {
    auto bound = Listener::bind();
    ASSERT_TRUE(bound) << bound.error();
    port_ = bound->port();
    outcome_ = std::async(std::launch::async, [listener = std::move(*bound), options]() mutable {
      return std::move(listener).serve("the-state", options);
    });
  }
  bool still_waiting() { return outcome_.wait_for(std::chrono::seconds(0)) == std::future_status::timeout; }

  std::uint16_t port_ = 0;
  std::future<Outcome> outcome_;
};

TEST_F(LoopbackListener, OtherPathsGetNotFoundThenTheCallbackEndsIt) {
  start();
  const auto icon = get(port_, "/favicon.ico");
  EXPECT_EQ(page_of(icon).status_line, "HTTP/1.1 404 Not found");
  EXPECT_EQ(page_of(icon).body_size, 228U);
  for (const char* target : {"/callback/", "/Callback?state=the-state&code=c", "/callbackx"}) {
    EXPECT_EQ(page_of(get(port_, target)).status_line, "HTTP/1.1 404 Not found") << target;
  }
  EXPECT_TRUE(still_waiting());
  const auto done = get(port_, "/x/../callback?state=the-state&state=other&code=abc");
  EXPECT_EQ(
      done,
      "HTTP/1.1 200 Signed in\r\ncontent-type: text/html; charset=utf-8\r\ncontent-length: 239\r\n"
      "cache-control: no-store\r\ncontent-security-policy: default-src 'none'; style-src 'unsafe-inline'\r\n"
      "referrer-policy: no-referrer\r\nconnection: close\r\n\r\n"
      "<!doctype html><html lang=\"en\"><meta charset=\"utf-8\"><title>Signed in \xE2\x80\x93 Tarvel "
      "Launcher</title><body style=\"font-family:sans-serif;margin:3rem\"><h1>Signed in</h1><p>You can close "
      "this tab and go back to Tarvel Launcher.</p></body></html>");
  EXPECT_EQ(outcome_.get(), Outcome("abc"));
}

TEST_F(LoopbackListener, UnusableRequestsGetBadRequestAndTheListenerGoesOn) {
  start(Options{std::chrono::milliseconds(300)});
  const std::vector<std::vector<std::string>> unusable = {
      {"get /callback?state=the-state&code=c HTTP/1.1\r\n\r\n"},
      {"POST /callback?state=the-state&code=c HTTP/1.1\r\n\r\n"},
      {"GET callback HTTP/1.1\r\n\r\n"},
      {"GET  /callback HTTP/1.1\r\n\r\n"},
      {"GET /callback?state=the-state&code=\xFF HTTP/1.1\r\n\r\n"},
      {std::string(16385, 'a')},
      {"GET /callback?state=the-state&code=c HTTP/1.1\r\n"},  // never ends its head: the deadline answers
      {},                                                     // sends nothing at all
  };
  for (const auto& pieces : unusable) {
    const auto answer = send_raw(port_, pieces);
    EXPECT_EQ(page_of(answer).status_line, "HTTP/1.1 400 Bad request") << (pieces.empty() ? "" : pieces[0]);
    EXPECT_EQ(page_of(answer).body_size, 232U);
  }
  EXPECT_TRUE(still_waiting());

  // A head of exactly 16384 bytes, delivered in small pieces, is served.
  const std::string line = "GET /callback?state=the-state&code=big HTTP/1.0\r\nX: ";
  std::string head = line + std::string(16384 - line.size() - 4, 'b') + "\r\n\r\n";
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < head.size(); at += 997) pieces.push_back(head.substr(at, 997));
  EXPECT_EQ(page_of(send_raw(port_, pieces)).status_line, "HTTP/1.1 200 Signed in");
  EXPECT_EQ(outcome_.get(), Outcome("big"));
}

TEST_F(LoopbackListener, RefusedCallbacks) {
  struct Case {
    std::string query;
    CallbackError error;
    std::size_t body_size;
  };
  const Case cases[] = {
      {"state=the-state&error=access_denied&error_description=User+said+no",
       CallbackError::denied("access_denied (User said no)"), 236},
      {"state=the-state&error=access_denied&code=c", CallbackError::denied("access_denied"), 236},
      {"state=the-state&code=", CallbackError::no_code(), 236},
  };
  for (const auto& c : cases) {
    start();
    const auto answer = get(port_, "/callback?" + c.query);
    EXPECT_EQ(page_of(answer).status_line, "HTTP/1.1 400 Sign-in failed");
    EXPECT_EQ(page_of(answer).body_size, c.body_size);
    EXPECT_EQ(outcome_.get(), Outcome(std::unexpected(c.error))) << c.query;
  }
}

// Any local program can find the port and send a callback of its own. Without this attempt's state it is
// answered "Sign-in failed" in its own tab and nothing else: the listener goes on waiting, and the browser
// that comes back afterwards signs the person in.
TEST_F(LoopbackListener, AStrayCallbackIsAnsweredButNeitherEndsNorAnswersTheSignIn) {
  start();
  for (const char* stray : {"/callback?state=anything&code=x", "/callback?code=x",
                            "/callback?state=wrong&error=access_denied", "/callback?error=access_denied",
                            "/callback?state=the-stat&code=x", "/callback?state=the-state-&code=x"}) {
    const auto answer = get(port_, stray);
    EXPECT_EQ(page_of(answer).status_line, "HTTP/1.1 400 Sign-in failed") << stray;
    EXPECT_EQ(page_of(answer).body_size, 236U) << stray;
    EXPECT_TRUE(still_waiting()) << stray;
  }
  EXPECT_EQ(page_of(get(port_, "/callback?state=the-state&code=real")).status_line, "HTTP/1.1 200 Signed in");
  EXPECT_EQ(outcome_.get(), Outcome("real"));
}

// A local program holds the listener's 64 connections, each having sent one byte, and keeps opening more.
// The browser's connection, accepted just before some of them and not yet heard from, stays open and its
// callback is answered; the oldest connections are the ones closed.
TEST(LoopbackHeldConnections, AFloodNeverClosesTheConnectionAcceptedJustNow) {
  for (int round = 0; round < 140; ++round) {
    SCOPED_TRACE(round);
    auto bound = Listener::bind();
    ASSERT_TRUE(bound);
    const auto port = bound->port();
    const CancelHandle cancel;
    auto waited = std::async(std::launch::async, [&, listener = std::move(*bound)]() mutable {
      return std::move(listener).wait("the-state", std::chrono::hours(1), cancel);
    });
    std::vector<int> flood;
    for (int i = 0; i < 64; ++i) flood.push_back(hold_connection(port, "G"));
    const int browser = hold_connection(port);
    for (int i = 0; i < 8; ++i) flood.push_back(hold_connection(port, "G"));
    // Eight were closed to make room: the eight oldest. (The poll's bound is only a safety net.)
    for (int i = 0; i < 8; ++i) {
      pollfd ready{flood[static_cast<std::size_t>(i)], POLLIN, 0};
      if (::poll(&ready, 1, 30'000) != 1) {
        ADD_FAILURE() << "connection " << i << " is still open";
        break;
      }
      char byte = 0;
      EXPECT_LE(::recv(ready.fd, &byte, 1, 0), 0) << i;
    }
    const std::string request = "GET /callback?state=the-state&code=abc HTTP/1.1\r\n\r\n";
    EXPECT_EQ(::send(browser, request.data(), request.size(), MSG_NOSIGNAL), std::ssize(request));
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(browser, buffer, sizeof buffer, 0)) > 0;)
      answer.append(buffer, static_cast<std::size_t>(n));
    EXPECT_EQ(page_of(answer).status_line, "HTTP/1.1 200 Signed in");
    cancel.fire();  // ends a listener that lost the browser's request
    EXPECT_EQ(waited.get(), (std::expected<Outcome, WaitEnd>(Outcome("abc"))));
    ::close(browser);
    for (const int fd : flood) ::close(fd);
    if (::testing::Test::HasFailure()) break;
  }
}

// Other local programs hold connections to the listener: idle ones, one sending a head it never ends,
// and, past the listener's limit, a thousand more. The head deadline is far beyond the test, so only
// serving every connection at once lets the browser's request through; the wait's bound is only a safety
// net that ends the listener (and so the test) on a listener that serves one connection at a time.
TEST(LoopbackHeldConnections, DelayNeitherTheBrowsersAnswerNorEachOther) {
  const Options no_deadline{std::chrono::hours(1)};
  struct Case {
    const char* name;
    int idle;
  };
  for (const Case c : {Case{"ten idle and one slow", 10}, Case{"a thousand idle and one slow", 1000}}) {
    SCOPED_TRACE(c.name);
    auto bound = Listener::bind();
    ASSERT_TRUE(bound);
    const auto port = bound->port();
    const CancelHandle cancel;
    auto waited = std::async(std::launch::async, [&, listener = std::move(*bound)]() mutable {
      return std::move(listener).wait("the-state", std::chrono::seconds(30), cancel, no_deadline);
    });
    std::vector<int> held;
    held.push_back(hold_connection(port, "GET /callback?state=the-st"));
    for (int i = 0; i < c.idle; ++i) held.push_back(hold_connection(port));
    if (c.idle > 64) {
      // Past the limit the oldest connections are closed to make room while the listener waits.
      char byte = 0;
      EXPECT_EQ(::recv(held[1], &byte, 1, 0), 0);
      EXPECT_EQ(waited.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    }
    EXPECT_EQ(page_of(get(port, "/callback?state=the-state&code=abc")).status_line, "HTTP/1.1 200 Signed in");
    EXPECT_EQ(waited.get(), (std::expected<Outcome, WaitEnd>(Outcome("abc"))));
    for (const int fd : held) ::close(fd);
  }
}

TEST(LoopbackWait, EndsByTimeOrCancelAndClosesThePort) {
  auto timed = Listener::bind();
  ASSERT_TRUE(timed);
  const auto port = timed->port();
  const CancelHandle unused;
  EXPECT_EQ(std::move(*timed).wait("s", std::chrono::milliseconds(100), unused),
            std::unexpected(WaitEnd::TimedOut));
  EXPECT_TRUE(connect_refused(port));

  auto cancelled = Listener::bind();
  ASSERT_TRUE(cancelled);
  const CancelHandle cancel;
  auto waiting = std::async(std::launch::async,
                            [&] { return std::move(*cancelled).wait("s", std::chrono::hours(1), cancel); });
  // The cancel may land before or during the wait; either way the wait ends as cancelled.
  cancel.fire();
  EXPECT_EQ(waiting.get(), std::unexpected(WaitEnd::Cancelled));
  cancel.fire();  // after the end: nothing happens

  auto fired_first = Listener::bind();
  ASSERT_TRUE(fired_first);
  EXPECT_EQ(std::move(*fired_first).wait("s", std::chrono::hours(1), cancel),
            std::unexpected(WaitEnd::Cancelled));
}

}  // namespace
}  // namespace tarvel::auth::loopback
