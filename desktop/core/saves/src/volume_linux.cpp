// A file system's own volume id, from the mount table and the system's links by volume id.
#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "tarvel/saves/save_folder.hpp"

namespace tarvel::saves {
namespace {

// Mounts whose source names the share itself, the same at each mount.
constexpr std::array<std::string_view, 5> kNetworkTypes = {"nfs", "nfs4", "cifs", "smb3", "fuse.sshfs"};

// File systems that are a whole volume each. Not those that carve one volume into several (btrfs and
// its subvolumes): their file-system id tells those apart, and the volume's would not.
constexpr std::array<std::string_view, 14> kWholeVolumeTypes = {
    "vfat", "msdos",   "exfat", "fuseblk", "ntfs", "ntfs3", "hfsplus",
    "udf",  "iso9660", "ext2",  "ext3",    "ext4", "xfs",   "f2fs"};

/// A mount table field with its octal escapes ("\040" for a space) undone.
std::string unescaped(std::string_view field) {
  std::string text;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() &&
        field.substr(i + 1, 3).find_first_not_of("01234567") == std::string_view::npos) {
      text +=
          static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
      i += 3;
    } else {
      text += field[i];
    }
  }
  return text;
}

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  while (!line.empty()) {
    const std::size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const std::size_t end = line.find(' ');
    fields.push_back(line.substr(0, end));
    if (end == std::string_view::npos) break;
    line.remove_prefix(end);
  }
  return fields;
}

}  // namespace

std::optional<std::string> volume_id(std::uint64_t device, std::string_view mountinfo,
                                     const std::filesystem::path& by_uuid) {
  const std::string numbers = std::to_string(major(device)) + ":" + std::to_string(minor(device));
  while (!mountinfo.empty()) {
    const std::size_t cut = mountinfo.find('\n');
    const std::string_view line = mountinfo.substr(0, cut);
    mountinfo.remove_prefix(cut == std::string_view::npos ? mountinfo.size() : cut + 1);
    const std::vector<std::string_view> fields = fields_of(line);
    if (fields.size() < 3 || fields[2] != numbers) continue;
    const auto dash = std::ranges::find(fields, std::string_view("-"));
    if (std::distance(dash, fields.end()) < 3) return std::nullopt;
    const std::string_view type = *(dash + 1);
    const std::string source = unescaped(*(dash + 2));
    if (std::ranges::find(kNetworkTypes, type) != kNetworkTypes.end())
      return std::string(type) + " " + source;
    // A drive: the id its file system carries, which the system links to whichever device it shows up as.
    if (std::ranges::find(kWholeVolumeTypes, type) == kWholeVolumeTypes.end()) return std::nullopt;
    if (!source.starts_with('/')) return std::nullopt;
    std::error_code error;
    const std::filesystem::path drive = std::filesystem::canonical(source, error);
    if (error) return std::nullopt;
    std::filesystem::directory_iterator link(by_uuid, error);
    for (; !error && link != std::filesystem::directory_iterator(); link.increment(error)) {
      std::error_code unresolved;
      const std::filesystem::path target = std::filesystem::canonical(link->path(), unresolved);
      if (!unresolved && target == drive) return "uuid:" + link->path().filename().string();
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> volume_of(std::uint64_t device) {
  std::ifstream table("/proc/self/mountinfo");
  if (!table) return std::nullopt;
  std::ostringstream text;
  text << table.rdbuf();
  return volume_id(device, text.str(), "/dev/disk/by-uuid");
}

}  // namespace tarvel::saves
