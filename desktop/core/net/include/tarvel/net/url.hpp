#pragma once
// Absolute URLs, parsed and written the way the WHATWG URL Standard does for the schemes the launcher
// meets: the special schemes http, https, ws, wss and ftp in full, other schemes (deep links) with an
// opaque host or an opaque path. "file" addresses and internationalised host names are refused.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvel::net {

enum class UrlError : std::uint8_t {
  MissingScheme,      // no "scheme:" in front
  UnsupportedScheme,  // "file", which the launcher never needs
  MissingHost,        // a special scheme without a host, or credentials without a host
  InvalidHost,        // forbidden characters, non-ASCII names, a bad IPv4 or IPv6 form
  InvalidPort,        // not digits, or above 65535
};

/// A short lower-case description of the error, for diagnostics.
std::string_view url_error_text(UrlError error);

/// One parsed URL. Every field holds its serialised (percent-encoded, normalised) form.
struct Url {
  std::string scheme{};                   // lower-case, without ":"
  std::string username{};                 // empty when none
  std::string password{};                 // empty when none
  std::optional<std::string> host{};      // lower-case name, dotted IPv4, or "[v6]"
  std::optional<std::uint16_t> port{};    // none when absent or the scheme's default
  std::string path{};                     // "/a/b" for hierarchical URLs, the opaque text otherwise
  std::optional<std::string> query{};     // without "?"
  std::optional<std::string> fragment{};  // without "#"

  /// http, https, ws, wss or ftp.
  bool is_special() const;

  /// The whole URL as text.
  std::string href() const;

  /// Appends one path segment, percent-encoded so it stays one segment (see encode_path_segment);
  /// a segment that is exactly "." or ".." is skipped.
  void push_path_segment(std::string_view segment);

  /// Appends the pairs, form-encoded, to the query (after whatever query there is already).
  /// Nothing happens, and no "?" appears, when the list is empty.
  void append_query_pairs(std::span<const std::pair<std::string, std::string>> pairs);
};

/// Parses an absolute URL. Fails with the first problem met; never throws.
std::expected<Url, UrlError> parse_url(std::string_view input);

/// One path segment percent-encoded: C0 controls, DEL, space, '"', '#', '%', '/', '<', '>', '?', '\',
/// '`', '{', '}' and every non-ASCII byte become %XX; tab, line feed and carriage return are dropped.
std::string encode_path_segment(std::string_view segment);

/// application/x-www-form-urlencoded serialisation: letters, digits and "*-._" kept, space as "+",
/// every other byte as %XX; pairs joined by "&".
std::string form_urlencode(std::span<const std::pair<std::string, std::string>> pairs);

}  // namespace tarvel::net
