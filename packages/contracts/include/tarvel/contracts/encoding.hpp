#pragma once
// The strict text forms of the signed documents: hex digests, base64url and base64, slugs, UUIDs,
// timestamps and versions. Each form has exactly one accepted spelling. Every function is pure, never
// fails other than by refusing its input, and may run on any thread.

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvel::contracts::encoding {

using Bytes = std::vector<std::uint8_t>;

/// The SHA-256 digest of `bytes` as 64 lower-case hexadecimal digits. Cannot fail.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
/// The SHA-256 digest of the bytes of `text` (no transcoding), as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view text);

/// `bytes` as lower-case hexadecimal, two digits per byte, high nibble first.
std::string hex(std::span<const std::uint8_t> bytes);

/// `bytes` in base64url (RFC 4648 section 5) without padding.
std::string encode_base64url(std::span<const std::uint8_t> bytes);
/// `bytes` in standard base64 (RFC 4648 section 4) with "=" padding.
std::string encode_base64(std::span<const std::uint8_t> bytes);

/// The bytes of strict unpadded base64url `text`; none for any other text (padding, whitespace, "+" or
/// "/", a length of 1 modulo 4, non-zero unused bits). The empty text gives zero bytes.
std::optional<Bytes> decode_base64url(std::string_view text);
/// The same decoding appended to `out`, with no copy of the text or the bytes on the way; false (and
/// `out` as it was) for any text `decode_base64url` refuses.
bool append_base64url(std::string_view text, Bytes& out);
/// The bytes of strict padded standard base64 `text`; none for any other text (missing or extra
/// padding, whitespace or line breaks, non-zero unused bits). The empty text gives zero bytes.
std::optional<Bytes> decode_base64(std::string_view text);

/// True when `text` is what `sha256_hex` gives: exactly 64 characters of "0"-"9" and "a"-"f".
bool is_sha256_hex(std::string_view text);

/// True when `text` is exactly YYYY-MM-DDTHH:MM:SS.mmmZ naming a real UTC instant (no leap second).
bool is_timestamp(std::string_view text);

/// True when `text` is 1 to 64 bytes of "a"-"z"/"0"-"9" segments joined by single hyphens.
bool is_slug(std::string_view text);

/// True when `text` is the canonical lower-case 8-4-4-4-12 UUID text (any version and variant).
bool is_uuid(std::string_view text);

/// A parsed version. The core parts are digit texts exactly as written, so they may exceed any machine
/// integer. Build metadata is checked while parsing but not kept.
struct Version {
  std::string major;
  std::string minor;
  std::string patch;
  /// The pre-release identifiers in order; absent when the version has none.
  std::optional<std::vector<std::string>> pre;

  bool operator==(const Version&) const = default;
};

/// The version named by `text`; none when it is not a version (at most 64 bytes, semantic-version form,
/// leading zeros accepted in numeric pre-release identifiers only).
std::optional<Version> parse_version(std::string_view text);

/// True exactly when `parse_version` accepts `text`.
bool is_valid_version(std::string_view text);

/// The order of version `a` relative to version `b` (precedence; build metadata ignored; numeric
/// pre-release identifiers compare as numbers of any length, so "rc.01" equals "rc.1"). None when either
/// text is not a version.
std::optional<std::strong_ordering> compare_versions(std::string_view a, std::string_view b);

}  // namespace tarvel::contracts::encoding
