#pragma once
// Whether the engine's drawing can reach a GPU on this machine.

#include <filesystem>

namespace tarvel::host::detail {

/// True when `dri` (the kernel's folder of graphics devices) holds a render node: a GPU that drawing
/// can be handed to. Without one, the engine's GL is emulated on the CPU.
bool has_render_node(const std::filesystem::path& dri = "/dev/dri");

}  // namespace tarvel::host::detail
