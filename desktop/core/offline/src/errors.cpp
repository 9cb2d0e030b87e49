/*
 * Builds the errors the offline side reports, pairing a fixed code with a sentence for the user;
 * account_error instead takes both from its caller.
 */
#include "tarvel/offline/errors.hpp"

#include <utility>

namespace tarvel::offline {

api::ErrorParts offline_not_cached_error() {
  return {"offline-not-cached", "You're offline, and this page hasn't been saved on this computer yet.",
          true};
}

api::ErrorParts store_busy_error(std::uint64_t retry_secs) {
  api::ErrorParts parts{"store-busy",
                        "Tarvel's store is busy right now. Trying again in " + std::to_string(retry_secs) +
                            (retry_secs == 1 ? " second." : " seconds."),
                        true};
  // The wait also goes along as a number, so that no reader has to parse the sentence; 1 gives "1
  // second.", 0 gives "0 seconds."
  parts.busy_retry_secs = retry_secs;
  return parts;
}

api::ErrorParts server_unreachable_error() {
  return {"network", "Couldn't reach the Tarvel Launcher server. Check your connection.", true};
}

api::ErrorParts offline_mode_error() {
  return {"offline-mode", "Offline mode is on. Turn it off to do this.", true};
}

api::ErrorParts account_error(std::string code, std::string message) {
  return {std::move(code), std::move(message), false};
}

}  // namespace tarvel::offline
