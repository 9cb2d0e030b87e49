#pragma once
// The account's state as the page sees it: who is signed in, whether requests may go to the server,
// where the sign-in is kept, which identity service and device id are in use, and whether that identity
// service serves token renewals.

#include <optional>
#include <string>

#include "tarvel/auth/person.hpp"
#include "tarvel/json/record.hpp"
#include "tarvel/offline/account.hpp"

namespace tarvel::offline {

/// Written compactly, every key always present, in this order.
struct AccountStatus {
  bool signed_in = false;
  std::optional<auth::Person> person{};
  bool online = true;
  bool offline_mode = false;
  bool server_reachable = true;
  std::string token_store{};  // "keychain" or "encrypted-file"
  std::string issuer{};
  std::string device_id{};
  /// Whether the identity service serves token renewals; apart from the store's `server_reachable`.
  bool sign_in_reachable = true;

  bool operator==(const AccountStatus&) const = default;
};

constexpr auto describe(json::Tag<AccountStatus>) {
  using json::field;
  return json::record<AccountStatus>(
      "AccountStatus", field<&AccountStatus::signed_in>("signedIn"), field<&AccountStatus::person>("person"),
      field<&AccountStatus::online>("online"), field<&AccountStatus::offline_mode>("offlineMode"),
      field<&AccountStatus::server_reachable>("serverReachable"),
      field<&AccountStatus::token_store>("tokenStore"), field<&AccountStatus::issuer>("issuer"),
      field<&AccountStatus::device_id>("deviceId"),
      field<&AccountStatus::sign_in_reachable>("signInReachable"));
}

namespace account {

/// The status from memory alone: no file is read, nothing is sent, reachability is not touched. Waits
/// only while a sign-in, refresh or sign-out holds the session.
AccountStatus status(OfflineAccount& account);
/// `status` as compact JSON text.
std::string status_json(OfflineAccount& account);

}  // namespace account
}  // namespace tarvel::offline
