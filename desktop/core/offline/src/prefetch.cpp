#include "tarvel/offline/account.hpp"

namespace tarvel::offline::account {

void prefetch_images(OfflineAccount& /*account*/, const nlohmann::json& /*value*/) {}

}  // namespace tarvel::offline::account
