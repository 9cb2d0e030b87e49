#pragma once
// The signed envelope: a document's bytes in base64url with an Ed25519 signature over a fixed context,
// the purpose and those bytes. Opening one checks form, version, key, purpose and signature, in that
// order, and yields the document as a JSON object.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarvel/contracts/json_value.hpp"
#include "tarvel/contracts/trusted_keys.hpp"

namespace tarvel::contracts {

/// The first bytes of every signed message; the signing server puts the same text in front.
inline constexpr std::string_view kSigningContext = "tarvel-launcher-v1\n";

/// Why an envelope was refused.
struct EnvelopeError {
  enum class Kind {
    Malformed,
    UnsupportedVersion,
    NoTrustedKey,
    WrongPurpose,
    BadSignature,
    PayloadNotObject
  };

  Kind kind = Kind::Malformed;
  std::uint64_t version = 0;                  ///< UnsupportedVersion
  std::string kid;                            ///< NoTrustedKey
  Purpose expected = Purpose::BuildManifest;  ///< WrongPurpose
  std::string got;                            ///< WrongPurpose

  static EnvelopeError malformed() { return {}; }
  static EnvelopeError unsupported_version(std::uint64_t v) {
    EnvelopeError e;
    e.kind = Kind::UnsupportedVersion;
    e.version = v;
    return e;
  }
  static EnvelopeError no_trusted_key(std::string kid) {
    EnvelopeError e;
    e.kind = Kind::NoTrustedKey;
    e.kid = std::move(kid);
    return e;
  }
  static EnvelopeError wrong_purpose(Purpose expected, std::string got) {
    EnvelopeError e;
    e.kind = Kind::WrongPurpose;
    e.expected = expected;
    e.got = std::move(got);
    return e;
  }
  static EnvelopeError bad_signature() {
    EnvelopeError e;
    e.kind = Kind::BadSignature;
    return e;
  }
  static EnvelopeError payload_not_object() {
    EnvelopeError e;
    e.kind = Kind::PayloadNotObject;
    return e;
  }

  /// "envelope-malformed", "unsupported-version", "unknown-kid", "wrong-purpose", "bad-signature",
  /// "bad-payload".
  std::string_view code() const;
  /// The sentence, for example "envelope version 2 is not supported" or "no trusted key build-2026-1".
  std::string fmt() const;

  bool operator==(const EnvelopeError&) const = default;
};

/// The message an envelope's signature covered, its document's bytes at the end.
struct SignedPayload {
  std::vector<std::uint8_t> message;
  std::size_t head = 0;  ///< where the document's bytes start

  /// The document's bytes, as signed.
  std::string_view text() const {
    return {reinterpret_cast<const char*>(message.data()) + head, message.size() - head};
  }
};

/// The envelope as it travels; members written in this order.
struct Envelope {
  std::uint64_t v = 0;
  std::string kid;
  std::string purpose;
  std::string payload;  ///< the document's bytes, base64url without padding
  std::string sig;      ///< the 64-byte signature, base64url without padding

  bool operator==(const Envelope&) const = default;

  /// The member names in declaration order.
  static constexpr std::array<std::string_view, 5> kMembers = {"v", "kid", "purpose", "payload", "sig"};

  /// Checks the exact form of `value` (an object of exactly the five members, v a safe integer, the rest
  /// strings; anything else is Malformed), then `verify`.
  static std::expected<nlohmann::json, EnvelopeError> open(const TrustedKeyMap& keys, Purpose expected,
                                                           const nlohmann::json& value);

  /// Version 1, a kid of `keys`, the expected purpose, strict base64url payload and sig, a 64-byte
  /// signature that verifies (canonical S, cofactorless), and a payload that is one UTF-8 JSON object;
  /// the first check that fails is the answer. Answers the payload object.
  static std::expected<nlohmann::json, EnvelopeError> verify(const TrustedKeyMap& keys, Purpose expected,
                                                             const Envelope& envelope);

  /// The checks of `verify` up to and including the signature, in the same order; answers the signed
  /// bytes without reading them as JSON (the caller reads the document and refuses what `verify` would
  /// refuse as bad-payload).
  static std::expected<SignedPayload, EnvelopeError> verify_signature(const TrustedKeyMap& keys,
                                                                      Purpose expected,
                                                                      const Envelope& envelope);

  /// The bytes a signature covers: the context, the purpose text, a line feed, the payload bytes.
  static std::vector<std::uint8_t> signing_message(std::string_view purpose,
                                                   std::span<const std::uint8_t> payload);

  /// Reads the object form (members in any order) or the array form (five values by position).
  /// Refusals carry the record reader's texts: "missing field `sig`", "duplicate field `v`",
  /// "unknown field `x`, expected one of `v`, `kid`, `purpose`, `payload`, `sig`",
  /// "invalid length 3, expected struct Envelope with 5 elements", "invalid type: ..., expected ...",
  /// and the safe-integer refusals for v.
  static std::expected<Envelope, std::string> from_json_value(const nlohmann::json& value);

  /// Parses `text` (repeated member names refused) and reads it as above; a syntax error keeps its place,
  /// a reading refusal is placed at the value's closing bracket.
  static std::expected<Envelope, JsonParseError> from_json_text(std::string_view text);

  /// The object {v, kid, purpose, payload, sig}, values unchanged (a JSON value keeps no member order).
  nlohmann::json to_json_value() const;

  /// Indented text with the members in declaration order. `depth` is the nesting level the object
  /// stands at inside a larger indented text (its inner lines get `indent * (depth + 1)` spaces).
  std::string to_json_text(std::size_t indent = 2, std::size_t depth = 0) const;
};

}  // namespace tarvel::contracts
