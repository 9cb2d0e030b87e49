#include "tarvel/offline/images.hpp"

namespace tarvel::offline::images {

void inline_cached_images(nlohmann::json& /*value*/, const ImageCache& /*cache*/) {}

}  // namespace tarvel::offline::images
