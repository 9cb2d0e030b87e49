/*
 * Parses an address into normalised parts, writes those parts back as text, and encodes pieces to
 * be added to it. `parse_url` trims the text, reads the scheme, cuts off fragment and query, then
 * hands the authority and path to helpers that fill one `Url`. Whether the scheme is special,
 * meaning it has a default port here, steers many steps: backslashes as slashes, strict host rules
 * and a path that is never empty. Parts are stored already encoded, so `href` only joins them with
 * their marks.
 */
#include "tarvel/net/url.hpp"

#include <array>
#include <cstddef>

#include "ascii.hpp"

namespace tarvel::net {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool is_alpha(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}
bool is_alnum(unsigned char c) {
  return is_alpha(c) || is_digit(c);
}
bool is_tab_or_newline(char c) {
  return c == '\t' || c == '\n' || c == '\r';
}

int hex_value(unsigned char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The percent-encode sets of the URL Standard, each a superset of the one before it.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// Bytes outside 0x20 to 0x7E are encoded in every set. '%' is in none of them, so an escape
// already in the input, such as "%20", passes through and is not encoded twice.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return in_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return in_set(c, EncodeSet::Query) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
  }
  return true;
}

void append_encoded_byte(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

std::string percent_encode(std::string_view text, EncodeSet set) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      append_encoded_byte(out, c);
    } else {
      out += ch;
    }
  }
  return out;
}

// Malformed escapes are kept as they are: "%41" becomes "A", while "%zz" and a trailing "%4" stay
// unchanged.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(static_cast<unsigned char>(text[i + 1]));
      int lo = hex_value(static_cast<unsigned char>(text[i + 2]));
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Also defines which schemes are special, so adding one here changes how its hosts, slashes and
// paths are parsed, not just its port.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool special_scheme(std::string_view scheme) {
  return default_port(scheme).has_value();
}

// ---- IPv4 -----------------------------------------------------------------------------------------

// One dotted part: decimal, "0x" hexadecimal or "0" octal. Values beyond 2^32 are clamped, which is
// enough to refuse them.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    // A bare "0x" leaves nothing to read and counts as 0.
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    // "010" therefore means 8, and "08" is refused because 8 is no octal digit.
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char ch : part) {
    int digit = hex_value(static_cast<unsigned char>(ch));
    if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
    value = value * radix + static_cast<unsigned>(digit);
    // The clamp inside the loop also keeps the next multiplication from overflowing, however long
    // the part is.
    if (value > (std::uint64_t{1} << 33)) value = std::uint64_t{1} << 33;
  }
  return value;
}

