/*
 * Signs envelopes with freshly made Ed25519 keys, then alters them and checks which refusal comes
 * back. Opening runs in a fixed order: version and shape, key lookup, purpose, signature, and last
 * the payload's JSON, so each altered envelope must fail at the first step it breaks. Around that
 * path the tests cover how keys are chosen for a purpose and decoded, the error codes and texts,
 * and the two JSON readers, for envelopes and for key lists. The key pairs of the fixture are
 * shared by its tests, which only read them.
 */
#include "tarvel/contracts/envelope.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tarvel/contracts/contract_error.hpp"
#include "tarvel/contracts/encoding.hpp"
#include "tarvel/testing/ed25519.hpp"

namespace tarvel::contracts {
namespace {

using nlohmann::json;
using testing::Ed25519KeyPair;
using testing::sign_envelope;

constexpr std::string_view kDocument = R"({"hello":"world"})";

class EnvelopeTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the fixture. Until then both pointers are null, so the
  // helpers below that use them must not be called earlier, for instance from a static
  // initialiser.
  static void SetUpTestSuite() {
    build_key_ = new Ed25519KeyPair(testing::generate_ed25519_key_pair());
    update_key_ = new Ed25519KeyPair(testing::generate_ed25519_key_pair());
  }
  static void TearDownTestSuite() {
    delete build_key_;
    delete update_key_;
  }

  // Trust as the launcher does: each key for its own purpose only.
  static TrustedKeyMap keys_for(Purpose purpose) {
    // Both keys are always offered and keys_for_purpose does the choosing, so a key of the other
    // purpose looks the same to a test as one that does not exist.
    const TrustedKey keys[] = {{"build-1", build_key_->public_base64(), {Purpose::BuildManifest}},
                               {"update-1", update_key_->public_base64(), {Purpose::LauncherUpdate}}};
    return keys_for_purpose(keys, purpose);
  }

  // Signs whatever payload it is given, even one that is not JSON. Such an envelope passes the
  // signature step, so only the payload step can refuse it.
  static Envelope good(std::string_view payload = kDocument) {
    return sign_envelope(*build_key_, "build-1", "build-manifest", payload);
  }

  // Folds both outcomes into one string so that a table can compare them. The "ok " prefix keeps a
  // success from being taken for an error text, and dump() writes compact JSON, so blanks around
  // the payload do not show.
  static std::string open_build(const json& value) {
    const auto opened = Envelope::open(keys_for(Purpose::BuildManifest), Purpose::BuildManifest, value);
    return opened ? "ok " + opened->dump() : opened.error().fmt();
  }

