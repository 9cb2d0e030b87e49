#include "tarvel/folders/atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "tarvel/contracts/utf8.hpp"
#include "tarvel/folders/write_all.hpp"

namespace tarvel::folders {
namespace {

std::atomic<std::uint64_t> g_temporary_counter{0};

std::filesystem::path folder_of(const std::filesystem::path& target) {
  auto parent = target.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

bool is_folder(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Folders above the one asked for are followed when they are links (a linked home is the user's own
// setup); with `asked` the folder itself must be a real folder, so a link planted in its place leads nowhere.
std::expected<void, std::error_code> make_folders(const std::filesystem::path& folder, bool asked) {
  if (folder.empty()) return {};
  if (asked) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) == 0) {
      if (S_ISDIR(info.st_mode)) return {};
      return std::unexpected(
          std::error_code(S_ISLNK(info.st_mode) ? ELOOP : ENOTDIR, std::system_category()));
    }
  } else if (is_folder(folder)) {
    return {};
  }
  const auto parent = folder.parent_path();
  if (!parent.empty() && parent != folder) {
    if (auto made = make_folders(parent, false); !made) return made;
  }
  if (::mkdir(folder.c_str(), 0700) == 0) return {};
  const auto error = last_error();
  // Another writer may have made it meanwhile; anything else in its place is not a folder.
  if (error.value() == EEXIST) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) == 0 && (S_ISDIR(info.st_mode) || (!asked && is_folder(folder))))
      return {};
    return std::unexpected(std::error_code(ENOTDIR, std::system_category()));
  }
  return std::unexpected(error);
}

// Closes `fd` and removes the temporary file; errors of the clean-up are of no use to the caller.
void discard(int fd, const std::filesystem::path& temporary) {
  if (fd >= 0) ::close(fd);
  ::unlink(temporary.c_str());
}

// Removes the ended writers' temporaries in the open folder `fd` (which it closes), and with `deep` those
// of every folder below it. Entries are reached through the folder's descriptor, so a folder swapped for
// a link meanwhile is never followed.
void sweep_temporaries(int fd, bool deep) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  std::vector<std::string> below;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat info {};
      if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_DIR) {
      if (deep) below.emplace_back(name);
      continue;
    }
    if (type != DT_REG) continue;
    const auto writer = atomic_temporary_writer(name);
    // ESRCH only: a process of another user answers EPERM and may still be writing.
    if (writer && ::kill(static_cast<pid_t>(*writer), 0) != 0 && errno == ESRCH) {
      ::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
  }
  for (const auto& name : below) {
    const int child = ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child >= 0) sweep_temporaries(child, true);
  }
  ::closedir(dir);
}

void sweep_temporaries(const std::filesystem::path& folder, bool deep, FolderLink link) {
  const int follow = link == FolderLink::Follow ? 0 : O_NOFOLLOW;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | follow | O_CLOEXEC);
  if (fd >= 0) sweep_temporaries(fd, deep);
}

}  // namespace

std::expected<void, std::error_code> create_private_folders(const std::filesystem::path& folder,
                                                            FolderLink link) {
  return make_folders(folder, link == FolderLink::Refuse);
}

std::expected<std::filesystem::path, std::error_code> set_aside(const std::filesystem::path& path,
                                                                std::int64_t now_ms) {
  const std::string base = path.string() + ".bad-" + std::to_string(now_ms);
  for (int n = 0;; ++n) {
    const std::string target = n == 0 ? base : base + "-" + std::to_string(n);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
    if (errno == EEXIST) continue;
    if (errno == ENOENT) return std::filesystem::path();
    return std::unexpected(last_error());
  }
}

std::filesystem::path atomic_temporary_path(const std::filesystem::path& target, long pid,
                                            std::uint64_t counter) {
  const auto final_component = target.filename();
  std::string name = contracts::utf8_lossy(final_component.native());
  if (name.empty() || name == "." || name == "..") name = "file";
  return folder_of(target) / ("." + name + ".tmp-" + std::to_string(pid) + "-" + std::to_string(counter));
}

std::optional<long> atomic_temporary_writer(std::string_view file_name) {
  const auto marker = file_name.rfind(".tmp-");
  if (!file_name.starts_with('.') || marker == std::string_view::npos || marker == 0) return std::nullopt;
  const auto numbers = file_name.substr(marker + 5);
  const auto dash = numbers.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == numbers.size()) return std::nullopt;
  long pid = 0;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    const char c = numbers[i];
    if (i == dash) continue;
    if (c < '0' || c > '9') return std::nullopt;
    if (i < dash) {
      if (pid > 99'999'999) return std::nullopt;
      pid = pid * 10 + (c - '0');
    }
  }
  return pid;
}

std::optional<std::string_view> atomic_temporary_target(std::string_view file_name) {
  if (!atomic_temporary_writer(file_name)) return std::nullopt;
  return file_name.substr(1, file_name.rfind(".tmp-") - 1);
}

void remove_ended_temporaries(const std::filesystem::path& folder, FolderLink link) {
  sweep_temporaries(folder, false, link);
}

void remove_ended_temporaries_below(const std::filesystem::path& root) {
  sweep_temporaries(root, true, FolderLink::Refuse);
}

std::uint64_t peek_atomic_counter() {
  return g_temporary_counter.load();
}

std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& target,
                                                       std::string_view bytes, FolderLink link) {
  return write_file_atomic_by(
      target, [&](const PutBytes& put) { return put(bytes); }, link);
}

std::expected<void, std::error_code> write_file_atomic_by(
    const std::filesystem::path& target,
    const std::function<std::expected<void, std::error_code>(const PutBytes&)>& produce, FolderLink link) {
  return write_file_atomic_to(
      target,
      [&](int fd) {
        const PutBytes put = [fd](std::string_view bytes) { return write_all(fd, bytes); };
        return produce(put);
      },
      link);
}

std::expected<void, std::error_code> write_file_atomic_to(
    const std::filesystem::path& target,
    const std::function<std::expected<void, std::error_code>(int fd)>& produce, FolderLink link) {
  if (auto made = create_private_folders(folder_of(target), link); !made) return made;

  const std::uint64_t counter = g_temporary_counter.fetch_add(1);
  const auto temporary = atomic_temporary_path(target, static_cast<long>(::getpid()), counter);

  // The name is predictable, so whatever stands there was left by an ended writer of the same pid or
  // planted: it is removed, never followed, and the file is made new. Close-on-exec so a game started
  // meanwhile never inherits the descriptor; 0600 because the same writer stores the sign-in session.
  ::unlink(temporary.c_str());
  const int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const auto error = last_error();
    discard(-1, temporary);
    return std::unexpected(error);
  }
  if (auto written = produce(fd); !written) {
    discard(fd, temporary);
    return written;
  }
  if (::fsync(fd) != 0) {
    const auto error = last_error();
    discard(fd, temporary);
    return std::unexpected(error);
  }
  if (::close(fd) != 0) {
    const auto error = last_error();
    discard(-1, temporary);
    return std::unexpected(error);
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const auto error = last_error();
    discard(-1, temporary);
    return std::unexpected(error);
  }
  return {};
}

std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& target,
                                                       std::span<const std::uint8_t> bytes, FolderLink link) {
  return write_file_atomic(target,
                           std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), link);
}

}  // namespace tarvel::folders
