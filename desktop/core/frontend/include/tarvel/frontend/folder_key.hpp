#pragma once
// How the page names a folder back to the launcher. The page holds only Unicode text, so a path whose
// bytes are not UTF-8 reaches it with U+FFFD in their place and could never be named again from that
// text: such a path travels as a key that keeps every byte. Pure; any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarvel::frontend {

/// The path's text when it is UTF-8 (so every such folder is named as before), else "bytes:" followed by
/// the path with each byte outside UTF-8, and each "%", written "%XX" (never an absolute path, so it
/// can't be mistaken for one).
std::string folder_key(const std::filesystem::path& path);

/// The path a folder text from the page names: a key's bytes, or the text itself when it is no key.
/// None for a key that is broken (a "%" not followed by two hex digits).
std::optional<std::filesystem::path> folder_from_key(std::string_view text);

}  // namespace tarvel::frontend
