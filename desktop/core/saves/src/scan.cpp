#include "tarvel/saves/scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

#include "dir_closer.hpp"
#include "tarvel/contracts/sha256.hpp"
#include "tarvel/contracts/utf8.hpp"
#include "tarvel/errors/io_error.hpp"
#include "tarvel/saves/glob.hpp"
#include "tarvel/saves/restore.hpp"

namespace tarvel::saves {
namespace {

errors::CommandError io_errno(int error) {
  return errors::io_error(std::error_code(error, std::system_category()));
}

std::uint64_t modified_ms(const struct stat& info) {
  if (info.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(info.st_mtim.tv_nsec) / 1'000'000;
}

/// The SHA-256 of the file's content, read 8 KiB at a time, or the system's error number.
std::expected<contracts::Sha256Hasher::Digest, int> hash_file(const std::filesystem::path& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(errno);
  contracts::Sha256Hasher hasher;
  std::array<std::uint8_t, 8192> block{};
  for (;;) {
    const ssize_t got = read(fd, block.data(), block.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      close(fd);
      return std::unexpected(error);
    }
    if (got == 0) break;
    hasher.update(std::span<const std::uint8_t>(block.data(), static_cast<std::size_t>(got)));
  }
  close(fd);
  return hasher.finish();
}

bool is_real_folder(const std::filesystem::path& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

void append_hex(std::span<const std::uint8_t> bytes, std::string& text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (const std::uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0x0F];
  }
}

std::string sha256_hex(std::string_view bytes) {
  contracts::Sha256Hasher hasher;
  hasher.update(bytes);
  const auto digest = hasher.finish();
  std::string text;
  append_hex(digest, text);
  return text;
}

std::expected<void, errors::CommandError> walk_save_folder(const std::filesystem::path& folder,
                                                           const std::string& relative,
                                                           std::span<const std::string> include,
                                                           std::span<const std::string> exclude, int depth,
                                                           std::vector<LocalSaveFile>& files) {
  if (depth > kMaxSaveDepth) return {};
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  // A folder that went since it was listed holds nothing now.
  if (fd < 0 && errno == ENOENT) return {};
  if (fd < 0) return std::unexpected(io_errno(errno));
  std::unique_ptr<DIR, DirCloser> dir(fdopendir(fd));
  if (!dir) {
    const int error = errno;
    close(fd);
    return std::unexpected(io_errno(error));
  }
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(io_errno(errno));
      return {};
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // A restore's own files come and go while it runs and are never saves.
    if (!contracts::is_valid_utf8(name) || is_restore_file_name(name)) continue;
    const std::string path = relative.empty() ? std::string(name) : relative + "/" + std::string(name);
    struct stat info {};
    if (fstatat(dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // went since the listing: a save being replaced or rewritten
      return std::unexpected(io_errno(errno));
    }
    if (S_ISDIR(info.st_mode)) {
      auto walked = walk_save_folder(folder / std::string(name), path, include, exclude, depth + 1, files);
      if (!walked) return walked;
    } else if (S_ISREG(info.st_mode)) {
      if (glob::selected(include, exclude, path)) {
        files.push_back({path, static_cast<std::uint64_t>(info.st_size), modified_ms(info)});
      }
    }
    // Links are never followed, whatever they point to; pipes, sockets and devices hold no saves and
    // reading one could block the scan.
  }
}

std::expected<LocalSaveScan, errors::CommandError> scan_save_folder(const std::filesystem::path& root,
                                                                    std::span<const std::string> include,
                                                                    std::span<const std::string> exclude) {
  LocalSaveScan scan{root, {}, {}};
  struct stat info {};
  bool walk = false;
  if (lstat(root.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) {
      walk = true;
    } else if (S_ISLNK(info.st_mode)) {
      std::error_code error;
      std::filesystem::path resolved = std::filesystem::canonical(root, error);
      if (!error && is_real_folder(resolved)) {
        scan.root = std::move(resolved);
        walk = true;
      }
    }
  }
  if (walk) {
    auto walked = walk_save_folder(scan.root, "", include, exclude, 0, scan.files);
    if (!walked) return std::unexpected(std::move(walked.error()));
  }
  std::sort(scan.files.begin(), scan.files.end(),
            [](const LocalSaveFile& a, const LocalSaveFile& b) { return a.path < b.path; });

  // The contents first: a file that went since it was listed is left out of the list and the fingerprint.
  std::vector<contracts::Sha256Hasher::Digest> contents;
  contents.reserve(scan.files.size());
  std::vector<LocalSaveFile> kept;
  kept.reserve(scan.files.size());
  for (LocalSaveFile& file : scan.files) {
    auto content = hash_file(scan.root / file.path);
    if (!content) {
      if (content.error() == ENOENT) continue;
      return std::unexpected(io_errno(content.error()));
    }
    contents.push_back(*content);
    kept.push_back(std::move(file));
  }
  scan.files = std::move(kept);
  scan.fingerprint = save_fingerprint(scan.files, contents);
  return scan;
}

std::string save_fingerprint(std::span<const LocalSaveFile> files,
                             std::span<const std::array<std::uint8_t, 32>> contents) {
  contracts::Sha256Hasher fingerprint;
  for (std::size_t f = 0; f < files.size(); ++f) {
    const LocalSaveFile& file = files[f];
    fingerprint.update(file.path);
    const std::uint8_t zero = 0;
    fingerprint.update(std::span<const std::uint8_t>(&zero, 1));
    std::array<std::uint8_t, 8> size{};
    for (std::size_t i = 0; i < size.size(); ++i) size[i] = static_cast<std::uint8_t>(file.size >> (8 * i));
    fingerprint.update(size);
    fingerprint.update(contents[f]);
  }
  std::string text;
  append_hex(fingerprint.finish(), text);
  return text;
}

}  // namespace tarvel::saves
