/*
 * Checks the text forms of the contracts library against known answers: SHA-256 digests in hex,
 * both base64 alphabets, timestamps, slugs, UUIDs and version strings. The table tests run each
 * row through one function and stream the input into the failure message, so a failing row can be
 * found inside its loop. A refusal shows as nullopt or false, and the tables mix near misses with
 * accepted texts to fix where the border lies. The tests share no state, so they can run in any
 * order.
 */
#include "tarvel/contracts/encoding.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tarvel/contracts/sha256.hpp"

namespace enc = tarvel::contracts::encoding;

namespace {

// Keeps a refusal apart from an empty result: nullopt stays nullopt, while zero decoded bytes
// become "". The rows {"", ""} below therefore demand a successful decode of nothing. Comparing
// hex also makes a mismatch readable.
std::optional<std::string> decoded_hex(const std::optional<enc::Bytes>& bytes) {
  if (!bytes) return std::nullopt;
  return enc::hex(*bytes);
}

TEST(Sha256Hex, KnownDigestsAreLowerCaseHex) {
  EXPECT_EQ(enc::sha256_hex(std::string_view{}),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(enc::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The braces make one element of value 0, not an empty vector, so the digest must differ from
  // the one for empty input above.
  const std::vector<std::uint8_t> zero_byte = {0};
  EXPECT_EQ(enc::sha256_hex(zero_byte), "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d");
}

TEST(Sha256Hasher, BlocksGiveTheDigestOfTheWholeAndFinishStartsOver) {
  // One million "a" (FIPS 180-2 vector), fed in uneven blocks.
  const std::string block(999, 'a');
  // 999 is not a multiple of the 64-byte SHA-256 block, so the updates end at shifting offsets
  // inside a block and exercise the hasher's buffering.
  tarvel::contracts::Sha256Hasher hasher;
  std::size_t fed = 0;
  while (fed + block.size() <= 1'000'000) {
    hasher.update(block);
    fed += block.size();
  }
  // The loop takes 1001 blocks, which is 999,999 bytes, so this last update feeds a single "a".
  hasher.update(std::string(1'000'000 - fed, 'a'));
  EXPECT_EQ(hasher.finish_hex(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // No reset call stands between the two messages: finish_hex itself must leave the hasher empty,
  // or leftovers of the first message would change this digest.
  hasher.update("abc");
  EXPECT_EQ(hasher.finish_hex(), enc::sha256_hex("abc"));
  // The hasher was finished just before the move, so the moved object carries an empty message and
  // must give the digest of empty input.
  tarvel::contracts::Sha256Hasher moved = std::move(hasher);
  EXPECT_EQ(moved.finish_hex(), enc::sha256_hex(std::string_view{}));
}

// One row for either decoder, where a nullopt hex means the text must be refused. The text is a
// std::string because a row may hold a NUL, which a plain C string would cut short.
struct DecodeCase {
  std::string text;
  std::optional<std::string> hex;
};

TEST(DecodeBase64Url, AcceptsOnlyTheCanonicalUnpaddedForm) {
  // Each byte string may have one text only, so leftover bits must be zero. "AA" carries 12 bits,
  // 8 of data and 4 spare; "AB" would give the same byte 00 but sets a spare bit. Likewise "8" is
  // 111100 and "9" is 111101, so "Zm8" passes and "Zm9" fails on its last two bits.
  const DecodeCase cases[] = {
      {"", ""},
      {"AA", "00"},
      {"AA==", std::nullopt},  // padding
      {"AB", std::nullopt},    // unused bits set
      {"A", std::nullopt},     // length 1 modulo 4
      {"AAAAA", std::nullopt},
      {"-_-_", "fbffbf"},
      {"+/+/", std::nullopt},
      {"Zm8", "666f"},
      {"Zm9", std::nullopt},  // unused bits of a three-character group
      {"Zm9v", "666f6f"},
      {" Zm9v", std::nullopt},
      {"Zm9v\n", std::nullopt},
      {"Zm9v=", std::nullopt},
      {std::string("Zm\0v", 4), std::nullopt},
      {"\xc3\xa9\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decoded_hex(enc::decode_base64url(c.text)), c.hex) << c.text;
}

TEST(DecodeBase64, AcceptsOnlyTheCanonicalPaddedForm) {
  // The alphabets must not mix: "+/+/" and "-_-_" swap their results against the table above.
  // "Zg==Zg==" is two good texts joined, refused because padding may stand only at the end.
  const DecodeCase cases[] = {
      {"", ""},
      {"AA==", "00"},
      {"AA", std::nullopt},
      {"AA=", std::nullopt},
      {"AB==", std::nullopt},  // unused bits set
      {"Zm8=", "666f"},
      {"Zm9=", std::nullopt},
      {"Zm8", std::nullopt},
      {"Zm9v", "666f6f"},
      {"A===", std::nullopt},
      {"====", std::nullopt},
      {"Zg==Zg==", std::nullopt},
      {"Zm 9v", std::nullopt},
      {"Zm9v\n", std::nullopt},
      {"Zm9v\r\nZm9v", std::nullopt},
      {"+/+/", "fbffbf"},
      {"-_-_", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decoded_hex(enc::decode_base64(c.text)), c.hex) << c.text;
}

TEST(Base64, EveryByteStringRoundTripsInBothAlphabets) {
  std::vector<std::uint8_t> bytes;
  // The vector holds exactly length bytes at this point, since one is added at the end of each
  // pass. Lengths 0 to 39 cover the empty string and every remainder modulo 3, which decides the
  // padding.
  for (int length = 0; length < 40; ++length) {
    const auto url = enc::encode_base64url(bytes);
    const auto std64 = enc::encode_base64(bytes);
    EXPECT_EQ(url.find('='), std::string::npos);
    EXPECT_EQ(std64.size() % 4, 0u);
    EXPECT_EQ(enc::decode_base64url(url), bytes) << url;
    EXPECT_EQ(enc::decode_base64(std64), bytes) << std64;
    // The cast keeps the low 8 bits, giving 251, 92, 189 and so on, so the data also contains
    // values above 127.
    bytes.push_back(static_cast<std::uint8_t>(length * 97 + 251));
  }
}

TEST(IsTimestamp, CalendarAndShape) {
  // The leap year rows cover the whole Gregorian rule: 2000 and 0000 divide by 400 and have a
  // February 29, while 2100 divides by 100 only and has none. Second 60 and hour 24 are refused,
  // and the milliseconds may not be left out.
  const std::pair<const char*, bool> cases[] = {
      {"2026-02-28T23:59:59.999Z", true},  {"2024-02-29T00:00:00.000Z", true},
      {"2000-02-29T00:00:00.000Z", true},  {"0000-02-29T00:00:00.000Z", true},
      {"9999-12-31T23:59:59.999Z", true},  {"2026-04-30T00:00:00.000Z", true},
      {"2026-02-29T00:00:00.000Z", false}, {"2100-02-29T00:00:00.000Z", false},
      {"2026-01-01T24:00:00.000Z", false}, {"2026-01-01T00:60:00.000Z", false},
      {"2026-01-01T00:00:60.000Z", false}, {"2026-13-01T00:00:00.000Z", false},
      {"2026-00-01T00:00:00.000Z", false}, {"2026-01-00T00:00:00.000Z", false},
      {"2026-04-31T00:00:00.000Z", false}, {"2026-01-01T00:00:00Z", false},
      {"2026-01-01t00:00:00.000z", false}, {"2026-01-01T00:00:00.000Z ", false},
      {"2026-01-01 00:00:00.000Z", false}, {"2026-01-01T00:00:00.00aZ", false},
      {"2026-01-01T00:00:00,000Z", false}, {"", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(enc::is_timestamp(text), valid) << text;
}

TEST(IsSlug, SegmentsAndLength) {
  // Hyphens may only separate non-empty segments, so a leading, trailing or doubled one fails. 64
  // characters is the longest accepted length.
  const std::pair<std::string, bool> cases[] = {
      {"a", true},
      {"game-2", true},
      {"0", true},
      {"a-b-c", true},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"", false},
      {"-a", false},
      {"a-", false},
      {"a--b", false},
      {"-", false},
      {"A", false},
      {"a_b", false},
      {"a.b", false},
      {"a b", false},
      {"\xc3\xa9", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(enc::is_slug(text), valid) << text;
}

TEST(IsUuid, LowerCaseCanonicalTextOnly) {
  // "0000000-00000-..." has the right 36 characters with one hyphen moved, so a check of length
  // and character set alone would let it through. The all-zero UUID is valid here.
  const std::pair<const char*, bool> cases[] = {
      {"00000000-0000-0000-0000-000000000000", true},
      {"0123abcd-ef01-2345-6789-abcdef012345", true},
      {"00000000-0000-0000-0000-00000000000A", false},
      {"{00000000-0000-0000-0000-000000000000}", false},
      {"00000000000000000000000000000000", false},
      {"0000000-00000-0000-0000-000000000000", false},
      {"00000000-0000-0000-0000-0000000000000", false},
      {"00000000-0000-0000-0000-00000000000g", false},
      {"", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(enc::is_uuid(text), valid) << text;
}

TEST(ParseVersion, AcceptedForms) {
  using Pre = std::optional<std::vector<std::string>>;
  // Number parts stay text, so a 30-digit major version survives unchanged. The first hyphen
  // starts the pre-release and later ones belong to it, as in "alpha-1". Build metadata is checked
  // but not stored, and "rc.01" keeps its leading zero.
  const std::pair<const char*, enc::Version> cases[] = {
      {"1.2.3", {"1", "2", "3", std::nullopt}},
      {"0.0.0", {"0", "0", "0", std::nullopt}},
      {"1.2.3-rc.1", {"1", "2", "3", Pre{{"rc", "1"}}}},
      {"1.2.3-rc.01", {"1", "2", "3", Pre{{"rc", "01"}}}},
      {"1.2.3+build.7", {"1", "2", "3", std::nullopt}},
      {"1.2.3-alpha-1+x-y", {"1", "2", "3", Pre{{"alpha-1"}}}},
      {"10.20.30-A.b-c", {"10", "20", "30", Pre{{"A", "b-c"}}}},
      {"123456789012345678901234567890.0.0", {"123456789012345678901234567890", "0", "0", std::nullopt}},
  };
  for (const auto& [text, version] : cases) {
    EXPECT_EQ(enc::parse_version(text), version) << text;
    EXPECT_TRUE(enc::is_valid_version(text)) << text;
  }
}

TEST(ParseVersion, RefusedForms) {
  const char* const cases[] = {
      "1.2",        "1.2.3.4",        "01.2.3", "1.02.3", "1.2.03", "v1.2.3",   "1.2.3-",   "1.2.3+",
      "1.2.3-a..b", "1.2.3+a+b",      "1.2.3 ", " 1.2.3", "1..3",   "1.2.3-a.", "1.2.3-.a", "1.2.3+a..b",
      "1.2.3-a_b",  "1.2.3-\xc3\xa9", "",       "1.2.x",  "-1.2.3", "1.2.3-+",  "1.2.-3",
  };
  for (const char* text : cases) {
    EXPECT_EQ(enc::parse_version(text), std::nullopt) << text;
    EXPECT_FALSE(enc::is_valid_version(text)) << text;
  }
}

TEST(ParseVersion, LengthLimitIs64Bytes) {
  // The prefix has 6 bytes, so 58 more reach the limit of 64. Build metadata counts as well,
  // although the parsed version drops it: 6 + 59 = 65 is refused.
  const std::string base = "1.2.3-";
  const std::string at_64 = base + std::string(64 - base.size(), 'a');
  EXPECT_TRUE(enc::is_valid_version(at_64));
  EXPECT_FALSE(enc::is_valid_version(at_64 + "a"));
  EXPECT_FALSE(enc::is_valid_version("1.2.3+" + std::string(59, 'b')));
}

TEST(CompareVersions, PrecedenceChainAscends) {
  const char* const chain[] = {
      "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
      "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
      "1.0.1",        "1.9.9",         "1.10.0",           "2.0.0",
  };
  // Each neighbouring pair is compared both ways, so an order that is not antisymmetric fails too.
  // Comparing as text would put beta.11 before beta.2 and 1.10.0 before 1.9.9.
  for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
    EXPECT_EQ(enc::compare_versions(chain[i], chain[i + 1]), std::strong_ordering::less) << chain[i];
    EXPECT_EQ(enc::compare_versions(chain[i + 1], chain[i]), std::strong_ordering::greater) << chain[i];
  }
}

TEST(CompareVersions, Pairs) {
  using std::strong_ordering;
  struct Case {
    const char* a;
    const char* b;
    // Nullopt means at least one side does not parse. That holds even for two identical texts, as
    // in the "x" row.
    std::optional<strong_ordering> order;
  };
  // Numeric identifiers compare by value whatever their length: leading zeros do not count, and
  // the long rows exceed a 64-bit integer, so converting to one would break them. Other
  // identifiers compare by ASCII, which puts "Z" before "a".
  const Case cases[] = {
      {"1.0.0-rc.01", "1.0.0-rc.1", strong_ordering::equal},
      {"1.0.0-rc.0", "1.0.0-rc.000", strong_ordering::equal},
      {"1.0.0-rc.00000000000000000000000000000000002", "1.0.0-rc.10", strong_ordering::less},
      {"1.0.0-rc.99999999999999999999", "1.0.0-rc.100000000000000000000", strong_ordering::less},
      {"1.0.0+a", "1.0.0+b", strong_ordering::equal},
      {"1.0.0+a", "1.0.0", strong_ordering::equal},
      {"1.0.0", "1.0.0", strong_ordering::equal},
      {"1.0.0-1", "1.0.0-a", strong_ordering::less},
      {"1.0.0-Z", "1.0.0-a", strong_ordering::less},
      {"1.0.0-alpha", "1.0.0-alpha1", strong_ordering::less},
      {"1.0.0-a.b", "1.0.0-a.b", strong_ordering::equal},
      {"99999999999999999999999.0.0", "9999999999999999999999.0.0", strong_ordering::greater},
      {"0.0.10", "0.0.9", strong_ordering::greater},
      {"1.0", "1.0.0", std::nullopt},
      {"1.0.0", "1.0", std::nullopt},
      {"x", "x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(enc::compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

}  // namespace
