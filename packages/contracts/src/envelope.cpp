/*
 * Reads, verifies and writes signed envelopes. `open` takes a JSON value through a shape check and
 * `from_json_value`, then hands it to `verify`, which has `verify_signature` check the signature
 * before it parses the payload as a JSON object. The signature covers the signing context, the
 * purpose, a newline and the decoded payload bytes. `verify_signature` and `signing_message` each
 * build that message, so a change to the layout must be made in both. The first check that fails
 * decides the error returned.
 */
#include "tarvel/contracts/envelope.hpp"

#include <algorithm>

#include "ed25519_verify.hpp"
#include "tarvel/contracts/encoding.hpp"
#include "tarvel/contracts/found.hpp"
#include "tarvel/contracts/safe_integer.hpp"
#include "tarvel/contracts/shape.hpp"

namespace tarvel::contracts {
namespace {

using nlohmann::json;

std::expected<std::string, std::string> read_string(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::unexpected("invalid type: " + found_value(value) + ", expected a string");
}

// `index` is a position in kMembers, so that list has to keep the order v, kid, purpose, payload,
// sig. It must be below 5, as `fields` is indexed without a check.
std::expected<void, std::string> read_member(Envelope& envelope, std::size_t index, const json& value) {
  if (index == 0) {
    auto v = read_safe_integer(value);
    if (!v) return std::unexpected(std::move(v.error()));
    envelope.v = *v;
    return {};
  }
  auto text = read_string(value);
  if (!text) return std::unexpected(std::move(text.error()));
  // Slot 0 is null because `v` has already returned above; it keeps the other slots level with
  // their index.
  std::string* fields[] = {nullptr, &envelope.kid, &envelope.purpose, &envelope.payload, &envelope.sig};
  *fields[index] = std::move(*text);
  return {};
}

std::string json_string(const std::string& text) {
  // Replacement keeps the writer total on a record built by hand with bytes that are not UTF-8.
  return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::string_view EnvelopeError::code() const {
  switch (kind) {
    case Kind::Malformed:
      return "envelope-malformed";
    case Kind::UnsupportedVersion:
      return "unsupported-version";
    case Kind::NoTrustedKey:
      return "unknown-kid";
    case Kind::WrongPurpose:
      return "wrong-purpose";
    case Kind::BadSignature:
      return "bad-signature";
    case Kind::PayloadNotObject:
      return "bad-payload";
  }
  // Reached only when `kind` holds none of the values above. Without a `default` label, compilers
  // can warn about a new kind that lacks a case.
  return "envelope-malformed";
}

std::string EnvelopeError::fmt() const {
  switch (kind) {
    case Kind::Malformed:
      return "envelope is malformed";
    case Kind::UnsupportedVersion:
      return "envelope version " + std::to_string(version) + " is not supported";
    case Kind::NoTrustedKey:
      return "no trusted key " + kid;
    case Kind::WrongPurpose:
      return "expected purpose " + std::string(purpose_text(expected)) + ", got " + got;
    case Kind::BadSignature:
      return "signature does not verify";
    case Kind::PayloadNotObject:
      return "payload is not a UTF-8 JSON object";
  }
  return "envelope is malformed";
}

std::expected<json, EnvelopeError> Envelope::open(const TrustedKeyMap& keys, Purpose expected,
                                                  const json& value) {
  const Shape envelope_shape = shape::object({
      {"v", shape::safe_integer()},
      {"kid", shape::string()},
      {"purpose", shape::string()},
      {"payload", shape::string()},
      {"sig", shape::string()},
  });
  if (!match_shape(envelope_shape, value)) return std::unexpected(EnvelopeError::malformed());
  auto envelope = from_json_value(value);
  // The reader's detailed message is dropped: callers of `open` see the same malformed error as
  // for a shape mismatch.
  if (!envelope) return std::unexpected(EnvelopeError::malformed());
  return verify(keys, expected, *envelope);
}

std::expected<json, EnvelopeError> Envelope::verify(const TrustedKeyMap& keys, Purpose expected,
                                                    const Envelope& envelope) {
  auto signed_payload = verify_signature(keys, expected, envelope);
  // Returning here keeps a payload whose signature failed away from the JSON parser.
  if (!signed_payload) return std::unexpected(signed_payload.error());
  // A repeated member is refused: two readers of one signed text must never see different documents.
  auto document = parse_json_value(signed_payload->text(), {.reject_duplicate_members = true});
  // Bad JSON, a repeated member and a top level that is not an object share one error: a correctly
  // signed `[1]` is still refused.
  if (!document || !document->is_object()) return std::unexpected(EnvelopeError::payload_not_object());
  return std::move(*document);
}

std::expected<SignedPayload, EnvelopeError> Envelope::verify_signature(const TrustedKeyMap& keys,
                                                                       Purpose expected,
                                                                       const Envelope& envelope) {
  // The order of the checks is visible in the result: an envelope with v 2 and an unknown kid
  // reports the version, not the key.
  if (envelope.v != 1) return std::unexpected(EnvelopeError::unsupported_version(envelope.v));
  const auto key = keys.find(envelope.kid);
  if (key == keys.end()) return std::unexpected(EnvelopeError::no_trusted_key(envelope.kid));
  // Without this comparison an envelope validly signed for one purpose would be accepted for
  // another. The text is also part of the signed message, so altering it breaks the signature.
  if (envelope.purpose != purpose_text(expected)) {
    return std::unexpected(EnvelopeError::wrong_purpose(expected, envelope.purpose));
  }
  // The payload's bytes are decoded once, straight into the signed message, and read from there: a
  // build's manifest can be tens of megabytes.
  SignedPayload out;
  // Counts the bytes in front of the payload, the 1 being the newline, so the payload begins at
  // this offset in `message`.
  out.head = kSigningContext.size() + envelope.purpose.size() + 1;
  // The decoder asks for this same size once the head is in place, so its own reserve has nothing
  // to grow. A payload of 7 characters needs 5 bytes: 7 / 4 * 3 + 2.
  out.message.reserve(out.head + envelope.payload.size() / 4 * 3 + 2);
  out.message.assign(kSigningContext.begin(), kSigningContext.end());
  out.message.insert(out.message.end(), envelope.purpose.begin(), envelope.purpose.end());
  out.message.push_back('\n');
  if (!encoding::append_base64url(envelope.payload, out.message))
    return std::unexpected(EnvelopeError::malformed());
  const auto sig = encoding::decode_base64url(envelope.sig);
  if (!sig) return std::unexpected(EnvelopeError::malformed());
  // Well-formed base64url of the wrong length counts as a bad signature, not as malformed. The
  // test must come before the fixed 64-byte span below, which would otherwise reach past a shorter
  // buffer.
  if (sig->size() != 64) return std::unexpected(EnvelopeError::bad_signature());
  if (!detail::ed25519_verify(key->second, out.message, std::span<const std::uint8_t, 64>(sig->data(), 64))) {
    return std::unexpected(EnvelopeError::bad_signature());
  }
  return out;
}

// `payload` is the raw bytes, not the base64url text stored in the envelope.
std::vector<std::uint8_t> Envelope::signing_message(std::string_view purpose,
                                                    std::span<const std::uint8_t> payload) {
  // Sized once and filled in place: the message can be as large as the payload.
  std::vector<std::uint8_t> message(kSigningContext.size() + purpose.size() + 1 + payload.size());
  auto out = std::copy(kSigningContext.begin(), kSigningContext.end(), message.begin());
  out = std::copy(purpose.begin(), purpose.end(), out);
  *out++ = '\n';
  std::copy(payload.begin(), payload.end(), out);
  return message;
}

// Accepts an array of the five values in member order, or an object with exactly the five names.
// The first problem found is the one reported, so the order of the loops is part of the behaviour.
std::expected<Envelope, std::string> Envelope::from_json_value(const json& value) {
  Envelope envelope;
  if (value.is_array()) {
    for (std::size_t i = 0; i < kMembers.size(); ++i) {
      // Values are read before the length is judged: an array of three good values reports
      // "invalid length 3", but a wrong type among them is reported instead.
      if (i >= value.size()) {
        return std::unexpected("invalid length " + std::to_string(i) +
                               ", expected struct Envelope with 5 elements");
      }
      if (auto read = read_member(envelope, i, value[i]); !read)
        return std::unexpected(std::move(read.error()));
    }
    if (value.size() > kMembers.size()) return std::unexpected("trailing characters");
    return envelope;
  }
  if (!value.is_object()) {
    return std::unexpected("invalid type: " + found_value(value) + ", expected struct Envelope");
  }
  for (const auto& [name, member] : value.items()) {
    if (std::ranges::find(kMembers, name) == kMembers.end()) {
      return std::unexpected("unknown field `" + name +
                             "`, expected one of `v`, `kid`, `purpose`, `payload`, `sig`");
    }
  }
  for (std::size_t i = 0; i < kMembers.size(); ++i) {
    const auto it = value.find(kMembers[i]);
    // An absent member is passed over so that a wrong type in another one is reported first; the
    // last loop then names what is missing.
    if (it == value.end()) continue;
    if (auto read = read_member(envelope, i, *it); !read) return std::unexpected(std::move(read.error()));
  }
  for (const auto name : kMembers) {
    if (!value.contains(name)) return std::unexpected("missing field `" + std::string(name) + "`");
  }
  return envelope;
}

std::expected<Envelope, JsonParseError> Envelope::from_json_text(std::string_view text) {
  auto value = parse_json_value(text, {.reject_duplicate_members = true});
  if (!value) return std::unexpected(std::move(value.error()));
  auto envelope = from_json_value(*value);
  if (!envelope) {
    // The value has no places left; the reading refusal points at the closing bracket.
    const auto last = text.find_last_not_of(" \t\r\n");
    // Text that parsed holds at least one non-blank character, so the 0 is only a fallback.
    return std::unexpected(json_error_at(text, last == text.npos ? 0 : last, std::move(envelope.error())));
  }
  return std::move(*envelope);
}

json Envelope::to_json_value() const {
  return json{{"v", v}, {"kid", kid}, {"purpose", purpose}, {"payload", payload}, {"sig", sig}};
}

// Writes the members in a fixed order, whereas nlohmann::json sorts object keys by name. `depth`
// is the nesting level of the envelope itself: with indent 2 and depth 1 the members get 4 spaces
// and the closing brace 2. The opening brace gets none, so the text can follow a member name on
// the same line.
std::string Envelope::to_json_text(std::size_t indent, std::size_t depth) const {
  const std::string inner(indent * (depth + 1), ' ');
  std::string out = "{\n";
  out += inner + "\"v\": " + std::to_string(v) + ",\n";
  out += inner + "\"kid\": " + json_string(kid) + ",\n";
  out += inner + "\"purpose\": " + json_string(purpose) + ",\n";
  out += inner + "\"payload\": " + json_string(payload) + ",\n";
  out += inner + "\"sig\": " + json_string(sig) + "\n";
  out += std::string(indent * depth, ' ') + "}";
  return out;
}

}  // namespace tarvel::contracts
