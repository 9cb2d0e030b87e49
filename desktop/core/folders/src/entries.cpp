/*
 * Tells what stands at a path without following a link there, and flushes a folder to disk.
 * Neither function throws for a failed system call: the error code is handed back.
 */
#include "tarvel/folders/entries.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tarvel/folders/unique_fd.hpp"
#include "tarvel/folders/write_all.hpp"

namespace tarvel::folders {

std::expected<EntryKind, std::error_code> entry_kind(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Only a missing name counts as None; a file standing where a parent folder should be
    // (ENOTDIR) stays an error.
    if (errno == ENOENT) return EntryKind::None;
    return std::unexpected(last_error());
  }
  if (S_ISLNK(st.st_mode)) return EntryKind::Link;
  if (S_ISDIR(st.st_mode)) return EntryKind::Dir;
  if (S_ISREG(st.st_mode)) return EntryKind::File;
  return EntryKind::Other;
}

// Flushing a file doesn't by itself make its name durable: a new or renamed entry belongs to the
// folder, which needs its own fsync.
std::expected<void, std::error_code> sync_dir(const std::filesystem::path& dir) {
  const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(last_error());
  if (::fsync(fd.get()) != 0) return std::unexpected(last_error());
  return {};
}

}  // namespace tarvel::folders
