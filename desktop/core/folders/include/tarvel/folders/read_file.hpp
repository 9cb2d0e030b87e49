#pragma once
// Reading a whole file the launcher keeps.

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace tarvel::folders {

/// The whole content of the file at `path`, read through a close-on-exec descriptor. Fails with the
/// system's error (not found, a folder in its place, no access, ...).
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

}  // namespace tarvel::folders
