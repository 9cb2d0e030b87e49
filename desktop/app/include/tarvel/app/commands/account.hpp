#pragma once
// The "account" plugin: sign-in, the account status and the cached store answers.

#include <expected>
#include <string>
#include <string_view>

#include "tarvel/host/plugin.hpp"

namespace tarvel::app::commands::account {

/// Places an empty `AccountCell` (one placed earlier stays). Runs while the application is built.
std::expected<void, std::string> manage_account_cell(const host::AppHandle& app);

/// Hands the sign-in page's address to the managed link opener (the user's browser). Refuses anything
/// but an https address with "only https links can be opened", opening nothing; else the opener's
/// failure text ("no link opener" when none is placed).
std::expected<void, std::string> open_sign_in_page(const host::AppHandle& app, std::string_view url);

/// The plugin: name "account", set-up `manage_account_cell`, and its commands ("ping" answers
/// {"area":"account","version":"0.1.0"}). Fails only for a reserved name.
host::Result<host::Plugin> init();

}  // namespace tarvel::app::commands::account
