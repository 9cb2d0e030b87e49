/*
 * Exercises ID token checking in its separate steps: parse_id_token splits and reads the token,
 * verify_id_token_signature tries it against a key set, and check_id_token_claims judges issuer,
 * audience, times and person. Tokens come from one minter shared by the process, whose jwks()
 * plays the provider's served keys, while hand-built headers, key sets and claims vary a detail at
 * a time. The claims tests go from parsing directly to the claims check, without verifying the
 * signature. They pass the time in through TokenClocks, so results don't depend on when they run.
 */
#include <gtest/gtest.h>

#include <string>

#include "tarvel/auth/id_token.hpp"
#include "tarvel/auth/records.hpp"
#include "tarvel/testing/id_token_minter.hpp"

namespace tarvel::auth {
namespace {

using testing::JwsAlg;
using testing::JwsKey;

const testing::IdTokenMinter& minter() {
  static const testing::IdTokenMinter kMinter;  // RSA key generation is slow; share one per process
  return kMinter;
}

// The signature tests hand over no clock, issuer or client id, so this exp is not judged there and
// can't make them fail as time passes.
constexpr std::string_view kClaims = R"({"iss":"https://id.test","aud":"cid","sub":"s","exp":1700003600})";

// Runs parsing and signature check as one step, with a parse error returned in the same form as a
// signature error. The key set is dereferenced unchecked, so jwks must be text that read_jwks
// accepts.
std::expected<IdTokenClaims, IdTokenError> verify(std::string_view token, const std::string& jwks) {
  auto parsed = parse_id_token(token);
  if (!parsed) return std::unexpected(parsed.error());
  return verify_id_token_signature(std::move(*parsed), *read_jwks(jwks));
}

TEST(IdTokenSignature, EachAlgorithmVerifiesWithTheServedKeys) {
  for (const auto alg : {JwsAlg::RS256, JwsAlg::ES256, JwsAlg::EdDSA}) {
    const auto claims = verify(minter().mint(alg, kClaims), minter().jwks());
    // Stops the test on failure because the next line reads through claims. The streamed text is
    // evaluated only when the assertion fails, so error() is not called on a success.
    ASSERT_TRUE(claims) << testing::IdTokenMinter::alg_name(alg) << ": " << claims.error().fmt();
    EXPECT_EQ(claims->string_claim("sub"), "s");
  }
}

// Two refusals are told apart here: no_matching_key means no key in the set was a candidate for
// the token, bad_signature means there were candidates but none verified it.
TEST(IdTokenSignature, RefusedSignaturesAndKeys) {
  const std::string header = R"({"alg":"ES256","kid":"ec-1"})";
  const std::string input = testing::base64url(header) + "." + testing::base64url(kClaims);
  const auto& ec = minter().key(JwsAlg::ES256);
  // Right key and right input, but the ECDSA signature is in DER form. JWS wants the bare 64 bytes
  // of r and s, so it must not verify.
  const std::string der = testing::assemble_jws(header, kClaims, ec.sign_der(input));
  EXPECT_EQ(verify(der, minter().jwks()).error(), IdTokenError::bad_signature());

  // The signature itself is made correctly, but RS256 calls for an RSA key of at least 2048 bits.
  // A 1024-bit key is still picked as a candidate, hence bad_signature and not no_matching_key.
  const JwsKey small = JwsKey::rsa(1024);
  const std::string small_token = testing::assemble_jws(
      R"({"alg":"RS256"})", kClaims,
      small.sign(testing::base64url(R"({"alg":"RS256"})") + "." + testing::base64url(kClaims)));
  EXPECT_EQ(verify(small_token, R"({"keys":[)" + small.public_jwk("k") + "]}").error(),
            IdTokenError::bad_signature());

  // The only RSA key is for encryption; without a use it is a candidate again.
  const std::string rs = minter().mint(JwsAlg::RS256, kClaims);
  const auto& rsa = minter().key(JwsAlg::RS256);
  EXPECT_EQ(verify(rs, R"({"keys":[)" + rsa.public_jwk("rsa-1", "enc") + "]}").error(),
            IdTokenError::no_matching_key());
  EXPECT_TRUE(verify(rs, R"({"keys":[)" + rsa.public_jwk("rsa-1", "") + "]}"));
  // A key's own alg and kid narrow the choice as its use does: one marked RS512 is no candidate
  // for an RS256 token, nor is one whose kid differs from the token's rsa-1.
  EXPECT_EQ(verify(rs, R"({"keys":[)" + rsa.public_jwk("rsa-1", "sig", "RS512") + "]}").error(),
            IdTokenError::no_matching_key());
  EXPECT_EQ(verify(rs, R"({"keys":[)" + rsa.public_jwk("other") + "]}").error(),
            IdTokenError::no_matching_key());

  // A key with a wrong modulus under the same kid is skipped; the next one verifies.
  const JwsKey other = JwsKey::rsa();
  EXPECT_TRUE(verify(rs, R"({"keys":[)" + other.public_jwk("rsa-1") + "," + rsa.public_jwk("rsa-1") + "]}"));
  EXPECT_EQ(verify(rs, R"({"keys":[)" + other.public_jwk("rsa-1") + "]}").error(),
            IdTokenError::bad_signature());

  // A mis-sized EC key is skipped, so a lone one gives BadSignature.
  const std::string short_y = R"({"keys":[{"kty":"EC","crv":"P-256","kid":"ec-1","x":")" +
                              testing::base64url(std::string(32, 'a')) + R"(","y":")" +
                              testing::base64url(std::string(31, 'a')) + R"("}]})";
  EXPECT_EQ(verify(minter().mint(JwsAlg::ES256, kClaims), short_y).error(), IdTokenError::bad_signature());
  const std::string p384 = R"({"keys":[{"kty":"EC","crv":"P-384","x":"AA","y":"AA"}]})";
  // The curve is weighed when candidates are chosen, since ES256 means P-256. The key with the
  // 31-byte y above has the right curve and so fails only later, with the other error.
  EXPECT_EQ(verify(minter().mint(JwsAlg::ES256, kClaims), p384).error(), IdTokenError::no_matching_key());
}

