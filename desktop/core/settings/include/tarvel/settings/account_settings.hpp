#pragma once
// The "account" section of "settings.json": where the identity service and the store's API are, how to
// sign in, offline mode and the image cache size.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tarvel/settings/settings.hpp"

namespace tarvel::settings {

/// The tail key the section lives under.
inline constexpr std::string_view kAccountKey = "account";
/// The deployment's identity service (OpenID Connect issuer).
inline constexpr std::string_view kDefaultIssuer = "https://id.tarvel.games";
/// The deployment's store API server; the API client and the self-update use the same server.
inline constexpr std::string_view kDefaultApiUrl = "https://api.tarvel.games";
/// A placeholder client id: with it (or none) the account service asks the API server instead.
inline constexpr std::string_view kPlaceholderClientId = "rof-to-mxfbop-vvlssokv-alroybw";

/// Fields in declaration order (also the order of the array form).
struct AccountSettings {
  std::string issuer{kDefaultIssuer};
  std::optional<std::string> client_id{std::string(kPlaceholderClientId)};
  /// Space-separated scopes; none means the account service's own.
  std::optional<std::string> scopes;
  std::string api_url{kDefaultApiUrl};
  bool offline_mode = false;
  /// Size limit of the image cache in MiB.
  std::uint64_t image_cache_mib = 200;

  bool operator==(const AccountSettings&) const = default;
};

/// The section of `settings`; the defaults as a whole when it is absent or any part of it is unreadable.
/// Never fails.
AccountSettings load_account_settings(const Settings& settings);

/// Puts `account` into the tail of `settings` under "account", replacing the whole previous value. The
/// file is not written; the caller saves `settings`.
void save_account_settings(const AccountSettings& account, Settings& settings);

}  // namespace tarvel::settings
