/*
 * Wraps POSIX calls for renaming, deleting, creating and listing entries, turning errno into
 * returned error codes. Deleting a tree tries a plain unlink first and opens the entry as a folder
 * only when that is refused; the walk then works relative to open descriptors. The functions keep
 * no state between calls, but each must read errno before another call can overwrite it.
 */
#include "posix_fs.hpp"
#include "tarvel/folders/unique_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace tarvel::install::posix {
namespace {

using Fd = folders::UniqueFd;

// Empties the folder open as `dir_fd` (owned here), depth first. Sub-folders are opened with O_NOFOLLOW
// relative to their parent, so a link swapped in for a folder is unlinked rather than entered.
std::expected<void, std::error_code> empty_dir(int dir_fd) {
  // On success the stream owns the descriptor and closedir closes it; on failure it is still ours
  // to close.
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    const auto error = last_error();
    ::close(dir_fd);
    return std::unexpected(error);
  }
  // Names are gathered before anything is deleted, since changing a folder while readdir walks it
  // can make the listing unreliable.
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
  // them apart.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  if (errno != 0) {
    const auto error = last_error();
    ::closedir(dir);
    return std::unexpected(error);
  }
  const int fd = ::dirfd(dir);
  std::expected<void, std::error_code> result;
  for (const auto& name : names) {
    // Unlinking first deals with files and links without asking what they are. An entry already
    // gone counts as deleted.
    if (::unlinkat(fd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
    // Unlinking a folder gives EISDIR on Linux and EPERM by POSIX. EPERM can also mean a refused
    // file, which then fails at the O_DIRECTORY open below.
    if (errno != EISDIR && errno != EPERM) {
      result = std::unexpected(last_error());
      break;
    }
    const int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) {
      result = std::unexpected(last_error());
      break;
    }
    // The child descriptor is handed over here and closed by the call, whether it succeeds or not.
    if (auto emptied = empty_dir(child); !emptied) {
      result = emptied;
      break;
    }
    if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      result = std::unexpected(last_error());
      break;
    }
  }
  ::closedir(dir);
  return result;
}

}  // namespace

// A failed lookup gives true, so a caller does not take an entry it could not examine for a free
// place.
bool something_at(const fs::path& path) {
  const auto kind = entry_kind(path);
  return !kind || *kind != EntryKind::None;
}

std::expected<void, std::error_code> rename_over(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> remove_tree(const fs::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM) return std::unexpected(last_error());
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  if (auto emptied = empty_dir(fd); !emptied) return emptied;
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> remove_empty_dir(const fs::path& path) {
  if (::rmdir(path.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

// False does not mean untouched: with "a" empty and "b" holding a file, "a" is removed and "b" and
// the folder itself stay.
bool remove_empty_folders(const fs::path& path) {
  const auto kind = entry_kind(path);
  if (!kind || *kind != EntryKind::Dir) return false;
  const auto names = list_names(path);
  if (!names) return false;
  bool empty = true;
  // The recursive call stands before `empty` so that it runs for each name, even after an earlier
  // one failed.
  for (const auto& name : *names) empty = remove_empty_folders(path / name) && empty;
  return empty && remove_empty_dir(path).has_value();
}

// Tries the folder itself first and climbs only when a parent is missing. For "x/y/z" with only
// "x" there, the first mkdir fails, the call for "x/y" makes that, and the retry makes "x/y/z".
std::expected<void, std::error_code> make_dirs(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0755) == 0) return {};
  if (errno == EEXIST) {
    struct stat st {};
    // lstat makes a link to a folder count as not a folder.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  }
  // The climb ends at the root or at a path with no parent left, where it would otherwise recurse
  // without end.
  if (errno != ENOENT || !dir.has_relative_path() || dir.parent_path() == dir) {
    return std::unexpected(last_error());
  }
  if (auto parent = make_dirs(dir.parent_path()); !parent) return parent;
  // EEXIST here means another process made the folder since the first try.
  if (::mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) return {};
  return std::unexpected(last_error());
}

std::expected<std::vector<std::string>, std::error_code> list_names(const fs::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(last_error());
  DIR* stream = ::fdopendir(fd.get());
  if (stream == nullptr) return std::unexpected(last_error());
  // The stream owns the descriptor from here on, so the wrapper lets go of it; otherwise it would
  // be closed twice.
  fd.release();
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  // Saved at once, because closedir may change errno.
  const int read_errno = errno;
  ::closedir(stream);
  if (read_errno != 0) return std::unexpected(std::error_code(read_errno, std::system_category()));
  return names;
}

}  // namespace tarvel::install::posix
