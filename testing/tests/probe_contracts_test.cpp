// The signed documents through the probe: envelopes made with a key generated here, checked by the real
// tool reading its standard input.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "probe_runner.hpp"
#include "tarvel/contracts/encoding.hpp"
#include "tarvel/testing/ed25519.hpp"

namespace {

namespace tc = tarvel::contracts;
using tarvel::testing::sign_envelope;

// The numbers agree with one another: one file of 10 bytes, covered by one chunk at offset 0 with
// size 10, gives totalSize 10 and chunkCount 1. File and chunk share a hash because the chunk is
// the whole file. The quoted text "1.0.0" has to stay in here, since the broken-version case below
// searches for it, and std::string::replace throws when the search finds nothing.
constexpr std::string_view kManifest =
    R"({"format":"tarvel-launcher-build/1","gameId":"0f8fad5b-d9cb-469f-a165-70867728950e","gameSlug":"star-game",)"
    R"("buildId":"7c9e6679-7425-40de-944b-e07fc1f90ae7","version":"1.0.0","platform":"linux-x64",)"
    R"("createdAt":"2026-03-01T12:00:00.000Z","launch":{"exe":"game","args":[],"workingDir":""},)"
    R"("chunking":{"algo":"fastcdc","min":262144,"avg":1048576,"max":4194304},)"
    R"("files":[{"path":"game","size":10,"sha256":"4a44dc15364204a80fe80e9039455cc1608281820fe2b24f1e5233ade6af1dd5",)"
    R"("executable":true,"chunks":[{"sha256":"4a44dc15364204a80fe80e9039455cc1608281820fe2b24f1e5233ade6af1dd5",)"
    R"("offset":0,"size":10}]}],"emptyDirs":[],"totalSize":10,"chunkCount":1})";

// The size is written as 10.0 on purpose: the test below expects it printed back as 10, so a whole
// number in decimal form has to be accepted and normalised.
constexpr std::string_view kUpdate =
    R"({"format":"tarvel-launcher-update/1","version":"1.4.0","platform":"linux","arch":"x64","channel":"stable",)"
    R"("url":"https://downloads.example.test/l.tar.gz",)"
    R"("sha256":"4a44dc15364204a80fe80e9039455cc1608281820fe2b24f1e5233ade6af1dd5","size":10.0,"notes":"",)"
    R"("pubDate":"2026-03-01T12:00:00.000Z"})";

// Takes the envelope by value, so the caller's copy stays intact and can be used again. Only the
// lowest bit of the middle payload byte changes; the signature is left alone and the payload is
// encoded again, so the text is still a well-formed envelope and the signature check is what
// refuses it. The payload must decode and must not be empty.
std::string flip_payload_byte(tc::Envelope envelope) {
  auto payload = *tc::encoding::decode_base64url(envelope.payload);
  payload[payload.size() / 2] ^= 0x01;
  envelope.payload = tc::encoding::encode_base64url(payload);
  return envelope.to_json_text();
}

TEST(ProbeContracts, SignedDocumentsVerifyEndToEndAndOneFlippedByteFails) {
  const auto key = tarvel::testing::generate_ed25519_key_pair();
  // The trust argument has the form kid=public key, and its `k` must match the key id passed to
  // sign_envelope. The single quotes keep it one shell word.
  const std::string trust = "'k=" + key.public_base64() + "'";

  // A refusal is an ordinary answer printed on standard output as JSON with `ok` false, so the
  // cases below compare that line.
  const auto manifest = sign_envelope(key, "k", "build-manifest", kManifest);
  const auto good_manifest = probe_with_input("validate-manifest " + trust, manifest.to_json_text());
  EXPECT_EQ(good_manifest.exit_code, 0);
  EXPECT_TRUE(good_manifest.out.starts_with(R"({"ok":true,"manifest":{)")) << good_manifest.out;
  EXPECT_NE(good_manifest.out.find(R"("gameSlug":"star-game")"), std::string::npos) << good_manifest.out;
  EXPECT_EQ(probe_with_input("validate-manifest " + trust, flip_payload_byte(manifest)).out,
            "{\"ok\":false,\"code\":\"bad-signature\",\"error\":\"signature does not verify\"}\n");

  const auto update = sign_envelope(key, "k", "launcher-update", kUpdate);
  const auto good_update = probe_with_input("validate-update " + trust, update.to_json_text());
  EXPECT_TRUE(good_update.out.starts_with(R"({"ok":true,"update":{)")) << good_update.out;
  EXPECT_NE(good_update.out.find(R"("size":10,)"), std::string::npos) << good_update.out;
  EXPECT_EQ(probe_with_input("validate-update " + trust, flip_payload_byte(update)).out,
            "{\"ok\":false,\"code\":\"bad-signature\",\"error\":\"signature does not verify\"}\n");
  // A member given twice is refused as the launcher's own update check refuses it, whichever comes first.
  const std::string text = update.to_json_text();
  // The first text drops the opening brace with substr(1) and puts the extra `sig` in front of
  // everything; the second cuts at the last closing brace and appends it at the end. Both must
  // give the same message, so neither the first nor the last value may quietly win.
  for (const std::string& repeated :
       {"{\"sig\":\"AAAA\"," + text.substr(1), text.substr(0, text.rfind('}')) + ",\"sig\":\"AAAA\"}"}) {
    EXPECT_EQ(probe_with_input("validate-update " + trust, repeated).out,
              "{\"ok\":false,\"code\":\"invalid-json\",\"error\":\"duplicate field `sig`\"}\n");
  }

  // A manifest signed for the other purpose, and one that breaks a rule.
  EXPECT_EQ(probe_with_input("validate-manifest " + trust, update.to_json_text()).out,
            "{\"ok\":false,\"code\":\"wrong-purpose\",\"error\":\"expected purpose build-manifest, got "
            "launcher-update\"}\n");
  // The version is changed before signing, so the signature is good and the refusal comes from the
  // version rule alone. The 7 is the length of "1.0.0" with its two quotes.
  std::string broken(kManifest);
  broken.replace(broken.find("\"1.0.0\""), 7, "\"1 0\"");
  EXPECT_EQ(probe_with_input("validate-manifest " + trust,
                             sign_envelope(key, "k", "build-manifest", broken).to_json_text())
                .out,
            "{\"ok\":false,\"code\":\"invalid-version\",\"error\":\"invalid-version at version\"}\n");
}

TEST(ProbeContracts, OpenEnvelopeTakesThePurposeOnItsFirstLine) {
  const auto key = tarvel::testing::generate_ed25519_key_pair();
  const std::string trust = "'k=" + key.public_base64() + "'";
  // The payload is neither a manifest nor an update, yet it opens: this command checks the
  // envelope and hands back the payload without applying the rules of either document.
  const std::string envelope = sign_envelope(key, "k", "launcher-update", R"({"a":1})").to_json_text();

  EXPECT_EQ(probe_with_input("open-envelope " + trust, "launcher-update\n" + envelope).out,
            "{\"ok\":true,\"payload\":{\"a\":1}}\n");
  EXPECT_EQ(probe_with_input("open-envelope " + trust, "build-manifest\n" + envelope).out,
            "{\"ok\":false,\"code\":\"wrong-purpose\",\"error\":\"expected purpose build-manifest, got "
            "launcher-update\"}\n");
  // Giving no trusted key at all is not a usage error; the envelope is refused because its key id
  // is unknown.
  EXPECT_EQ(probe_with_input("open-envelope", "launcher-update\n" + envelope).out,
            "{\"ok\":false,\"code\":\"unknown-kid\",\"error\":\"no trusted key k\"}\n");
  // Only the start is compared, which leaves the wording of the parse error free to change.
  EXPECT_TRUE(probe_with_input("open-envelope " + trust, "launcher-update\n{")
                  .out.starts_with("{\"ok\":false,\"code\":\"invalid-json\""));
  // Exit code 2 is for a badly formed request: a purpose that is not known, or a trust argument
  // without the `=` between id and key. The envelope is good in both cases.
  EXPECT_EQ(probe_with_input("open-envelope " + trust, "sideways\n" + envelope).exit_code, 2);
  EXPECT_EQ(probe_with_input("open-envelope nokey", "launcher-update\n" + envelope).exit_code, 2);
}

}  // namespace
