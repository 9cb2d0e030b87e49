#include "tarvel/install/game_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "tarvel/folders/locks.hpp"
#include "tarvel/install/safe_path.hpp"

namespace tarvel::install {
namespace {

namespace fs = std::filesystem;
using errors::CoreError;

constexpr std::string_view kBusy = "game folder is in use by another launcher: ";

CoreError lock_failed(const fs::path& game_dir, int error) {
  return CoreError::io("couldn't lock the game folder " + game_dir.string() + ": " +
                       std::error_code(error, std::system_category()).message());
}

// Said once per process: every game folder of such a library would say it again.
void note_unlocked(const fs::path& game_dir, int error) {
  static std::atomic<bool> said = false;
  if (said.exchange(true)) return;
  const std::string line = "tarvel: game folders can't be locked on this file system, going on without (" +
                           game_dir.string() + ": " + std::strerror(error) + ")\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

GameLock::GameLock(GameLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      made_(std::exchange(other.made_, false)),
      path_(std::move(other.path_)) {}

// A game folder this lock made and nothing filled goes while the lock is still held, so whoever opened
// it meanwhile finds on locking that the name no longer leads to it and starts again.
GameLock::~GameLock() {
  if (fd_ < 0) return;
  if (made_) ::rmdir(path_.c_str());
  ::close(fd_);
}

Result<std::optional<GameLock>> try_lock_game_folder(const fs::path& game_dir, bool create_folder) {
  for (;;) {
    bool made = false;
    if (create_folder) {
      std::error_code error;
      fs::create_directories(game_dir.parent_path(), error);
      if (error) return std::unexpected(CoreError::io(error));
      if (::mkdir(game_dir.c_str(), 0755) == 0) {
        made = true;
      } else if (errno != EEXIST) {
        return std::unexpected(lock_failed(game_dir, errno));
      }
    }
    // Read access to the folder itself is all it takes: no file is written anywhere.
    const int fd = ::open(game_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      if (error == ENOENT && !create_folder) return std::optional<GameLock>(GameLock{});
      if (error == ELOOP || error == ENOTDIR) {
        if (auto real = safe_path::check_real_dir(game_dir); !real) return std::unexpected(real.error());
      }
      return std::unexpected(lock_failed(game_dir, error));
    }
    int locked = 0;
    while ((locked = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (locked != 0) {
      const int error = errno;
      ::close(fd);
      if (error == EWOULDBLOCK) return std::nullopt;
      if (folders::locks_unsupported(error)) {
        note_unlocked(game_dir, error);
        return std::optional<GameLock>(GameLock{});
      }
      return std::unexpected(lock_failed(game_dir, error));
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) == 0 && ::lstat(game_dir.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      return std::optional<GameLock>(GameLock(fd, made, game_dir));
    }
    // The holder before us removed the folder as it let go; lock the one that stands there now.
    ::close(fd);
  }
}

Result<GameLock> lock_game_folder(const fs::path& game_dir, bool create_folder) {
  auto lock = try_lock_game_folder(game_dir, create_folder);
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (!*lock)
    return std::unexpected(CoreError::library(
        std::string(kBusy) + game_dir.string(),
        "Another copy of the launcher is working on this game's folder. Close it, then try again."));
  return std::move(**lock);
}

}  // namespace tarvel::install
