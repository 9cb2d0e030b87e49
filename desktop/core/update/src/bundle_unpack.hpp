#pragma once
// Unpacking an app bundle archive into a staging folder, confined to it.

#include <expected>
#include <filesystem>
#include <string>

namespace tarvel::update::detail {

/// Unpacks the gzip-compressed tar read from `fd` (from its current offset) into `staging`: permission
/// bits in full and modification times applied, owners and extended attributes not; an entry that is
/// absolute, holds "..", passes through a symbolic link, or is a hard link to such a target fails it.
/// The error is the unpacking library's text. `fd` stays open.
std::expected<void, std::string> unpack_tar_gz(int fd, const std::filesystem::path& staging);

}  // namespace tarvel::update::detail
