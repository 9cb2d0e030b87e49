#pragma once
// The keys the launcher verifies build and update manifests with. A test build (made with the
// automation option) also trusts the keys listed in the file its environment names, so it can be tried
// against a local store; the shipped build ignores that variable.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tarvel/contracts/trusted_keys.hpp"

namespace tarvel::trust {

/// The variable a test build reads: the path of a JSON list of keys (`contracts::read_trusted_keys_json`).
inline constexpr std::string_view kTestKeysVariable = "TARVEL_TEST_TRUSTED_KEYS";

/// Looks up one environment variable; none when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

/// True only in a test build.
bool test_keys_honoured();

/// The built-in keys of `purpose`; in a test build also the keys of that purpose the variable's file
/// lists, where their kid is not a built-in one. A missing, unreadable or broken file adds nothing.
/// Reads the file on every call; any thread.
contracts::TrustedKeyMap launcher_keys(contracts::Purpose purpose, const EnvLookup& env);

/// The same with the process environment.
contracts::TrustedKeyMap launcher_keys(contracts::Purpose purpose);

}  // namespace tarvel::trust
