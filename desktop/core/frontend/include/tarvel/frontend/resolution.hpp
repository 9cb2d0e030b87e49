#pragma once
// How the player settles a save conflict: the one value the page sends in the shell's vocabulary.

#include <cstdint>

#include "tarvel/json/enumeration.hpp"

namespace tarvel::frontend {

enum class Resolution : std::uint8_t { KeepLocal, KeepCloud, KeepBoth };

/// Read from "keep_local" or {"keep_local":null} (underscores, unlike every other enumeration of the
/// page); any other text fails with the unknown-variant error listing the three.
constexpr auto describe(json::Tag<Resolution>) {
  return json::enumeration<Resolution>({"keep_local", "keep_cloud", "keep_both"});
}

}  // namespace tarvel::frontend
