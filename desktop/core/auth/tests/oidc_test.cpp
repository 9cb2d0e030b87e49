/*
 * Pins how a sign-in request is built and how the issuer's answers are judged, using literal URLs,
 * JSON texts and HTTP answers. Fresh secrets go into the authorization URL, the callback's query
 * is read back, and discovery, key set and token records are parsed. A token answer then ends as
 * either a response or an AuthError, and a discovery document is held against the issuer it was
 * asked of. Most cases sit in tables whose loops name or print the offending value on failure. The
 * tests share no state, so each can run alone.
 */
#include <gtest/gtest.h>

#include <string>

#include "tarvel/auth/oidc.hpp"
#include "tarvel/auth/records.hpp"

namespace tarvel::auth {
namespace {

// 43 characters is what 32 bytes take in unpadded base64url: 256 bits at 6 bits a character,
// rounded up. Comparing values within one set and across two sets catches both one token serving
// two roles and a token surviving from an earlier call.
TEST(SignInSecrets, ThreeFreshUnpaddedTokens) {
  const auto a = SignInSecrets::make();
  const auto b = SignInSecrets::make();
  for (const auto* text : {&a.code_verifier, &a.state, &a.nonce}) {
    ASSERT_EQ(text->size(), 43U);
    EXPECT_EQ(text->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
  }
  EXPECT_NE(a.code_verifier, a.state);
  EXPECT_NE(a.state, a.nonce);
  EXPECT_NE(a.code_verifier, b.code_verifier);
  EXPECT_NE(a.nonce, b.nonce);
}

// With S256 the challenge is the SHA-256 of the verifier's ASCII text, not of the bytes that text
// would decode to, written in unpadded base64url.
TEST(SignInSecrets, ChallengeOfTheWellKnownVerifier) {
  EXPECT_EQ(code_challenge("dBytkGrV7XUM-uB69V58vsaQZE0r9z_pB2iCFRQUiHi"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  EXPECT_EQ(redirect_address(49152), "http://127.0.0.1:49152/callback");
}

TEST(AuthorizationUrl, KeepsTheEndpointsQueryInFrontAndItsFragmentLast) {
  SignInSecrets secrets{"dBytkGrV7XUM-uB69V58vsaQZE0r9z_pB2iCFRQUiHi", "S", "N"};
  // Form encoding applies to the whole tail: "~" becomes %7E, spaces in the client id and between
  // scopes become "+", and the redirect address has its ":" and "/" escaped. Whole URLs are
  // compared, so changing the parameter order fails this test too.
  const std::string tail =
      "response_type=code&client_id=a%7Eb+c&redirect_uri=http%3A%2F%2F127.0.0.1%3A49152%2Fcallback&scope="
      "openid+"
      "profile+email+offline_access&state=S&nonce=N&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-"
      "cM&"
      "code_challenge_method=S256";
  // An endpoint with a query gets "&" before the tail, while one without a query, or with a bare
  // "?", gets exactly one "?". The last case shows normalisation: the host is lowercased and the
  // default port 443 disappears.
  const std::pair<const char*, std::string> cases[] = {
      {"https://id.test/auth?a=1#f", "https://id.test/auth?a=1&" + tail + "#f"},
      {"https://id.test/auth", "https://id.test/auth?" + tail},
      {"https://id.test/auth?", "https://id.test/auth?" + tail},
      {"https://ID.test:443/auth#x", "https://id.test/auth?" + tail + "#x"},
  };
  for (const auto& [endpoint, expected] : cases) {
    Discovery discovery;
    discovery.authorization_endpoint = endpoint;
    EXPECT_EQ(
        authorization_url(discovery, secrets, "a~b c", redirect_address(49152), default_scopes()).href(),
        expected);
  }
  Discovery discovery;
  discovery.authorization_endpoint = "https://id.test/a";
  // An empty client id still appears as an empty parameter; it is not dropped from the query.
  const auto empty_client = authorization_url(discovery, secrets, "", "r", "s").href();
  EXPECT_NE(empty_client.find("&client_id=&"), std::string::npos) << empty_client;
}

// Names are decoded before they are compared, so "%63ode" matches "code", but case still counts.
// The first match wins over later duplicates.
TEST(CallbackQuery, FirstDecodedPairWins) {
  struct Case {
    const char* target;
    const char* name;
    // An empty string means the name was there without a value; nullopt means it was not there at
    // all. Callers can tell "?state=" from a query lacking state.
    std::optional<std::string> value;
  };
  // Decoding is lenient: in "%41%ZZ%4" only the first escape is valid, giving "A%ZZ%4", and the
  // lone byte FF becomes U+FFFD, the three bytes EF BF BD. Empty pairs between "&" signs are
  // skipped, and a fragment is not searched.
  const Case cases[] = {
      {"/callback?code=a&code=b", "code", "a"},
      {"/callback?%63ode=x", "code", "x"},
      {"/callback?state", "state", ""},
      {"/callback?state=", "state", ""},
      {"/callback?x=1", "state", std::nullopt},
      {"/callback", "state", std::nullopt},
      {"/callback?&&a=b+c&", "a", "b c"},
      {"/callback?a=%41%ZZ%4", "a", "A%ZZ%4"},
      {"/callback?a=%FF", "a", "\xEF\xBF\xBD"},
      {"/callback?Code=a", "code", std::nullopt},
      {"/callback?a=1#code=2", "code", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto url = net::parse_url(std::string("http://127.0.0.1") + c.target);
    ASSERT_TRUE(url) << c.target;
    EXPECT_EQ(parse_callback_query(*url, c.name), c.value) << c.target;
  }
}

// A record may be a JSON object or an array of its fields in order. Unknown object keys are
// ignored, but a repeated known key is refused, even when both values are null.
TEST(IdentityRecords, ReadingRules) {
  EXPECT_TRUE(read_discovery(
      R"({"issuer":"i","authorization_endpoint":"a","token_endpoint":"t","jwks_uri":"j","x":[1]})"));
  EXPECT_TRUE(read_discovery(R"(["i","a","t","j"])"));
  // Two nulls fill the optional places after the four required ones; the seventh element is one
  // too many. The next case stops at three and lacks a required one.
  EXPECT_FALSE(read_discovery(R"(["i","a","t","j",null,null,1])"));
  EXPECT_FALSE(read_discovery(R"(["i","a","t"])"));
  EXPECT_FALSE(read_discovery(
      R"({"issuer":"i","authorization_endpoint":"a","token_endpoint":"t","token_endpoint":"t","jwks_uri":"j"})"));
  EXPECT_FALSE(
      read_discovery(R"({"issuer":"i","authorization_endpoint":"a","token_endpoint":null,"jwks_uri":"j"})"));
  EXPECT_FALSE(read_discovery(
      R"({"issuer":"i","authorization_endpoint":"a","token_endpoint":"t","jwks_uri":"j","revocation_endpoint":null,"revocation_endpoint":null})"));
  EXPECT_FALSE(read_discovery(R"("text")"));
  EXPECT_FALSE(
      read_discovery(R"({"issuer":"i","authorization_endpoint":"a","token_endpoint":"t","jwks_uri":"j"} x)"));

  // A missing "keys" reads as an empty set, while an explicit null is refused. The same split
  // holds for "kty" inside a key: left out it reads as "", as null it fails the record.
  EXPECT_EQ(read_jwks("{}")->keys.size(), 0U);
  EXPECT_FALSE(read_jwks(R"({"keys":null})"));
  EXPECT_FALSE(read_jwks(R"({"keys":["k"]})"));
  EXPECT_EQ(read_jwks(R"({"keys":[{"kid":"a"}]})")->keys.at(0).kty, "");
  EXPECT_FALSE(read_jwks(R"({"keys":[{"kty":null}]})"));
  // The nesting is record, key list, key: the outer array stands for the record, the next is its
  // "keys" field, and the innermost lists one key's fields with "kty" before "kid".
  EXPECT_EQ(read_jwks(R"([[["RSA","k"]]])")->keys.at(0).kid, "k");

  // The lifetime must be written as an integer, so 3600.0 is refused although its value is whole.
  // 9223372036854775808 is one past the signed 64-bit maximum. A negative number is kept as it is,
  // and null counts as absent.
  EXPECT_FALSE(read_token_response(R"({"access_token":"a","expires_in":3600.0})"));
  EXPECT_FALSE(read_token_response(R"({"expires_in":1})"));
  EXPECT_FALSE(read_token_response(R"({"access_token":"a","expires_in":9223372036854775808})"));
  EXPECT_EQ(read_token_response(R"({"access_token":"a","expires_in":-5})")->expires_in, -5);
  EXPECT_EQ(read_token_response(R"({"access_token":"a","expires_in":null})")->expires_in, std::nullopt);
  EXPECT_EQ(*read_token_response(R"({"access_token":"a","token_type":"x"})"),
            (TokenResponse{"a", {}, {}, {}}));

  // A missing "error" reads as an empty code, so "{}" is still a valid error record. In describe()
  // an absent description adds nothing, but an empty one still adds its parentheses, as in "e ()".
  EXPECT_EQ(*read_token_error("{}"), (TokenError{"", std::nullopt}));
  EXPECT_EQ(read_token_error(R"({"error":"invalid_grant","error_description":"expired"})")->describe(),
            "invalid_grant (expired)");
  EXPECT_EQ((TokenError{"invalid_grant", std::nullopt}).describe(), "invalid_grant");
  EXPECT_EQ((TokenError{"e", ""}).describe(), "e ()");
}

// The status decides before the body does: 429 and the 5xx answers become network errors even with
// a readable error record, whereas 400 and 401 become refusals. A refusal carries the record's own
// text when it has an error code, and the status otherwise.
TEST(IdentityRecords, TokenOutcomes) {
  struct Case {
    // The unexpected side stands for a request that got no HTTP answer; the timeout case uses it.
    std::expected<net::HttpResponse, net::TransportError> outcome;
    std::optional<AuthError> error;  // none: a TokenResponse
  };
  const auto answer = [](std::uint16_t status, std::string body) {
    return std::expected<net::HttpResponse, net::TransportError>(
        net::HttpResponse{status, {}, std::move(body)});
  };
  const Case cases[] = {
      {answer(200, R"({"access_token":"a"})"), std::nullopt},
      {answer(200, R"({"access_token":"a","expires_in":3600.0})"),
       AuthError::token_refused("an unreadable token answer")},
      {answer(400, "{}"), AuthError::token_refused("Tarvel ID answered 400")},
      {answer(503, "{}"), AuthError::network("Tarvel ID answered 503")},
      {answer(400, R"({"error":"invalid_grant","error_description":"expired"})"),
       AuthError::token_refused("invalid_grant (expired)")},
      // An overloaded service refuses nothing, whatever record it sends along.
      {answer(502, R"({"error":"temporarily_unavailable"})"), AuthError::network("Tarvel ID answered 502")},
      {answer(503, R"({"error":"invalid_grant"})"), AuthError::network("Tarvel ID answered 503")},
      {answer(429, R"({"error":"slow_down"})"), AuthError::network("Tarvel ID answered 429")},
      {answer(429, ""), AuthError::network("Tarvel ID answered 429")},
      {answer(401, R"({"error":"invalid_client"})"), AuthError::token_refused("invalid_client")},
      {std::unexpected(
           net::TransportError{net::TransportFailure::TimedOut, "x", "https://id.test/token", {}, {}}),
       AuthError::network("timed out")},
  };
  for (const auto& c : cases) {
    const auto read = read_token_outcome(c.outcome);
    if (!c.error) {
      EXPECT_TRUE(read);
    } else {
      // This must stop the test on failure, since calling error() on a result that holds a value
      // is undefined.
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().into_auth_error(), *c.error) << read.error().into_auth_error().fmt();
    }
  }
  // The stored reason is bare; fmt() adds the "Tarvel ID refused: " lead and the closing full
  // stop.
  EXPECT_EQ(read_token_outcome(answer(400, R"({"error":"invalid_grant","error_description":"expired"})"))
                .error()
                .into_auth_error()
                .fmt(),
            "Tarvel ID refused: invalid_grant (expired).");
}

TEST(DiscoveryCheck, FirstFailingCheckWins) {
  // The token and key endpoints sit on other hosts on purpose: the base document passes, which
  // shows that only the sign-in page is tied to the issuer's origin.
  const auto doc = [] {
    return Discovery{"https://id.test/",
                     "https://id.test/authorize",
                     "https://tokens.test/token",
                     "https://keys.test/jwks",
                     std::nullopt,
                     std::nullopt};
  };
  struct Case {
    Discovery discovery;
    std::string issuer;
    // The exact failure text, or nullopt when the document must pass.
    std::optional<std::string> failure;
  };
  // Each change is made to a fresh document, so no case sees another's edits.
  auto with = [&](auto change) {
    Discovery d = doc();
    change(d);
    return d;
  };
  const Case cases[] = {
      {doc(), "https://id.test", std::nullopt},
      {doc(), "https://id.test///", std::nullopt},
      {doc(), "https://ID.test", "the issuer calls itself https://id.test/ instead of https://ID.test"},
      {doc(), "https://id.test:443",
       "the issuer calls itself https://id.test/ instead of https://id.test:443"},
      {with([](Discovery& d) { d.authorization_endpoint = "http://id.test/a"; }), "https://id.test",
       "the issuer's authorization endpoint is not an https URL"},
      {with([](Discovery& d) { d.token_endpoint = "https://u:p@id.test/t"; }), "https://id.test",
       "the issuer's token endpoint is not an https URL"},
      {with([](Discovery& d) { d.jwks_uri = "nope"; }), "https://id.test",
       "the issuer's key set endpoint is not an https URL"},
      {with([](Discovery& d) { d.revocation_endpoint = "http://id.test/r"; }), "https://id.test",
       "the issuer's revocation endpoint is not an https URL"},
      {with([](Discovery& d) { d.authorization_endpoint = "https://id.test:443/a"; }), "https://id.test",
       std::nullopt},
      {with([](Discovery& d) { d.authorization_endpoint = "https://id.test:8443/a"; }), "https://id.test",
       "the issuer's sign-in page is not on the issuer's own site"},
      {with([](Discovery& d) { d.authorization_endpoint = "https://www.id.test/a"; }), "https://id.test",
       "the issuer's sign-in page is not on the issuer's own site"},
      {with([](Discovery& d) { d.code_challenge_methods_supported = std::vector<std::string>{}; }),
       "https://id.test", "the issuer does not support PKCE with S256"},
      {with([](Discovery& d) {
         d.code_challenge_methods_supported = std::vector<std::string>{"plain", "s256"};
       }),
       "https://id.test", "the issuer does not support PKCE with S256"},
      {with([](Discovery& d) {
         d.code_challenge_methods_supported = std::vector<std::string>{"plain", "S256"};
       }),
       "https://id.test", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto checked = check_discovery(c.discovery, c.issuer, false);
    if (c.failure) {
      ASSERT_FALSE(checked) << *c.failure;
      EXPECT_EQ(checked.error(), *c.failure);
    } else {
      // The streamed part runs only when the expectation fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(checked) << checked.error();
    }
  }
}

// Origins match on scheme, host and effective port, so a missing port equals 443 for https. The
// last argument admits plain http on loopback; without it two identical http origins still don't
// match. Text that is no URL, or a URL without a host such as mailto, matches nothing.
TEST(DiscoveryCheck, SameOrigin) {
  EXPECT_TRUE(same_origin("https://a.test/x", "https://a.test:443/y", false));
  EXPECT_FALSE(same_origin("https://a.test/x", "http://a.test/", false));
  EXPECT_FALSE(same_origin("http://127.0.0.1:5/x", "http://127.0.0.1:5", false));
  EXPECT_TRUE(same_origin("http://127.0.0.1:5/x", "http://127.0.0.1:5", true));
  EXPECT_FALSE(same_origin("https://a.test/x", "not a url", false));
  EXPECT_FALSE(same_origin("https://a.test/x", "mailto:x@a.test", false));
}

}  // namespace
}  // namespace tarvel::auth
