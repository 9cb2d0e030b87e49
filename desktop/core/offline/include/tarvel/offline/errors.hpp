#pragma once
// The ready-made failures of the account service's fetches. They are `api::ErrorParts` values: code,
// user message and the network mark that lets a cached copy stand in.

#include <cstdint>
#include <string>

#include "tarvel/api/request_error.hpp"

namespace tarvel::offline {

/// "offline-not-cached": nothing (readable) is cached for an answer that could not be fetched. Network.
api::ErrorParts offline_not_cached_error();
/// "network": the server was found unreachable less than 30 s ago. Network.
api::ErrorParts server_unreachable_error();
/// "store-busy": the store answered that it is busy and nothing is cached to show meanwhile; says when it
/// is asked again (`busy_retry_secs`). Network, so callers treat it as a failure to reach it, but the store
/// is not marked unreachable for it.
api::ErrorParts store_busy_error(std::uint64_t retry_secs);
/// "offline-mode": offline mode is on. Network.
api::ErrorParts offline_mode_error();
/// Any other failure, not of the network class.
api::ErrorParts account_error(std::string code, std::string message);

}  // namespace tarvel::offline