// Returns at least one part, even for empty text, so callers may use `back()` without a check.
// "a." gives "a" and an empty part.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// Looks at the last label alone, skipping one trailing dot, to decide that a host must be IPv4.
// All-digit labels count even when they are not valid numbers: "a.09" is sent to `parse_ipv4` and
// refused there, not accepted as a name.
bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool all_digits = true;
    for (char ch : last) all_digits = all_digits && is_digit(static_cast<unsigned char>(ch));
    if (all_digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

// ---- IPv6 -----------------------------------------------------------------------------------------

std::optional<std::string> parse_ipv6(std::string_view s) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  // Index of the first piece after "::", or empty if there was none. The "::" itself uses up one
  // zero piece.
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const std::size_t n = s.size();
  // Reads past the end yield 0, which is neither a digit nor a colon, so the lookahead below needs
  // no bounds checks.
  auto at = [&](std::size_t i) -> unsigned char { return i < n ? static_cast<unsigned char>(s[i]) : 0; };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (p < n) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" would leave the number of zeros in each gap undecided.
      if (compress) return std::nullopt;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && p < n && hex_value(at(p)) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (p < n && at(p) == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0) return std::nullopt;
      // Goes back to the start of the group, because its digits were read as hexadecimal and must
      // be read again as decimal.
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (p < n) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            // A further digit after a leading zero is refused, so "01" is not a valid part here,
            // unlike in a plain IPv4 host.
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimal parts share one piece: 192 then 168 gives 192 * 256 + 168, which is 0xC0A8.
        // The index moves on after the second and fourth part.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (p < n && at(p) == ':') {
      ++p;
      // A single colon at the end is refused; in "1::" another colon still follows, and the next
      // round handles it.
      if (p >= n) return std::nullopt;
    } else if (p < n) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces read after "::" to the end, leaving zeros in the gap. For "::1", `compress`
    // is 1 and `piece` is 2, so one swap carries the 1 from index 1 to index 7.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }

  // Serialise: the first longest run of two or more zero pieces becomes "::".
  std::size_t best_start = 8;
  // Starting at 1 with a strict comparison leaves a lone zero piece written as "0" and keeps the
  // first of two equally long runs. A `best_start` of 8 matches no index, so nothing is shortened.
  std::size_t best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  constexpr char kLowerHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (i == best_start) {
      // After the first piece, one colon has already been written by the piece before, so one more
      // completes the "::".
      out += (i == 0) ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    std::string digits;
    unsigned v = address[i];
    // Runs at least once, so a zero piece outside the shortened run is written as "0".
    do {
      digits.insert(digits.begin(), kLowerHex[v & 0xF]);
      v >>= 4;
    } while (v != 0);
    out += digits;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---- hosts ----------------------------------------------------------------------------------------

bool forbidden_host_byte(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Applied after decoding, so a '%' found here was a broken escape or an encoded percent sign, and
// the host is refused.
bool forbidden_domain_byte(unsigned char c) {
  return forbidden_host_byte(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// Returns the host as it is stored: IPv6 in its brackets, IPv4 as four decimals, special names in
// lower case, and other hosts with only control and non-ASCII bytes encoded.
std::expected<std::string, UrlError> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::unexpected(UrlError::InvalidHost);
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return std::unexpected(UrlError::InvalidHost);
    return *v6;
  }
  if (!special) {
    for (char ch : input) {
      if (forbidden_host_byte(static_cast<unsigned char>(ch))) return std::unexpected(UrlError::InvalidHost);
    }
    return percent_encode(input, EncodeSet::C0Control);
  }
  // Decoding comes before the byte checks so that an escape cannot carry a delimiter into the
  // name: "ex%61mple.com" becomes "example.com", but "a%2Fb" is refused.
  std::string domain = percent_decode(input);
  for (char& ch : domain) {
    auto c = static_cast<unsigned char>(ch);
    // Internationalised names would need IDNA processing; the launcher's servers have ASCII names.
    if (c >= 0x80 || forbidden_domain_byte(c)) return std::unexpected(UrlError::InvalidHost);
    ch = ascii_lower(ch);
  }
  if (domain.empty()) return std::unexpected(UrlError::InvalidHost);
  if (ends_in_a_number(domain)) {
    auto v4 = parse_ipv4(domain);
    if (!v4) return std::unexpected(UrlError::InvalidHost);
    return *v4;
  }
  return domain;
}

// ---- paths ----------------------------------------------------------------------------------------

bool single_dot(std::string_view s) {
  // The encoded spelling counts too, since `percent_encode` leaves "%2e" as it was.
  return s == "." || equals_ignore_case(s, "%2e");
}

bool double_dot(std::string_view s) {
  return s == ".." || equals_ignore_case(s, ".%2e") || equals_ignore_case(s, "%2e.") ||
         equals_ignore_case(s, "%2e%2e");
}

// Splits a hierarchical path (its leading slash already taken) into normalised segments.
std::vector<std::string> parse_path_segments(std::string_view path, bool special) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (true) {
    std::size_t end = start;
    while (end < path.size() && path[end] != '/' && !(special && path[end] == '\\')) ++end;
    std::string buffer = percent_encode(path.substr(start, end - start), EncodeSet::Path);
    bool more = end < path.size();
    // Going up at the root has no effect. A dot segment at the very end leaves an empty segment,
    // which keeps the trailing slash: "a/b/.." gives "a" and "", joined as "/a/".
    if (double_dot(buffer)) {
      if (!segments.empty()) segments.pop_back();
      if (!more) segments.emplace_back();
    } else if (single_dot(buffer)) {
      if (!more) segments.emplace_back();
    } else {
      segments.push_back(std::move(buffer));
    }
    if (!more) return segments;
    start = end + 1;
  }
}

// Writes into `port` rather than returning an optional inside an expected: g++ 12 at -O3 reports a
// false "may be used uninitialized" for that nesting.
std::expected<void, UrlError> parse_port(std::string_view text, std::string_view scheme,
                                         std::optional<std::uint16_t>& port_out) {
  port_out.reset();
  // "host:" with nothing after the colon is accepted and means no explicit port.
  if (text.empty()) return {};
  std::uint32_t value = 0;
  for (char ch : text) {
    if (!is_digit(static_cast<unsigned char>(ch))) return std::unexpected(UrlError::InvalidPort);
    value = value * 10 + static_cast<std::uint32_t>(ch - '0');
    // Checked after each digit, so the value cannot overflow on a long string; leading zeros are
    // harmless.
    if (value > 65535) return std::unexpected(UrlError::InvalidPort);
  }
  auto port = static_cast<std::uint16_t>(value);
  if (default_port(scheme) != port) port_out = port;
  return {};
}

// "user:pass@host:port" of an authority.
std::expected<void, UrlError> parse_authority(std::string_view authority, bool special, Url& url) {
  // The last '@' ends the user part, so earlier ones belong to it: "a@b@host" gives the username
  // "a%40b".
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    // The first colon separates name and password; later colons are part of the password and
    // become "%3A".
    std::size_t colon = userinfo.find(':');
    url.username = percent_encode(userinfo.substr(0, colon), EncodeSet::Userinfo);
    if (colon != std::string_view::npos) {
      url.password = percent_encode(userinfo.substr(colon + 1), EncodeSet::Userinfo);
    }
    authority.remove_prefix(at + 1);
    if (authority.empty()) return std::unexpected(UrlError::MissingHost);
  }
  std::size_t colon = std::string_view::npos;
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    // Colons within brackets belong to an IPv6 address, so in "[::1]:80" only the last one starts
    // the port.
    if (authority[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  std::string_view host_text = authority.substr(0, colon);
  if (host_text.empty()) {
    if (special || colon != std::string_view::npos || !url.username.empty() || !url.password.empty()) {
      return std::unexpected(UrlError::MissingHost);
    }
    url.host = std::string();
    return {};
  }
  auto host = parse_host(host_text, special);
  if (!host) return std::unexpected(host.error());
  url.host = std::move(*host);
  if (colon != std::string_view::npos) {
    auto port = parse_port(authority.substr(colon + 1), url.scheme, url.port);
    if (!port) return std::unexpected(port.error());
  }
  return {};
}

std::string join_segments(const std::vector<std::string>& segments) {
  std::string out;
  for (const auto& segment : segments) {
    out += '/';
    out += segment;
  }
  return out;
}

}  // namespace

std::string_view url_error_text(UrlError error) {
  switch (error) {
    case UrlError::MissingScheme:
      return "no scheme";
    case UrlError::UnsupportedScheme:
      return "unsupported scheme";
    case UrlError::MissingHost:
      return "no host";
    case UrlError::InvalidHost:
      return "invalid host";
    case UrlError::InvalidPort:
      return "invalid port";
  }
  return "invalid address";
}

bool Url::is_special() const {
  return special_scheme(scheme);
}

// Relies on the fields being encoded already and adds no escapes. Optional parts that are present
// but empty still get their mark, so "?" with nothing after it is kept.
std::string Url::href() const {
  std::string out = scheme;
  out += ':';
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) {
        out += ':';
        out += password;
      }
      out += '@';
    }
    out += *host;
    if (port) {
      out += ':';
      out += std::to_string(*port);
    }
  } else if (path.size() > 1 && path[0] == '/' && path[1] == '/') {
    // Keeps a host-less path that starts with an empty segment from reading back as an authority.
    out += "/.";
  }
  out += path;
  if (query) {
    out += '?';
    out += *query;
  }
  if (fragment) {
    out += '#';
    out += *fragment;
  }
  return out;
}

