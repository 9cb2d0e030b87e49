#pragma once
// Reading a whole file the launcher keeps.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace tarvel::folders {

/// The longest file `read_file` takes unless its caller names another limit: far above any list or
/// record the launcher keeps in its data folder.
inline constexpr std::uint64_t kMaxDataFileBytes = 256ULL << 20;

/// The whole content of the plain file at `path` (a link to one is followed), read through a close-on-exec
/// descriptor. Fails with the system's error (not found, a folder in its place, no access, ...), with
/// `IoFailure::NotAFile` for anything else that stands there (a FIFO, a socket, a device: opened without
/// waiting and never read), and with `IoFailure::TooLarge` past `max_bytes`.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path,
                                                      std::uint64_t max_bytes = kMaxDataFileBytes);

}  // namespace tarvel::folders