// A kid that isn't a string is read as no kid at all, not as a malformed header, so it can't
// narrow the choice of keys.
TEST(IdTokenSignature, NumericKidMakesEveryFittingKeyACandidate) {
  const std::string token = minter().mint_with_header(JwsAlg::EdDSA, R"({"alg":"EdDSA","kid":7})", kClaims);
  auto parsed = parse_id_token(token);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->kid, std::nullopt);
  // The unrelated Ed25519 key comes first, so the token verifies only if the search goes on past a
  // candidate that fails.
  const auto jwks = *read_jwks(R"({"keys":[)" + JwsKey::ed25519().public_jwk("a") + "," +
                               minter().key(JwsAlg::EdDSA).public_jwk("b") + "]}");
  // Counted before the verification below, which moves from parsed.
  EXPECT_EQ(candidate_keys(jwks, parsed->kid, parsed->alg).size(), 2U);
  EXPECT_TRUE(verify_id_token_signature(std::move(*parsed), jwks));
}

TEST(IdTokenParse, MalformedAndRefusedHeaders) {
  const auto signed_with = [](std::string_view header) {
    return minter().mint_with_header(JwsAlg::RS256, header, kClaims);
  };
  const std::string good = minter().mint(JwsAlg::RS256, kClaims);
  struct Case {
    std::string token;
    IdTokenError error;
  };
  // The algorithm is judged before crit: HS256 with a crit is reported as algorithm_not_allowed,
  // while RS256 with a crit, even an empty or null one, is malformed. Names match by exact case,
  // and an alg that is absent or not a string is reported as "missing". A repeated member is
  // malformed in header and payload alike, even when both values agree.
  const Case cases[] = {
      {good + "=", IdTokenError::malformed()},
      {good + ".x", IdTokenError::malformed()},
      {"a.b", IdTokenError::malformed()},
      {signed_with(R"({"alg":"RS256","crit":[]})"), IdTokenError::malformed()},
      {signed_with(R"({"alg":"RS256","crit":null})"), IdTokenError::malformed()},
      {signed_with(R"({"alg":"RS256","alg":"RS256"})"), IdTokenError::malformed()},
      {minter().mint_with_header(JwsAlg::RS256, R"({"alg":"RS256"})", R"({"sub":"a","sub":"b"})"),
       IdTokenError::malformed()},
      {minter().mint_with_header(JwsAlg::RS256, R"({"alg":"RS256"})", R"([1])"), IdTokenError::malformed()},
      {std::string(".").append(testing::base64url(kClaims)).append("."), IdTokenError::malformed()},
      {signed_with(R"({"alg":"HS256","crit":[]})"), IdTokenError::algorithm_not_allowed("HS256")},
      {signed_with(R"({"alg":"none"})"), IdTokenError::algorithm_not_allowed("none")},
      {signed_with(R"({"alg":"rs256"})"), IdTokenError::algorithm_not_allowed("rs256")},
      {signed_with(R"({"typ":"JWT"})"), IdTokenError::algorithm_not_allowed("missing")},
      {signed_with(R"({"alg":5})"), IdTokenError::algorithm_not_allowed("missing")},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_id_token(c.token);
    ASSERT_FALSE(parsed) << c.token;
    EXPECT_EQ(parsed.error(), c.error) << c.token;
  }
  // The four-part case above differs from this one only by its tail.
  EXPECT_TRUE(parse_id_token(good));
}

