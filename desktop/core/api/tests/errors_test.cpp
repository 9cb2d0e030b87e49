/*
 * Pins how failures are named, sorted and worded for the rest of the launcher, without a running
 * server. Addresses are checked first, on their own and through build_api_client. Then come tables
 * that send each kind of RequestError through its conversions to parts, core error and sync
 * failure, turn HTTP statuses and bodies into errors, and strip the server's address from
 * transport messages. The two tests on error bodies share one conflict text.
 */
#include <gtest/gtest.h>

#include <string>

#include "tarvel/api/client.hpp"
#include "tarvel/api/request_error.hpp"

namespace tarvel::api {
namespace {

// Carries a member named extra and a null parentId on purpose: neither may stop the body from
// being read as a save conflict.
constexpr const char* kConflictBody = R"({
  "error": {"code": "save-conflict", "message": "Someone else saved.", "extra": 1},
  "conflict": {"head": {"id": "r2", "slot": "main", "parentId": null, "sha256": "ab", "size": 5,
                        "deviceName": "Desk", "createdAt": "2026-01-02T03:04:05Z"}}
})";

TEST(ServerAddress, AcceptsHttpsAndLoopbackHttpOnlyWhenAllowed) {
  struct Case {
    const char* address;
    bool strict;    // allow_http_loopback false
    bool loopback;  // allow_http_loopback true
  };
  const Case cases[] = {
      {"https://api.example", true, true},
      {"https://api.example/prefix/", true, true},
      {"HTTPS://API.EXAMPLE:8443", true, true},
      {"http://localhost", false, true},
      {"http://LOCALHOST:8080/x", false, true},
      {"http://127.0.0.1:1234", false, true},
      {"http://127.1", false, true},
      {"http://[::1]:9/", false, true},
      {"http://[0:0::1]", false, true},
      {"http://127.0.0.2", false, false},
      {"http://api.example", false, false},
      {"https://user@h", false, false},
      {"https://:secret@h", false, false},
      {"http://user@localhost", false, false},
      {"ftp://h/", false, false},
      {"file:///etc/hosts", false, false},
      {"ws://localhost", false, false},
      {"api.example", false, false},
      {"", false, false},
      {"https://", false, false},
      {"https://exa mple", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(check_server_url(c.address, false), c.strict);
    EXPECT_EQ(check_server_url(c.address, true), c.loopback);
  }
}

TEST(ApiClientBuild, RefusesABadBaseAddressWithANetworkError) {
  ApiConfig config;
  // Other tests lean on these defaults: 500 ms doubled once gives the waits of 500 ms and 1 s that
  // they expect for two retries.
  EXPECT_EQ(config.timeout, std::chrono::seconds(30));
  EXPECT_EQ(config.retry_base, std::chrono::milliseconds(500));
  EXPECT_EQ(config.max_retries, 2u);
  EXPECT_FALSE(config.allow_http_loopback);
  // The built-in address has to pass the strict check, or a client built from an untouched config
  // would be refused.
  EXPECT_TRUE(check_server_url(config.base_url, false));

  // Plain http, text that is no address and an address with a password all end in the same
  // message, which does not repeat the address.
  for (const char* address : {"http://127.0.0.1:8080", "not a url", "https://u:p@h"}) {
    SCOPED_TRACE(address);
    config.base_url = address;
    auto client = build_api_client(config, nullptr);
    ASSERT_FALSE(client.has_value());
    auto parts = RequestError(client.error()).into_parts();
    EXPECT_EQ(parts.code, "network");
    EXPECT_EQ(parts.message,
              "Couldn't reach the Tarvel Launcher server (the server address must start with https://).");
    EXPECT_TRUE(parts.network);
  }

  config.base_url = "https://h/prefix/";
  auto client = build_api_client(config, nullptr);
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ((*client)->base.href(), "https://h/prefix/");
  // API calls follow no redirects, while pictures have their own transport that follows up to
  // three.
  EXPECT_EQ((*client)->http->options().max_redirects, 0u);
  EXPECT_EQ((*client)->image_http->options().max_redirects, 3u);
  EXPECT_EQ((*client)->http->options().user_agent, "TarvelLauncher/0.1.0 (linux; x86_64)");
  EXPECT_EQ((*client)->http->options().connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ((*client)->http->options().timeout, std::chrono::seconds(30));
}

TEST(RequestErrorTable, EveryVariantHasItsCodeMessageAndSorting) {
  struct Case {
    RequestError error;
    const char* code;
    const char* message;
    bool network;
    const char* sync;  // "offline", "failed" or "conflict"
    errors::CoreError core;
    // The empty initializer lets the rows without a busy time leave this member out.
    std::optional<std::uint64_t> busy{};  // a busy store (503, 429): when to ask again
  };
  // Made from a real 409 body, because the conflict row needs a head that the sync check below can
  // find again.
  auto conflict = http_status_error(409, kConflictBody);
  ASSERT_NE(conflict.get_if<RequestError::SaveConflict>(), nullptr);
  // Kept in a named string because the conflict row stores only a pointer to its text, which has
  // to stay valid through the loop.
  const std::string saved = "The save on the server changed since this computer last synced it.";
  // The rows sit on the borders between classes. Status 499 is a plain failure, while 429, 503 and
  // even 600 count as network trouble, and of these only 429 and 503 carry a busy time. A decode
  // error is not network class in its parts, yet it maps to a Network core error. A sign-in error
  // with the code network is treated as offline, and a save conflict becomes a server error with
  // status 0 that no longer holds the head.
  const Case cases[] = {
      {RequestError::not_signed_in(), "not-signed-in", "You're not signed in.", false, "failed",
       errors::CoreError::not_signed_in()},
      {RequestError::not_found(), "not-found", "Not found.", false, "failed", errors::CoreError::not_found()},
      {RequestError::network("timed out"), "network",
       "Couldn't reach the Tarvel Launcher server (timed out).", true, "offline",
       errors::CoreError::network("timed out")},
      {RequestError::server(503, "maintenance", "Back soon"), "maintenance", "Back soon", true, "offline",
       errors::CoreError::server(503, "maintenance", "Back soon"), kBusyRetrySecs},
      {RequestError::server(600, "odd", "Odd"), "odd", "Odd", true, "offline",
       errors::CoreError::server(600, "odd", "Odd")},
      {RequestError::server(429, "slow-down", "Slow down"), "slow-down", "Slow down", true, "offline",
       errors::CoreError::server(429, "slow-down", "Slow down"), kBusyRetrySecs},
      {RequestError::server(499, "gone", "Gone"), "gone", "Gone", false, "failed",
       errors::CoreError::server(499, "gone", "Gone")},
      {conflict, "save-conflict", saved.c_str(), false, "conflict",
       errors::CoreError::server(0, "save-conflict", saved)},
      {RequestError::decode("expected value at line 1 column 1"), "decode",
       "The server's answer is unreadable (expected value at line 1 column 1).", false, "failed",
       errors::CoreError::network("unreadable answer: expected value at line 1 column 1")},
      {RequestError::auth("The sign-in expired."), "auth", "The sign-in expired.", false, "failed",
       errors::CoreError::server(0, "auth", "The sign-in expired.")},
      {RequestError::sign_in("network", "Couldn't reach Tarvel ID (timed out)."), "network",
       "Couldn't reach Tarvel ID (timed out).", true, "offline",
       errors::CoreError::network("Couldn't reach Tarvel ID (timed out).")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.message(), c.message);
    // Takes the parts from a copy, since the row is const and its error is needed again by the
    // checks that follow.
    EXPECT_EQ(RequestError(c.error).into_parts(), (ErrorParts{c.code, c.message, c.network, c.busy}));
    EXPECT_EQ(core_error_from_request_error(c.error), c.core);

    // Offline goes with the rows whose network flag is set. Conflict must still hand over the
    // server's head, and Failed must repeat the code and message unchanged.
    auto sync = classify_sync_error(c.error);
    if (std::string(c.sync) == "offline") {
      EXPECT_TRUE(std::holds_alternative<SyncFailure::Offline>(sync.kind));
    } else if (std::string(c.sync) == "conflict") {
      const auto* head = std::get_if<SyncFailure::Conflict>(&sync.kind);
      ASSERT_NE(head, nullptr);
      EXPECT_EQ(head->conflict.head.id, "r2");
    } else {
      const auto* failed = std::get_if<SyncFailure::Failed>(&sync.kind);
      ASSERT_NE(failed, nullptr);
      EXPECT_EQ(failed->code, c.code);
      EXPECT_EQ(failed->message, c.message);
    }
  }
}

TEST(HttpStatusError, ReadsErrorBodiesByStatus) {
  auto conflict = http_status_error(409, kConflictBody);
  const auto* head = conflict.get_if<RequestError::SaveConflict>();
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(head->conflict.head.slot, "main");
  EXPECT_EQ(head->conflict.head.size, 5u);

  struct Case {
    std::uint16_t status;
    std::string body;
    RequestError expected;
  };
  std::string other_code = kConflictBody;
  // The first match is the error code itself, and 13 is the length of "save-conflict". The
  // conflict member stays in place, so only the code differs from the body that does count as a
  // save conflict.
  other_code.replace(other_code.find("save-conflict"), 13, "locked");
  // The body's code and message are used only together and only if the whole body parses. A
  // missing message or a stray x after the object falls back to a code made from the status, such
  // as http-400. A 404 is NotFound whatever its body says.
  const Case cases[] = {
      // a conflict body with another code is an ordinary server error
      {409, other_code, RequestError::server(409, "locked", "Someone else saved.")},
      // the code alone, without the conflict member, is no save conflict
      {409, R"({"error":{"code":"save-conflict","message":"M"}})",
       RequestError::server(409, "save-conflict", "M")},
      {404, R"({"error":{"code":"gone","message":"Gone"}})", RequestError::not_found()},
      {503, "<html>busy</html>", RequestError::server(503, "http-503", "The server answered 503.")},
      {429, R"({"error":{"code":"slow-down","message":"Slow down"}})",
       RequestError::server(429, "slow-down", "Slow down")},
      {418, "", RequestError::server(418, "http-418", "The server answered 418.")},
      {302, "", RequestError::server(302, "http-302", "The server answered 302.")},
      {400, R"({"error":{"code":"x"}})", RequestError::server(400, "http-400", "The server answered 400.")},
      {400, R"({"error":{"code":"bad","message":"Bad"}} x)",
       RequestError::server(400, "http-400", "The server answered 400.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto error = http_status_error(c.status, c.body);
    EXPECT_EQ(error.code(), c.expected.code());
    EXPECT_EQ(error.message(), c.expected.message());
    EXPECT_EQ(error.is_network_class(), c.expected.is_network_class());
    // Compares whole Server values as well, because the status is not visible in the code, the
    // message or the network class.
    if (const auto* server = c.expected.get_if<RequestError::Server>()) {
      ASSERT_NE(error.get_if<RequestError::Server>(), nullptr);
      EXPECT_EQ(*error.get_if<RequestError::Server>(), *server);
    }
  }
}

TEST(NetworkErrorText, NamesTheFailureButNeverTheAddress) {
  // Has a query with a token, so the checks also show that this part of the address does not get
  // into the text.
  const std::string url = "https://api.example/api/v1/games/x?token=abc";
  struct Case {
    net::TransportFailure kind;
    std::string description;
    const char* text;
  };
  // A time-out and a failed connection get fixed words, and their description is ignored. The
  // other kinds keep their description with the address cut out: every occurrence goes, as do the
  // brackets left empty around it and blanks at the end. Blanks in the middle stay, hence the two
  // in "broken at  and !".
  const Case cases[] = {
      {net::TransportFailure::TimedOut, "Operation timed out after 300 ms for " + url, "timed out"},
      {net::TransportFailure::CantConnect, "Failed to connect to api.example port 443", "can't connect"},
      {net::TransportFailure::Other, "error sending request for url (" + url + ")",
       "error sending request for url"},
      {net::TransportFailure::Other, "broken at " + url + " and " + url + "!", "broken at  and !"},
      {net::TransportFailure::NotAllowed, "Protocol \"ftp\" not supported", "Protocol \"ftp\" not supported"},
      // The client's own texts that name the host alone, with or without the port.
      {net::TransportFailure::Other,
       "OpenSSL SSL_connect: SSL_ERROR_SYSCALL in connection to api.example:443 ",
       "OpenSSL SSL_connect: SSL_ERROR_SYSCALL in connection to"},
      {net::TransportFailure::Other,
       "SSL: no alternative certificate subject name matches target host name 'api.example'",
       "SSL: no alternative certificate subject name matches target host name ''"},
      // Other names that merely contain the host are not the server's.
      {net::TransportFailure::Other, "redirected to my-api.example and api.example.org",
       "redirected to my-api.example and api.example.org"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(network_error_text(net::TransportError{c.kind, c.description, url, std::nullopt}), c.text);
  }
  // An IPv6 host has to be found both bare with its port, as in ::1:8443, and in brackets without
  // one. Cutting both leaves two blanks in the middle and none at the end.
  EXPECT_EQ(network_error_text(net::TransportError{net::TransportFailure::Other,
                                                   "reset in connection to ::1:8443 by [::1]",
                                                   "https://[::1]:8443/api/v1/me", std::nullopt}),
            "reset in connection to  by");
}

}  // namespace
}  // namespace tarvel::api
