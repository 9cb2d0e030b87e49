/*
 * Checks how an issuer's discovery document is fetched, kept and refused, and how tokens are
 * revoked through it, against a fake provider reached over https. The fixture gives each test its
 * own provider, client and slot, so request counts start at zero and no kept document carries
 * over. Tests queue or replace the provider's answers, make calls, then compare both the results
 * and the requests the server recorded.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <string>

#include "tarvel/api/client.hpp"
#include "tarvel/auth/discovery.hpp"
#include "tarvel/auth/revoke.hpp"
#include "tarvel/testing/fake_openid_provider.hpp"
#include "tarvel/testing/test_authority.hpp"

namespace tarvel::auth {
namespace {

using testing::Answer;

class DiscoveryFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The https-only rule runs as shipped: the client trusts the test authority through the environment.
    ::setenv("SSL_CERT_FILE", testing::TestAuthority::shared().ca_file().c_str(), 1);
    http_ = api::build_http_client(std::chrono::seconds(10), false);
  }

  // Passes the fixture's one slot each time, so calls within a test can share or reuse a document.
  std::expected<Discovery, AuthError> fetch(std::string_view issuer) {
    return fetch_discovery(slot_, issuer, false, *http_);
  }
  std::size_t discovery_gets() const {
    return provider_.server().requests_to("/.well-known/openid-configuration").size();
  }

  testing::FakeOpenIdProvider provider_{testing::TestAuthority::shared(), "cid"};
  std::shared_ptr<const net::HttpClient> http_;
  DiscoverySlot slot_;
};

TEST_F(DiscoveryFetch, ConcurrentCallsShareOneRequestAndLaterCallsSendNone) {
  // The 200 ms delay keeps the first request open long enough for the second call to overlap it;
  // with an instant answer the test could pass on reuse alone.
  provider_.server().enqueue("GET", "/.well-known/openid-configuration",
                             Answer{.body = provider_.discovery(), .delay = std::chrono::milliseconds(200)});
  auto first = std::async(std::launch::async, [&] { return fetch(provider_.issuer()); });
  // The extra slashes must not make this a different issuer, or a second request would be sent.
  auto second = std::async(std::launch::async, [&] { return fetch(provider_.issuer() + "//"); });
  const auto a = first.get();
  const auto b = second.get();
  ASSERT_TRUE(a) << a.error().fmt();
  ASSERT_TRUE(b) << b.error().fmt();
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->token_endpoint, provider_.server().url("/token"));
  EXPECT_TRUE(fetch(provider_.issuer()));
  EXPECT_EQ(discovery_gets(), 1U);
  const auto sent = provider_.server().requests_to("/.well-known/openid-configuration").at(0);
  EXPECT_FALSE(sent.header("authorization"));
  EXPECT_TRUE(sent.query().empty());
}

TEST_F(DiscoveryFetch, AFailureKeepsNothing) {
  // The queued 404 serves one request only, so the retry below gets the normal document and brings
  // the count to two.
  provider_.server().enqueue("GET", "/.well-known/openid-configuration", Answer::text("gone", 404));
  const auto failed = fetch(provider_.issuer());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().fmt(), "Couldn't reach Tarvel ID (Tarvel ID answered 404).");
  EXPECT_TRUE(fetch(provider_.issuer()));
  EXPECT_EQ(discovery_gets(), 2U);
}

TEST_F(DiscoveryFetch, RefusedAddressesAndDocuments) {
  const auto http_issuer = fetch("http" + provider_.issuer().substr(5));
  ASSERT_FALSE(http_issuer);
  EXPECT_EQ(http_issuer.error(), AuthError::auth_config("The Tarvel ID address must start with https://."));
  EXPECT_EQ(provider_.server().request_count(), 0U);

  // Method names are matched by case, so "s256" does not count as S256.
  provider_.set_discovery_member("code_challenge_methods_supported", R"(["plain","s256"])");
  EXPECT_EQ(fetch(provider_.issuer()).error().fmt(),
            "Tarvel ID's settings can't be used: the issuer does not support PKCE with S256.");

  const std::string doc = provider_.discovery();
  // Replaces the closing brace with a second token_endpoint member; a duplicate key makes the
  // whole document unreadable instead of letting one value win.
  provider_.set_discovery(doc.substr(0, doc.size() - 1) + R"(,"token_endpoint":"https://x.test/t"})");
  EXPECT_EQ(fetch(provider_.issuer()).error().fmt(),
            "Tarvel ID's settings can't be used: an unreadable answer.");

  provider_.set_discovery("");
  EXPECT_EQ(fetch(provider_.issuer()).error(), AuthError::issuer_invalid("an unreadable answer"));

  provider_.set_discovery(doc);
  // The trailing slash is dropped before the well-known path is appended, so the target has no
  // double slash.
  const auto with_path = fetch(provider_.issuer() + "/tenant/");
  EXPECT_EQ(provider_.server().requests().back().target, "/tenant/.well-known/openid-configuration");
  EXPECT_FALSE(with_path);
}

TEST_F(DiscoveryFetch, RevocationSendsEachTokenAndIgnoresEveryAnswer) {
  const auto revoke = [&](RevokedTokens tokens) {
    revoke_tokens(slot_, provider_.issuer(), false, tokens,
                  std::chrono::steady_clock::now() + std::chrono::seconds(5));
  };
  // Only the first POST, the refresh token's, gets the 500; the access token must still be sent
  // after it.
  provider_.server().enqueue("POST", "/revoke", Answer::text("boom", 500));
  revoke({"C", "R", "A"});
  auto sent = provider_.log_of("/revoke");
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_EQ(sent[0].body, "token=R&token_type_hint=refresh_token&client_id=C");
  EXPECT_EQ(sent[1].body, "token=A&token_type_hint=access_token&client_id=C");
  EXPECT_FALSE(sent[0].headers.has("authorization"));

  // An absent refresh token is skipped. The log is cumulative, so the one new request is entry 2
  // of 3.
  revoke({"C", std::nullopt, "A"});
  sent = provider_.log_of("/revoke");
  ASSERT_EQ(sent.size(), 3U);
  EXPECT_EQ(sent[2].body, "token=A&token_type_hint=access_token&client_id=C");
  EXPECT_EQ(discovery_gets(), 1U);  // the kept document is reused

  // A new slot is needed because slot_ still holds a document with a revocation endpoint. Without
  // that endpoint nothing is posted, and the log stays at three.
  DiscoverySlot fresh;
  provider_.set_discovery_member("revocation_endpoint", std::nullopt);
  revoke_tokens(fresh, provider_.issuer(), false, {"C", "R", "A"},
                std::chrono::steady_clock::now() + std::chrono::seconds(5));
  EXPECT_EQ(provider_.log_of("/revoke").size(), 3U);
}

}  // namespace
}  // namespace tarvel::auth