TEST(IdTokenClaimsCheck, TimesAudiencesAndPerson) {
  // Both time limits allow 60 seconds of clock difference, with different edges. An exp of
  // 1699999941 is 59 seconds past and still good, 1699999940 is exactly 60 past and refused; an
  // iat 60 seconds ahead passes and 61 is refused. An exp must be an integer that fits 64 signed
  // bits: 1.7e9 and 9223372036854775808, which is 2^63, count as no expiry.
  constexpr std::int64_t kNow = 1'700'000'000;
  const auto check = [](const std::string& claims_json) {
    auto parsed = parse_id_token(minter().mint(JwsAlg::EdDSA, claims_json));
    // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda returns one.
    EXPECT_TRUE(parsed) << claims_json;
    return check_id_token_claims(parsed->claims, "https://id.test", "cid", TokenClocks{kNow});
  };
  // Cases that vary iss or sub are written out whole below, because adding a second iss or sub
  // here would make the payload malformed.
  const auto with = [](std::string members) {
    return R"({"iss":"https://id.test","sub":"s",)" + members + "}";
  };
  const std::string aud = R"("aud":"cid",)";
  struct Case {
    std::string claims;
    std::optional<std::string> reason;
  };
  // An azp is weighed only when aud holds several strings: ["cid","other",5] with azp x is
  // refused, but in ["cid",5] the 5 doesn't count, so the same azp passes. An azp that isn't a
  // string is ignored. Issuer and audience are compared exactly, so a trailing slash or CID for
  // cid is refused.
  const Case cases[] = {
      {with(aud + R"("exp":1699999941)"), std::nullopt},
      {with(aud + R"("exp":1699999940)"), "it has expired (is this computer's clock right?)"},
      {with(aud + R"("exp":1.7e9)"), "it has no expiry"},
      {with(aud + R"("exp":1700003600.5)"), "it has no expiry"},
      {with(aud + R"("exp":9223372036854775808)"), "it has no expiry"},
      {with(R"("aud":"cid")"), "it has no expiry"},
      {with(aud + R"("exp":1700003600,"iat":1700000060)"), std::nullopt},
      {with(aud + R"("exp":1700003600,"iat":1700000061)"),
       "it was issued in the future (is this computer's clock right?)"},
      {with(aud + R"("exp":1700003600,"iat":"later")"), std::nullopt},
      {with(R"("aud":["cid","other",5],"azp":"x","exp":1700003600)"), "it was given to another app"},
      {with(R"("aud":["cid",5],"azp":"x","exp":1700003600)"), std::nullopt},
      {with(R"("aud":["cid","other"],"azp":5,"exp":1700003600)"), std::nullopt},
      {with(R"("aud":["cid","other"],"azp":"cid","exp":1700003600)"), std::nullopt},
      {with(R"("aud":[],"exp":1700003600)"), "it is meant for another app"},
      {with(R"("aud":"CID","exp":1700003600)"), "it is meant for another app"},
      {with(R"("aud":{"cid":1},"exp":1700003600)"), "it is meant for another app"},
      {R"({"iss":"https://id.test/","aud":"cid","sub":"s","exp":1700003600})",
       "it was issued by someone else"},
      {R"({"aud":"cid","sub":"s","exp":1700003600})", "it was issued by someone else"},
      {R"({"iss":"https://id.test","aud":"cid","sub":"","exp":1700003600})", "it names nobody"},
      {R"({"iss":"https://id.test","aud":"cid","sub":7,"exp":1700003600})", "it names nobody"},
  };
  for (const auto& c : cases) {
    const auto person = check(c.claims);
    if (c.reason) {
      ASSERT_FALSE(person) << c.claims;
      EXPECT_EQ(person.error(), *c.reason) << c.claims;
    } else {
      EXPECT_TRUE(person) << c.claims << ": " << person.error();
    }
  }
  // An empty name is still a string and is kept, so preferred_username isn't used in its place.
  const auto named =
      check(with(aud + R"("exp":1700003600,"name":"","preferred_username":"p","email":"e@x")"));
  EXPECT_EQ(*named, (Person{"s", "", "e@x"}));
  // With a name that isn't a string, given_name takes over; an email that isn't a string becomes
  // none instead of an error.
  const auto given = check(with(aud + R"("exp":1700003600,"name":5,"given_name":"G","email":3)"));
  EXPECT_EQ(*given, (Person{"s", "G", std::nullopt}));
}

// A token just received is judged by this computer's clock and by the Date of the answer that carried it:
// it passes when either finds its whole window current, and is refused when neither does, or when its own
// times don't fit together whatever the clocks say.
TEST(IdTokenClaimsCheck, TimesByTwoClocks) {
  constexpr std::int64_t kNow = 1'700'000'000;  // this computer's clock
  const auto check = [](const std::string& times, std::optional<std::int64_t> answer) {
    auto parsed = parse_id_token(
        minter().mint(JwsAlg::EdDSA, R"({"iss":"https://id.test","aud":"cid","sub":"s",)" + times + "}"));
    EXPECT_TRUE(parsed) << times;
    return check_id_token_claims(parsed->claims, "https://id.test", "cid", TokenClocks{kNow, answer});
  };
  const std::string expired = "it has expired (is this computer's clock right?)";
  const std::string future = "it was issued in the future (is this computer's clock right?)";
  struct Case {
    std::string times;
    std::optional<std::int64_t> answer;  // the answer's Date; none: unreadable
    std::optional<std::string> reason;
  };
  // In the half-window case the token runs from 5000 to 4000 seconds before kNow. It is expired by
  // this clock and 5000 seconds in the future by the Date, and the reason given is this clock's.
  // In the last two, iat or nbf is one second after exp; no leeway applies, and that reason wins
  // although both also lie more than 60 seconds ahead of kNow.
  const Case cases[] = {
      // Out of date by this clock, current by the Date (a clock set hours ahead), and the reverse.
      {R"("iat":1699989200,"exp":1699992800)", kNow - 10'800, std::nullopt},
      {R"("iat":1700010800,"exp":1700014400)", kNow + 10'800, std::nullopt},
      {R"("iat":1700000000,"exp":1700003600)", 253'402'300'799, std::nullopt},  // a Date in the year 9999
      {R"("iat":1700000000,"exp":1700003600)", 0, std::nullopt},                // a Date in 1970
      // Out of date by both, or by the one clock there is.
      {R"("iat":1699989200,"exp":1699992800)", kNow, expired},
      {R"("iat":1699989200,"exp":1699992800)", std::nullopt, expired},
      {R"("iat":1700010800,"exp":1700014400)", kNow - 120, future},
      {R"("iat":1700000000,"nbf":1700007200,"exp":1700010800)", kNow,
       "it isn't valid yet (is this computer's clock right?)"},
      {R"("iat":1700000000,"nbf":1700007200,"exp":1700010800)", kNow + 7200, std::nullopt},
      // Each clock finds half of the window wrong: neither finds it current.
      {R"("iat":1699995000,"exp":1699996000)", kNow - 10'000, expired},
      // The token's own times don't fit, by any clock.
      {R"("iat":1700003601,"exp":1700003600)", kNow, "its times don't fit together"},
      {R"("nbf":1700003601,"exp":1700003600)", kNow, "its times don't fit together"},
  };
  for (const auto& c : cases) {
    const auto person = check(c.times, c.answer);
    if (c.reason) {
      ASSERT_FALSE(person) << c.times;
      // The exact text is compared because a token can be wrong in several ways at once, and the
      // order of the checks decides which reason the person sees.
      EXPECT_EQ(person.error(), *c.reason) << c.times;
    } else {
      EXPECT_TRUE(person) << c.times << ": " << person.error();
    }
  }
}

}  // namespace
}  // namespace tarvel::auth
