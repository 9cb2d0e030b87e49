#pragma once
// The launcher-update manifest: which launcher version is offered, for which platform, architecture and
// channel, and where its installer is. This only decides whether the manifest is well formed and signed;
// whether the update applies to the running launcher is the self-update's decision.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tarvel/contracts/contract_error.hpp"
#include "tarvel/contracts/trusted_keys.hpp"

namespace tarvel::contracts {

inline constexpr std::string_view kLauncherUpdateFormat = "tarvel-launcher-update/1";
inline constexpr std::size_t kMaxUpdateUrlBytes = 2048;

enum class LauncherPlatform { Linux, Windows, Macos };
enum class LauncherArch { X64, Arm64 };
enum class LauncherChannel { Stable, Beta };

/// "linux", "windows", "macos"; "x64", "arm64"; "stable", "beta".
std::string_view as_str(LauncherPlatform platform);
std::string_view as_str(LauncherArch arch);
std::string_view as_str(LauncherChannel channel);

/// The payload object; JSON members "format", "version", "platform", "arch", "channel", "url", "sha256",
/// "size", "notes", "pubDate" and the optional "minimumVersion".
struct LauncherUpdate {
  std::string format;
  std::string version;
  LauncherPlatform platform = LauncherPlatform::Linux;
  LauncherArch arch = LauncherArch::X64;
  LauncherChannel channel = LauncherChannel::Stable;
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
  std::string notes;
  std::string pub_date;
  std::optional<std::string> minimum_version;

  bool operator==(const LauncherUpdate&) const = default;

  /// Opens `envelope` for the purpose launcher-update with `keys`, then `validate`s its payload.
  /// Envelope refusals come as ContractError::Kind::Envelope, the rest as Kind::Update.
  static std::expected<LauncherUpdate, ContractError> verify_signed(const TrustedKeyMap& keys,
                                                                    const nlohmann::json& envelope);

  /// Shape check and reading ("invalid-shape" at the empty path), then the rules in order: format,
  /// version, url, sha256, size, pubDate, minimumVersion. The first broken rule is the answer.
  static std::expected<LauncherUpdate, DocumentFault> validate(const nlohmann::json& payload);
};

/// The update's download address rule: "https://" or "http://" (lower case), at most 2048 bytes, then a
/// non-empty rest that does not begin with "/" and holds only printable ASCII other than the space.
bool is_update_url(std::string_view url);

}  // namespace tarvel::contracts