  static inline Ed25519KeyPair* build_key_ = nullptr;
  static inline Ed25519KeyPair* update_key_ = nullptr;
};

// Takes the length from the view rather than from a terminator, so a NUL inside the text is
// encoded too.
std::string b64url(std::string_view text) {
  return encoding::encode_base64url(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST_F(EnvelopeTest, OpensAGoodEnvelopeAndRefusesInTheFixedOrder) {
  EXPECT_EQ(open_build(good().to_json_value()), R"(ok {"hello":"world"})");

  struct Case {
    std::string name;
    json value;
    std::string result;
  };
  const json base = good().to_json_value();
  // Changes a copy, so rows do not affect each other. The signature stays that of the original: a
  // changed payload that is still well formed gets as far as the signature check. A member that
  // does not exist is added, which the "sixth key" row uses.
  auto with = [&](std::string_view member, json value) {
    json copy = base;
    copy[std::string(member)] = std::move(value);
    return copy;
  };
  auto without = [&](std::string_view member) {
    json copy = base;
    copy.erase(std::string(member));
    return copy;
  };
  const std::string malformed = "envelope is malformed";
  const std::string bad_sig = "signature does not verify";
  const std::string bad_payload = "payload is not a UTF-8 JSON object";

  // These two fail at different steps. The first is signed by a key that is not in the build map
  // and stops at the key lookup, although its purpose is wrong as well. The second has a known key
  // and so reaches the purpose check.
  const Envelope update_signed = sign_envelope(*update_key_, "update-1", "launcher-update", kDocument);
  const Envelope wrong_purpose = sign_envelope(*build_key_, "build-1", "launcher-update", kDocument);
  // Signed for another purpose but claiming ours: the purpose is part of the signed message.
  Envelope purpose_swapped = wrong_purpose;
  purpose_swapped.purpose = "build-manifest";

  // The first row has every member wrong and still reports the version, which shows that this
  // check comes first. A "v" that is no whole number from 0 up is malformed, not unsupported,
  // while 1.0 counts as 1. A signature text in the right alphabet but of the wrong length is a
  // failed signature: 84 characters decode to 63 bytes. The rows with a NUL pass an explicit
  // length; a reader stopping at the NUL would see a complete object and accept it.
  const Case cases[] = {
      {"v 2, all else wrong",
       json{{"v", 2}, {"kid", "nobody"}, {"purpose", "x"}, {"payload", "=="}, {"sig", ""}},
       "envelope version 2 is not supported"},
      {"v 0", with("v", 0), "envelope version 0 is not supported"},
      {"v 1.0", with("v", 1.0), R"(ok {"hello":"world"})"},
      {"v -1", with("v", -1), malformed},
      {"v 1.5", with("v", 1.5), malformed},
      {"v string", with("v", "1"), malformed},
      {"sixth key", with("extra", nullptr), malformed},
      {"sig missing", without("sig"), malformed},
      {"sig null", with("sig", nullptr), malformed},
      {"array", json::array({1, "build-1", "build-manifest", base["payload"], base["sig"]}), malformed},
      {"unknown kid", with("kid", "build-2"), "no trusted key build-2"},
      {"kid of another purpose", update_signed.to_json_value(), "no trusted key update-1"},
      {"wrong purpose", wrong_purpose.to_json_value(),
       "expected purpose build-manifest, got launcher-update"},
      {"purpose case", with("purpose", "Build-Manifest"),
       "expected purpose build-manifest, got Build-Manifest"},
      {"payload padded", with("payload", base["payload"].get<std::string>() + "="), malformed},
      {"payload plus", with("payload", "a+bc"), malformed},
      {"sig slash", with("sig", "a/bc"), malformed},
      {"sig 63 bytes", with("sig", base["sig"].get<std::string>().substr(0, 84)), bad_sig},
      {"sig 65 bytes", with("sig", base["sig"].get<std::string>() + "AA"), bad_sig},
      {"other purpose in message", purpose_swapped.to_json_value(), bad_sig},
      {"payload changed", with("payload", b64url(R"({"hello":"World"})")), bad_sig},
      {"payload array", good("[]").to_json_value(), bad_payload},
      {"payload string", good(R"("x")").to_json_value(), bad_payload},
      {"payload null", good("null").to_json_value(), bad_payload},
      {"payload not UTF-8", good("{\"a\":\"\xff\"}").to_json_value(), bad_payload},
      {"two objects", good("{}{}").to_json_value(), bad_payload},
      {"repeated member", good(R"({"a":1,"a":2})").to_json_value(), bad_payload},
      {"NUL then more", good(std::string_view("{\"a\":1}\0garbage{", 16)).to_json_value(), bad_payload},
      {"NUL then an object", good(std::string_view("{}\0{}", 5)).to_json_value(), bad_payload},
      {"blank around", good("\n{\"a\":1}  ").to_json_value(), R"(ok {"a":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(open_build(c.value), c.result) << c.name;
}

TEST_F(EnvelopeTest, RefusesANonCanonicalS) {
  Envelope envelope = good();
  // The signature is 64 bytes, R in the first 32 and S in the last 32, lowest byte first. Only S
  // is changed below.
  auto sig = *encoding::decode_base64url(envelope.sig);
  // S + L, with L the group order: the same point equation, but not the canonical scalar.
  constexpr std::uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                   0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                   0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    // Adds byte by byte from the low end. The largest sum is 255 + 255 + 1 = 511, so the carry is
    // 0 or 1, and the cast keeps the low 8 bits.
    const unsigned sum = sig[32 + i] + kL[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  // S is below L and L is just over 2^252, so the sum stays below 2^254 and fits in 32 bytes. A
  // carry here would mean the test no longer holds S + L.
  ASSERT_EQ(carry, 0u);
  envelope.sig = encoding::encode_base64url(sig);
  const auto opened = Envelope::verify(keys_for(Purpose::BuildManifest), Purpose::BuildManifest, envelope);
  // Without a check that S is below L this would verify, and one message would have two valid
  // signature texts from one signing.
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().code(), "bad-signature");
}

TEST_F(EnvelopeTest, KeyMapsHoldOnlyUsableKeysOfThePurpose) {
  const auto build = keys_for(Purpose::BuildManifest);
  ASSERT_EQ(build.size(), 1u);
  EXPECT_EQ(build.begin()->first, "build-1");

  // For launcher updates, "b" is dropped because its key does not decode, and "a" appears twice.
  // The later entry replaces the earlier one, so the map ends with one key, that of update_key_.
  const TrustedKey keys[] = {
      {"a", build_key_->public_base64(), {Purpose::BuildManifest, Purpose::LauncherUpdate}},
      {"b", "not base64", {Purpose::LauncherUpdate}},
      {"a", update_key_->public_base64(), {Purpose::LauncherUpdate}},
  };
  const auto update = keys_for_purpose(keys, Purpose::LauncherUpdate);
  ASSERT_EQ(update.size(), 1u);
  EXPECT_EQ(update.at("a").bytes, update_key_->public_key);
  EXPECT_TRUE(keys_for_purpose({}, Purpose::BuildManifest).empty());

  // An empty map refuses every envelope at the key step.
  const auto opened = Envelope::open({}, Purpose::BuildManifest, good().to_json_value());
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().code(), "unknown-kid");

  const auto builtin_build = trusted_keys_for(Purpose::BuildManifest);
  const auto builtin_update = trusted_keys_for(Purpose::LauncherUpdate);
  // Exactly one built-in key is expected for each purpose. Adding or renaming one means changing
  // these lines as well.
  ASSERT_EQ(builtin_build.size(), 1u);
  ASSERT_EQ(builtin_update.size(), 1u);
  EXPECT_TRUE(builtin_build.contains("build-2026-1"));
  EXPECT_TRUE(builtin_update.contains("update-2026-1"));
}

TEST(EnvelopeVerify, SmallOrderKeysAreNotRefused) {
  // With the neutral point as public key, [S]B - [k]A is [S]B whatever the message: S = 1 and R = B
  // verify under the cofactorless equation.
  std::array<std::uint8_t, 32> neutral{};
  neutral[0] = 1;
  std::vector<std::uint8_t> sig(64, 0);
  // The first 32 bytes are R, here the encoded base point: 0x58 followed by 31 bytes of 0x66. Byte
  // 32 is the lowest byte of S, so setting it to 1 makes S = 1.
  sig[0] = 0x58;
  std::fill(sig.begin() + 1, sig.begin() + 32, 0x66);
  sig[32] = 1;
  const std::string payload = R"({"any":"document"})";
  const Envelope envelope{.v = 1,
                          .kid = "k",
                          .purpose = "launcher-update",
                          .payload = encoding::encode_base64url(std::span<const std::uint8_t>(
                              reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size())),
                          .sig = encoding::encode_base64url(sig)};
  // Public keys travel in padded base64, unlike the payload and signature, which use the URL
  // alphabet without padding.
  const auto key = decode_public_key(encoding::encode_base64(neutral));
  ASSERT_TRUE(key.has_value());
  const TrustedKeyMap keys{{"k", *key}};
  const auto opened = Envelope::verify(keys, Purpose::LauncherUpdate, envelope);
  ASSERT_TRUE(opened.has_value()) << opened.error().fmt();
  EXPECT_EQ((*opened)["any"], "document");
}

TEST(DecodePublicKey, AcceptsOnlyCurvePoints) {
  auto b64 = [](std::array<std::uint8_t, 32> bytes) { return encoding::encode_base64(bytes); };
  // An encoded point is its y coordinate, lowest byte first, with the sign of x in the top bit of
  // the last byte. Setting y[31] to 0x80 below therefore changes only the sign.
  std::array<std::uint8_t, 32> y{};
  y[0] = 1;  // the neutral point (small order, accepted)
  EXPECT_TRUE(decode_public_key(b64(y)).has_value());
  y[31] = 0x80;  // x = 0 cannot carry a negative sign
  EXPECT_FALSE(decode_public_key(b64(y)).has_value());
  y = {};
  // A y is on the curve only if the equation gives a square for x^2, so being in range is not
  // enough and neighbouring values can differ.
  y[0] = 3;  // y = 3 lies on the curve
  EXPECT_TRUE(decode_public_key(b64(y)).has_value());
  y[0] = 2;  // y = 2 does not
  EXPECT_FALSE(decode_public_key(b64(y)).has_value());
  y.fill(0xff);  // y = p, which reduces to 0, a point; its encoding is not canonical
  y[0] = 0xed;
  y[31] = 0x7f;
  EXPECT_FALSE(decode_public_key(b64(y)).has_value());

  const auto key = testing::generate_ed25519_key_pair();
  const std::string text = key.public_base64();
  // 32 bytes make 44 characters, the last one padding. Cutting to 43 removes just that "=", and
  // the text must then be refused.
  ASSERT_EQ(text.size(), 44u);
  EXPECT_EQ(decode_public_key(text)->bytes, key.public_key);
  EXPECT_FALSE(decode_public_key(text.substr(0, 43)).has_value());
  EXPECT_FALSE(decode_public_key(encoding::encode_base64(std::span(key.public_key).first(31))).has_value());
  // Its first 32 bytes are a good key and the base64 is correct, so only the length check can
  // refuse it. A decoder that cut the input to size would accept it.
  std::array<std::uint8_t, 33> longer{};
  std::ranges::copy(key.public_key, longer.begin());
  EXPECT_FALSE(decode_public_key(encoding::encode_base64(longer)).has_value());
}

TEST(EnvelopeErrors, CodesAndTexts) {
  using K = EnvelopeError::Kind;
  const std::pair<EnvelopeError, std::string_view> codes[] = {
      {EnvelopeError::malformed(), "envelope-malformed"},
      {EnvelopeError::unsupported_version(3), "unsupported-version"},
      {EnvelopeError::no_trusted_key("k"), "unknown-kid"},
      {EnvelopeError::wrong_purpose(Purpose::LauncherUpdate, "x"), "wrong-purpose"},
      {EnvelopeError::bad_signature(), "bad-signature"},
      {EnvelopeError::payload_not_object(), "bad-payload"},
  };
  for (const auto& [error, code] : codes) {
    EXPECT_EQ(error.code(), code);
    EXPECT_FALSE(error.fmt().empty());
  }
  // The index refers to the wrong_purpose row above, so a row inserted before it shifts these two
  // checks.
  EXPECT_EQ(codes[3].first.kind, K::WrongPurpose);
  EXPECT_EQ(codes[3].first.fmt(), "expected purpose launcher-update, got x");
  EXPECT_EQ(ContractError::update({"url", "invalid-url"}).fmt(), "invalid-url at url");
  // An empty path still leaves the " at " in place, so the text ends in a blank.
  EXPECT_EQ(ContractError::manifest({"", "invalid-shape"}).fmt(), "invalid-shape at ");
  EXPECT_EQ(ContractError::from_envelope(EnvelopeError::bad_signature()).fmt(), "signature does not verify");
  EXPECT_EQ(ContractError::from_envelope(EnvelopeError::bad_signature()).code(), "bad-signature");
}

TEST(EnvelopeText, WritesInDeclarationOrderAndReadsBack) {
  const Envelope envelope{
      .v = 1, .kid = "k\"1", .purpose = "build-manifest", .payload = "e30", .sig = "c2ln"};
  // The members come in the order of the struct, starting with "v". Dumping the JSON value would
  // sort them by name and put "kid" first.
  const std::string text = envelope.to_json_text();
  EXPECT_EQ(
      text,
      "{\n  \"v\": 1,\n  \"kid\": \"k\\\"1\",\n  \"purpose\": \"build-manifest\",\n  \"payload\": \"e30\",\n"
      "  \"sig\": \"c2ln\"\n}");
  EXPECT_EQ(Envelope::from_json_text(text), envelope);
  EXPECT_EQ(Envelope::from_json_value(envelope.to_json_value()), envelope);
  // The second argument is the starting depth. With width 2 and depth 1 the members get 4 blanks
  // and the closing brace 2, while the opening brace gets none, so the text can follow a member
  // name inside a larger document.
  EXPECT_EQ(envelope.to_json_text(2, 1).substr(0, 9), "{\n    \"v\"");
  EXPECT_TRUE(envelope.to_json_text(2, 1).ends_with("\n  }"));

  // The text reader also takes an array of the five values in declaration order. Envelope::open
  // does not: the "array" row above is refused as malformed.
  const auto positional = Envelope::from_json_text(R"([1, "k\"1", "build-manifest", "e30", "c2ln"])");
  EXPECT_EQ(positional, envelope);
}

TEST(EnvelopeText, RefusalsCarryTheReaderTexts) {
  const std::string expect_number = "a whole number from 0 to 2^53 - 1";
  // The reader checks shape alone, so empty payloads and signatures do no harm here. Arrays differ
  // by direction: three elements report the length, while a sixth reports trailing characters.
  // 9007199254740992 is 2^53, one above the largest accepted number.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"kid":"k","purpose":"p","payload":"","sig":""})", "missing field `v`"},
      {R"({"v":1,"v":1,"kid":"k","purpose":"p","payload":"","sig":""})", "duplicate field `v`"},
      {R"({"v":1,"kid":"k","purpose":"p","payload":"","sig":"","x":0})",
       "unknown field `x`, expected one of `v`, `kid`, `purpose`, `payload`, `sig`"},
      {R"([1,"k","p"])", "invalid length 3, expected struct Envelope with 5 elements"},
      {R"([1,"k","p","","",""])", "trailing characters"},
      {"null", "invalid type: null, expected struct Envelope"},
      {R"({"v":1,"kid":7,"purpose":"p","payload":"","sig":""})",
       "invalid type: integer `7`, expected a string"},
      {R"({"v":"1","kid":"k","purpose":"p","payload":"","sig":""})",
       "invalid type: string \"1\", expected " + expect_number},
      {R"({"v":9007199254740992,"kid":"k","purpose":"p","payload":"","sig":""})", "number above 2^53 - 1"},
      {R"({"v":-1,"kid":"k","purpose":"p","payload":"","sig":""})", "negative number"},
      {R"({"v":1.5,"kid":"k","purpose":"p","payload":"","sig":""})", "not a whole number from 0 to 2^53 - 1"},
  };
  for (const auto& [text, message] : cases) {
    const auto read = Envelope::from_json_text(text);
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_EQ(read.error().message, message) << text;
  }
  // Exponent notation is accepted when the value is whole: 1e0 reads as 1, while 1.5 above is
  // refused.
  const auto v = Envelope::from_json_text(R"({"v":1e0,"kid":"k","purpose":"p","payload":"","sig":""})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->v, 1u);
  EXPECT_EQ(Envelope::from_json_text("{\n}").error().line, 2u);
}

TEST(TrustedKeysJson, ReadsKeyListsAndRefusesAnythingElse) {
  // "k1" and "k2" are no usable public keys, yet the list reads. This step checks shape and
  // purpose names only; an undecodable key is dropped later by keys_for_purpose.
  const auto keys =
      read_trusted_keys_json(R"([{"kid":"b","key":"k1","purposes":["build-manifest"]},)"
                             R"( {"kid":"u","key":"k2","purposes":["launcher-update","build-manifest"]}])");
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ(keys->at(1).kid, "u");
  EXPECT_EQ(keys->at(1).key, "k2");
  // The purposes keep the order of the text, so this comparison depends on it.
  EXPECT_EQ(keys->at(1).purposes, (std::vector<Purpose>{Purpose::LauncherUpdate, Purpose::BuildManifest}));
  EXPECT_TRUE(read_trusted_keys_json("[]").has_value());

  // Empty text is an error, unlike the empty list "[]" above. One unknown purpose name refuses the
  // whole list instead of being skipped.
  for (const char* broken :
       {"", "{}", "[1]", R"([{"kid":"b","key":"k"}])", R"([{"kid":"b","key":"k","purposes":["anything"]}])",
        R"([{"kid":"b","key":7,"purposes":[]}])", R"([{"kid":"b","key":"k","purposes":[1]}])"}) {
    EXPECT_FALSE(read_trusted_keys_json(broken).has_value()) << broken;
  }
}

}  // namespace
}  // namespace tarvel::contracts
