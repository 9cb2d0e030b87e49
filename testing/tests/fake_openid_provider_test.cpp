// The fake identity service is what every sign-in test trusts, so it is checked here with libcurl.
#include <gtest/gtest.h>

#include <string>

#include "tarvel/auth/id_token.hpp"
#include "tarvel/auth/records.hpp"
#include "tarvel/testing/fake_openid_provider.hpp"
#include "tarvel/testing/test_authority.hpp"

#include "curl_call.hpp"

namespace tarvel::testing {
namespace {

// Plays a sign-in client against the fake identity provider over HTTPS. The fixture asks
// /authorize for a code, picks it out of the redirect and spends it at /token with the PKCE
// verifier, and the tests then examine the answer, the tokens in it and the provider's request
// log. Codes, queued answers and logs belong to one provider, and gtest builds a new fixture for
// each test, so nothing carries over but the shared certificate authority.
Reply call(const std::string& url, const std::optional<std::string>& form = std::nullopt) {
  return curl_call(url, TestAuthority::shared().ca_file().string(), form, {}, 10000L);
}

class FakeProvider : public ::testing::Test {
 protected:
  // The code the authorize endpoint hands to the loopback redirect.
  std::string authorize(std::string_view redirect = "http://127.0.0.1:5000/callback") {
    // The default redirect is swapped for its percent-encoded form; any other value enters the
    // query as given, so a caller must encode it first.
    const auto reply = call(
        provider_.server().url("/authorize?response_type=code&client_id=cid&redirect_uri=") +
        std::string(redirect == "http://127.0.0.1:5000/callback" ? "http%3A%2F%2F127.0.0.1%3A5000%2Fcallback"
                                                                 : redirect) +
        "&state=S%20T&nonce=N1&code_challenge=" + std::string(kChallenge) + "&code_challenge_method=S256");
    EXPECT_EQ(reply.status, 302) << reply.body;
    // If there is no '?', npos + 1 wraps to 0 and the whole location is parsed, so the checks
    // below fail instead of substr throwing.
    const auto query = reply.location.substr(reply.location.find('?') + 1);
    const auto fields = form_fields(query);
    // The state went out as S%20T, so this shows that it survives decoding and encoding again on
    // its way through the provider.
    EXPECT_EQ(form_field(fields, "state"), "S T");
    EXPECT_TRUE(reply.location.starts_with("http://127.0.0.1:5000/callback?")) << reply.location;
    return form_field(fields, "code").value_or("");
  }
  // The redirect and client id must repeat what authorize() sent by default, so that the code and
  // verifier are the only parts a test varies.
  Reply exchange(const std::string& code, std::string_view verifier = kVerifier) {
    return call(provider_.server().url("/token"),
                "grant_type=authorization_code&code=" + code +
                    "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5000%2Fcallback&client_id=cid&code_verifier=" +
                    std::string(verifier));
  }

  FakeOpenIdProvider provider_{TestAuthority::shared(), "cid"};
};

TEST_F(FakeProvider, CodesAreCheckedAndWorkOnce) {
  // Swapping the first character keeps the verifier's length, so the mismatch with the challenge
  // is its only change.
  const auto wrong = exchange(authorize(), "x" + std::string(kVerifier.substr(1)));
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(auth::read_token_error(wrong.body)->error, "invalid_grant");

  const std::string code = authorize();
  const auto first = exchange(code);
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(exchange(code).status, 400);

  EXPECT_EQ(call(provider_.server().url(
                     "/authorize?client_id=cid&redirect_uri=http%3A%2F%2Flocalhost%3A5%2Fcallback"
                     "&code_challenge_method=S256&code_challenge=" +
                     std::string(kChallenge)))
                .status,
            400);
  const auto log = provider_.log_of("/token");
  // Three exchanges reached /token: the wrong verifier, the good one and the reused code. Requests
  // to /authorize are not in this log.
  ASSERT_EQ(log.size(), 3U);
  EXPECT_EQ(log[0].fields.at(0), (std::pair<std::string, std::string>{"grant_type", "authorization_code"}));
  // Fields keep the order of the form: grant_type, code, then redirect_uri at index 2.
  EXPECT_EQ(log[0].fields.at(2).first, "redirect_uri");
}

TEST_F(FakeProvider, MintedIdTokenVerifiesAgainstTheServedKeySet) {
  const auto reply = exchange(authorize());
  const auto tokens = auth::read_token_response(reply.body);
  ASSERT_TRUE(tokens && tokens->id_token && tokens->refresh_token) << reply.body;
  const auto jwks = auth::read_jwks(call(provider_.server().url("/jwks")).body);
  ASSERT_TRUE(jwks);
  auto parsed = auth::parse_id_token(*tokens->id_token);
  ASSERT_TRUE(parsed);
  // Verification consumes the parsed token, so nothing may read it afterwards; later checks use
  // the claims.
  const auto claims = auth::verify_id_token_signature(std::move(*parsed), *jwks);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->string_claim("nonce"), "N1");
  const auto person =
      auth::check_id_token_claims(*claims, provider_.issuer(), "cid",
                                  auth::TokenClocks{std::chrono::duration_cast<std::chrono::seconds>(
                                                        std::chrono::system_clock::now().time_since_epoch())
                                                        .count()});
  EXPECT_EQ(*person, (auth::Person{"user-1", "Ada", "ada@example.test"}));

  // Refresh with rotation: the old refresh token is spent.
  provider_.set_rotate_refresh_tokens(true);
  // The same form is posted twice below: the first post renews, the second must find its token
  // spent.
  const std::string refresh =
      "grant_type=refresh_token&refresh_token=" + *tokens->refresh_token + "&client_id=cid";
  const auto renewed = call(provider_.server().url("/token"), refresh);
  EXPECT_EQ(renewed.status, 200);
  EXPECT_NE(auth::read_token_response(renewed.body)->refresh_token, tokens->refresh_token);
  EXPECT_EQ(call(provider_.server().url("/token"), refresh).status, 400);
}

TEST_F(FakeProvider, QueuedAnswersComeBeforeTheRoutesHandler) {
  // The queued answer takes the place of the token handler for one request, even though the code
  // sent is good.
  provider_.server().enqueue("POST", "/token", Answer::json(R"({"error":"slow_down"})", 503));
  EXPECT_EQ(exchange(authorize()).status, 503);
  provider_.script_authorize_error("access_denied", "User said no");
  const auto denied = call(provider_.server().url("/authorize?response_type=code&client_id=cid&redirect_uri="
                                                  "http%3A%2F%2F127.0.0.1%3A5000%2Fcallback&state=S"
                                                  "&code_challenge_method=S256&code_challenge=") +
                           std::string(kChallenge));
  // Spaces come back as plus signs, and the state is returned with an error too.
  EXPECT_EQ(denied.location,
            "http://127.0.0.1:5000/callback?error=access_denied&error_description=User+said+no&state=S");
  EXPECT_EQ(call(provider_.server().url("/revoke"), "token=R&token_type_hint=refresh_token").status, 200);
  EXPECT_EQ(provider_.log_of("/revoke").at(0).fields.at(1).second, "refresh_token");
}

}  // namespace
}  // namespace tarvel::testing
