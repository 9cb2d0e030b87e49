#pragma once
// One game folder is worked on by one launcher process at a time: every job holds this lock for its whole
// run and every recovery while it settles the folder, so a second process (another data folder, or one
// that runs without the one-instance guard) never recovers or swaps a folder under a running job.
// Any thread; the lock is an flock(2) on the game folder itself, opened read-only: it needs no write
// access to the library folder, and a killed process leaves nothing behind that could stand in the way.
// Where the file system has no locks the jobs go on without one (said once on the standard error).

#include <filesystem>
#include <optional>
#include <string>

#include "tarvel/install/installed_state.hpp"

namespace tarvel::install {

/// Holds the lock of one game folder until destroyed, then releases it (first removing the folder when
/// this lock made it and it is still empty). An empty lock holds nothing: there is no game folder to
/// guard, or its file system can't lock.
class GameLock {
 public:
  GameLock() = default;
  GameLock(GameLock&& other) noexcept;
  GameLock& operator=(GameLock&&) = delete;
  GameLock(const GameLock&) = delete;
  GameLock& operator=(const GameLock&) = delete;
  ~GameLock();

  bool held() const { return fd_ >= 0; }

 private:
  GameLock(int fd, bool made, std::filesystem::path path) : fd_(fd), made_(made), path_(std::move(path)) {}
  friend Result<std::optional<GameLock>> try_lock_game_folder(const std::filesystem::path& game_dir,
                                                              bool create_folder);

  int fd_ = -1;
  bool made_ = false;
  std::filesystem::path path_;
};

/// Takes the lock without waiting. Another process holding it fails with the library error "game folder
/// is in use by another launcher: <folder>". A missing game folder is created (with its library folder)
/// when `create_folder` is set and otherwise gives an empty lock; a game folder that is a link or not a
/// folder is unsafe-path; a file system without locks gives an empty lock; any other failure is io
/// ("couldn't lock the game folder <folder>: <system text>").
Result<GameLock> lock_game_folder(const std::filesystem::path& game_dir, bool create_folder);

/// As `lock_game_folder`, but another process holding the lock is no error: nothing, for callers that
/// pass over a busy folder.
Result<std::optional<GameLock>> try_lock_game_folder(const std::filesystem::path& game_dir,
                                                     bool create_folder);

}  // namespace tarvel::install