void Url::push_path_segment(std::string_view segment) {
  std::string encoded = encode_path_segment(segment);
  // Dropped because a later parse would take these as steps in the path. The test uses the encoded
  // text, since encoding removes tabs and newlines and could leave just dots. A literal "%2e" is
  // no risk: it has become "%252e".
  if (encoded == "." || encoded == "..") return;
  path += '/';
  path += encoded;
}

void Url::append_query_pairs(std::span<const std::pair<std::string, std::string>> pairs) {
  // Returning early keeps an absent query absent; otherwise `href` would gain a bare "?".
  if (pairs.empty()) return;
  std::string encoded = form_urlencode(pairs);
  // An existing "a=1" becomes "a=1&b=2", while an empty query is replaced so that it does not
  // start with '&'.
  if (query && !query->empty()) {
    *query += '&';
    *query += encoded;
  } else {
    query = std::move(encoded);
  }
}

std::expected<Url, UrlError> parse_url(std::string_view raw) {
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  input.reserve(raw.size());
  // Tabs and line breaks are removed anywhere in the text, so an address wrapped over two lines
  // still parses. The views taken below point into `input`, not `raw`.
  for (char ch : raw) {
    if (!is_tab_or_newline(ch)) input += ch;
  }

  Url url;
  std::size_t colon = 0;
  if (input.empty() || !is_alpha(static_cast<unsigned char>(input[0]))) {
    return std::unexpected(UrlError::MissingScheme);
  }
  while (colon < input.size() && input[colon] != ':') {
    auto c = static_cast<unsigned char>(input[colon]);
    // "example.com/x" fails here at the slash as having no scheme, but "localhost:80" passes, with
    // "localhost" as the scheme and "80" as the path.
    if (!is_alnum(c) && c != '+' && c != '-' && c != '.') return std::unexpected(UrlError::MissingScheme);
    url.scheme += ascii_lower(input[colon]);
    ++colon;
  }
  if (colon == input.size()) return std::unexpected(UrlError::MissingScheme);
  if (url.scheme == "file") return std::unexpected(UrlError::UnsupportedScheme);
  const bool special = url.is_special();
  std::string_view rest = std::string_view(input).substr(colon + 1);

  // The fragment and the query are cut off first; neither can hold the other's mark before them.
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = percent_encode(rest.substr(hash + 1), EncodeSet::Fragment);
    rest = rest.substr(0, hash);
  }
  std::optional<std::string_view> raw_query;
  if (std::size_t question = rest.find('?'); question != std::string_view::npos) {
    raw_query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }

  auto is_slash = [special](char ch) { return ch == '/' || (special && ch == '\\'); };
  bool has_authority = false;
  if (special) {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    has_authority = true;
  }

  if (has_authority) {
    // A slash or the end is enough to stop at, because query and fragment are already cut off.
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end])) ++end;
    auto authority = parse_authority(rest.substr(0, end), special, url);
    if (!authority) return std::unexpected(authority.error());
    rest.remove_prefix(end);
  }

  if (special || (!rest.empty() && rest.front() == '/')) {
    if (!rest.empty()) rest.remove_prefix(1);
    url.path = join_segments(parse_path_segments(rest, special));
  } else if (!has_authority) {
    // Without a leading slash the path is opaque: it is not split, dots keep no special meaning,
    // and spaces stay as they are.
    url.path = percent_encode(rest, EncodeSet::C0Control);
  }

  if (raw_query) {
    url.query = percent_encode(*raw_query, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
  }
  return url;
}

