#pragma once
// A build manifest read from its text in one pass, straight into the record: no JSON value of the whole
// document is ever built. Takes only documents the guarded parse, the shape check and the reader would
// all take, with the same result; anything else is left to them, so every refusal keeps its own words.

#include <optional>
#include <string_view>

#include "tarvel/contracts/build_manifest.hpp"

namespace tarvel::contracts::detail {

/// The manifest when `text` is JSON the guarded parse takes (repeated members refused), an object of
/// exactly the manifest's shape, and every value reads; none otherwise. The build rules are not checked.
std::optional<BuildManifest> stream_build_manifest(std::string_view text);

}  // namespace tarvel::contracts::detail
