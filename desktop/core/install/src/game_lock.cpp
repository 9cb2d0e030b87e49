#include "tarvel/install/game_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tarvel::install {
namespace {

namespace fs = std::filesystem;
using errors::CoreError;

constexpr std::string_view kBusy = "game folder is in use by another launcher: ";

CoreError last_io_error() {
  return CoreError::io(std::error_code(errno, std::system_category()));
}

}  // namespace

GameLock::GameLock(GameLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

// The file goes while the lock is still held, so whoever opened it meanwhile finds on locking that the
// name no longer leads to it and starts again.
GameLock::~GameLock() {
  if (fd_ < 0) return;
  ::unlink(path_.c_str());
  ::close(fd_);
}

fs::path game_lock_path(const fs::path& game_dir) {
  // Built by appending: g++ 12 at -O3 warns (wrongly) about the overlap in `"." + std::string&&`.
  std::string name = ".";
  name += game_dir.filename().string();
  name += ".tarvel-lock";
  return game_dir.parent_path() / name;
}

Result<std::optional<GameLock>> try_lock_game_folder(const fs::path& game_dir, bool create_library) {
  const auto path = game_lock_path(game_dir);
  if (create_library) {
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    if (error) return std::unexpected(CoreError::io(error));
  }
  for (;;) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == ENOENT && !create_library) return std::optional<GameLock>(GameLock{});
      return std::unexpected(last_io_error());
    }
    int locked = 0;
    while ((locked = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (locked != 0) {
      const bool busy = errno == EWOULDBLOCK;
      auto error = last_io_error();
      ::close(fd);
      if (busy) return std::nullopt;
      return std::unexpected(std::move(error));
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      return std::optional<GameLock>(GameLock(fd, path));
    }
    // The holder before us deleted this file as it let go; lock the one that stands there now.
    ::close(fd);
  }
}

Result<GameLock> lock_game_folder(const fs::path& game_dir, bool create_library) {
  auto lock = try_lock_game_folder(game_dir, create_library);
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (!*lock) return std::unexpected(CoreError::library(std::string(kBusy) + game_dir.string()));
  return std::move(**lock);
}

}  // namespace tarvel::install
