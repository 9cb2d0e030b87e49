#pragma once
// The state's indented text made a piece at a time, for "installed.json" and the journal's new state.

#include "piece_text.hpp"
#include "tarvel/install/installed_state.hpp"

namespace tarvel::install {

/// Appends `state` at the writer's position exactly as `installed_state_text` spells it. Fails (io) only
/// when the state's payload copy is not what was put there; the text must not be kept then.
Result<void> write_state_text(PieceText& text, const InstalledState& state);

}  // namespace tarvel::install
