#pragma once
// The "account" plugin: sign-in, the account status and the cached store answers.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "tarvel/api/request_error.hpp"
#include "tarvel/host/plugin.hpp"
#include "tarvel/offline/account.hpp"

namespace tarvel::app::commands::account {

/// Seams for the account service's set-up, placed only by tests; without it `account_service` runs
/// `OfflineAccount::open`.
struct AccountSeams {
  offline::OpenSeams seams;
};

/// Places an empty `AccountCell` (one placed earlier stays). Runs while the application is built.
std::expected<void, std::string> manage_account_cell(const host::AppHandle& app);

/// The shared account service, built on first use from the application state's data folder and event
/// sink (concurrent callers wait for the one build; a failed build leaves the cell empty, so the next
/// call reads "settings.json" again). Its failure is {code, message, network}; "not-ready" before the
/// cell and the application state are placed. Blocks its thread: call it on the task pool.
std::expected<std::shared_ptr<offline::OfflineAccount>, api::ErrorParts> account_service(
    const host::AppHandle& app);

/// Hands the sign-in page's address to the managed link opener (the user's browser). Refuses anything
/// but an https address with "only https links can be opened", opening nothing; else the opener's
/// failure text ("no link opener" when none is placed).
std::expected<void, std::string> open_sign_in_page(const host::AppHandle& app, std::string_view url);

/// The plugin: name "account", set-up `manage_account_cell`, "ping" (answered at once with
/// {"area":"account","version":"0.1.0"}, the cell untouched) and the task commands: "status".
host::Result<host::Plugin> init();

}  // namespace tarvel::app::commands::account
