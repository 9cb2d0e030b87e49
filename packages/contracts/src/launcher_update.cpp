/*
 * Turns a signed envelope into a typed LauncherUpdate, or into an error that says what was
 * refused. verify_signed opens the envelope first and only then passes the payload to validate.
 * That checks the JSON shape, copies the members into the struct and applies the content rules one
 * after another, stopping at the first fault. The as_str overloads give each enumerator its
 * spelling, and reading runs the same spellings backwards through the tables of enumerators.
 */
#include "tarvel/contracts/launcher_update.hpp"

#include <algorithm>

#include "tarvel/contracts/encoding.hpp"
#include "tarvel/contracts/envelope.hpp"
#include "tarvel/contracts/safe_integer.hpp"
#include "tarvel/contracts/shape.hpp"

namespace tarvel::contracts {
namespace {

using nlohmann::json;

// Compares the text with as_str of each listed value, so reading and writing cannot drift apart in
// spelling. An enumerator missing from its table is never recognised, and the match is exact, so
// "Linux" yields nullopt.
template <class Enum, std::size_t N>
std::optional<Enum> enum_from_str(std::string_view text, const Enum (&values)[N]) {
  for (const Enum value : values) {
    if (as_str(value) == text) return value;
  }
  return std::nullopt;
}

constexpr LauncherPlatform kLauncherPlatforms[] = {LauncherPlatform::Linux, LauncherPlatform::Windows,
                                                   LauncherPlatform::Macos};
constexpr LauncherArch kLauncherArchs[] = {LauncherArch::X64, LauncherArch::Arm64};
constexpr LauncherChannel kLauncherChannels[] = {LauncherChannel::Stable, LauncherChannel::Beta};

// The enumerator spellings are repeated here as literals, so a new platform, arch or channel has
// to be added here as well as in its table and in as_str. The second list holds minimumVersion,
// which the reader below treats as optional.
Shape launcher_update_shape() {
  using namespace shape;
  return object(
      {
          {"format", string()},
          {"version", string()},
          {"platform", one_of({"linux", "windows", "macos"})},
          {"arch", one_of({"x64", "arm64"})},
          {"channel", one_of({"stable", "beta"})},
          {"url", string()},
          {"sha256", string()},
          {"size", safe_integer()},
          {"notes", string()},
          {"pubDate", string()},
      },
      {{"minimumVersion", string()}});
}

// Returns nullopt as soon as a required member is missing or has the wrong type, so the caller
// never sees a half-filled struct.
std::optional<LauncherUpdate> read_launcher_update(const json& payload) {
  const auto text = [&](const char* name) -> std::optional<std::string> {
    const auto it = payload.find(name);
    if (it == payload.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  LauncherUpdate u;
  const auto format = text("format"), version = text("version"), url = text("url"), sha256 = text("sha256"),
             notes = text("notes"), pub_date = text("pubDate");
  const auto platform = enum_from_str(text("platform").value_or(""), kLauncherPlatforms);
  const auto arch = enum_from_str(text("arch").value_or(""), kLauncherArchs);
  const auto channel = enum_from_str(text("channel").value_or(""), kLauncherChannels);
  const auto size_member = payload.find("size");
  // Everything required is tested together before any optional or the size iterator is
  // dereferenced below.
  if (!format || !version || !url || !sha256 || !notes || !pub_date || !platform || !arch || !channel ||
      size_member == payload.end()) {
    return std::nullopt;
  }
  const auto size = read_safe_integer(*size_member);
  if (!size) return std::nullopt;
  u.format = *format;
  u.version = *version;
  u.platform = *platform;
  u.arch = *arch;
  u.channel = *channel;
  u.url = *url;
  u.sha256 = *sha256;
  u.size = *size;
  u.notes = *notes;
  u.pub_date = *pub_date;
  // An absent member and an explicit null both leave minimum_version unset here, while any other
  // non-string refuses the whole payload.
  if (const auto it = payload.find("minimumVersion"); it != payload.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    u.minimum_version = it->get<std::string>();
  }
  return u;
}

}  // namespace

std::string_view as_str(LauncherPlatform platform) {
  switch (platform) {
    case LauncherPlatform::Linux:
      return "linux";
    case LauncherPlatform::Windows:
      return "windows";
    case LauncherPlatform::Macos:
      return "macos";
  }
  // Reached only by a value outside the enumerators above, since each case returns.
  return "linux";
}

// Every value other than Arm64 is spelled "x64", so a further enumerator needs its own branch
// here.
std::string_view as_str(LauncherArch arch) {
  return arch == LauncherArch::Arm64 ? "arm64" : "x64";
}

std::string_view as_str(LauncherChannel channel) {
  return channel == LauncherChannel::Beta ? "beta" : "stable";
}

bool is_update_url(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return false;
  }
  if (url.size() > kMaxUpdateUrlBytes || rest.empty() || rest.front() == '/') return false;
  return std::ranges::all_of(rest, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    // This range is printable ASCII without the space, so control characters and non-ASCII bytes
    // are refused; such characters have to arrive percent-encoded.
    return byte >= 0x21 && byte <= 0x7e;
  });
}

// The purpose is passed to Envelope::open together with the keys, and the payload is not examined
// here until that call succeeds. Failures from the two stages are wrapped by different
// ContractError constructors, so the stage stays recognisable.
std::expected<LauncherUpdate, ContractError> LauncherUpdate::verify_signed(const TrustedKeyMap& keys,
                                                                           const nlohmann::json& envelope) {
  auto payload = Envelope::open(keys, Purpose::LauncherUpdate, envelope);
  if (!payload) return std::unexpected(ContractError::from_envelope(std::move(payload.error())));
  auto update = validate(*payload);
  if (!update) return std::unexpected(ContractError::update(std::move(update.error())));
  return std::move(*update);
}

// The path in a fault names the offending member and is empty when the document as a whole is
// refused. Only the first fault is reported, so the order of the checks decides which one a
// payload with several gets.
std::expected<LauncherUpdate, DocumentFault> LauncherUpdate::validate(const nlohmann::json& payload) {
  const auto refuse = [](std::string path, std::string code) {
    return std::unexpected(DocumentFault{std::move(path), std::move(code)});
  };
  if (!match_shape(launcher_update_shape(), payload)) return refuse("", "invalid-shape");
  auto update = read_launcher_update(payload);
  // Reading can still fail after the shape has matched, and it then gives the same code as a shape
  // mismatch.
  if (!update) return refuse("", "invalid-shape");
  if (update->format != kLauncherUpdateFormat) return refuse("format", "format-unsupported");
  if (!encoding::parse_version(update->version)) return refuse("version", "invalid-version");
  if (!is_update_url(update->url)) return refuse("url", "invalid-url");
  if (!encoding::is_sha256_hex(update->sha256)) return refuse("sha256", "invalid-sha256");
  if (update->size == 0) return refuse("size", "invalid-size");
  if (!encoding::is_timestamp(update->pub_date)) return refuse("pubDate", "invalid-timestamp");
  // The version rule applies only when the member was given.
  if (update->minimum_version && !encoding::is_valid_version(*update->minimum_version)) {
    return refuse("minimumVersion", "invalid-version");
  }
  return std::move(*update);
}

}  // namespace tarvel::contracts