// Takes raw text, not text already encoded: '%' and '/' are escaped, so "50%" becomes "50%25" and
// "a/b" stays one segment as "a%2Fb".
std::string encode_path_segment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (char ch : segment) {
    auto c = static_cast<unsigned char>(ch);
    if (is_tab_or_newline(ch)) continue;
    bool encode = c < 0x20 || c >= 0x7F || c == ' ' || c == '"' || c == '#' || c == '%' || c == '/' ||
                  c == '<' || c == '>' || c == '?' || c == '\\' || c == '`' || c == '{' || c == '}';
    if (encode) {
      append_encoded_byte(out, c);
    } else {
      out += ch;
    }
  }
  return out;
}

// Form rules differ from the query rules above: a space becomes '+', so a real plus must become
// "%2B". The pair "q" and "a b&c" gives "q=a+b%26c".
std::string form_urlencode(std::span<const std::pair<std::string, std::string>> pairs) {
  auto encode = [](std::string& out, std::string_view text) {
    for (char ch : text) {
      auto c = static_cast<unsigned char>(ch);
      if (is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
        out += ch;
      } else if (c == ' ') {
        out += '+';
      } else {
        append_encoded_byte(out, c);
      }
    }
  };
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Every pair writes at least its '=', so `out` is empty only before the first one, even if
    // names and values are empty.
    if (!out.empty()) out += '&';
    encode(out, name);
    out += '=';
    encode(out, value);
  }
  return out;
}

}  // namespace tarvel::net
