#pragma once
// The ready-made failures of the account service's fetches. They are `api::ErrorParts` values: code,
// user message and the network mark that lets a cached copy stand in.

#include <string>

#include "tarvel/api/request_error.hpp"

namespace tarvel::offline {

/// "offline-not-cached": nothing (readable) is cached for an answer that could not be fetched. Network.
api::ErrorParts offline_not_cached_error();
/// "network": the server was found unreachable less than 30 s ago. Network.
api::ErrorParts server_unreachable_error();
/// "offline-mode": offline mode is on. Network.
api::ErrorParts offline_mode_error();
/// Any other failure, not of the network class.
api::ErrorParts account_error(std::string code, std::string message);

}  // namespace tarvel::offline
