#pragma once
// One game folder is worked on by one launcher process at a time: every job holds this lock for its whole
// run and every recovery while it settles the folder, so a second process (another data folder, or one
// that runs without the one-instance guard) never recovers or swaps a folder under a running job.
// Any thread; the lock is an flock(2) on "<library>/.<slug>.tarvel-lock", which exists only while held.

#include <filesystem>
#include <optional>
#include <string>

#include "tarvel/install/installed_state.hpp"

namespace tarvel::install {

/// Holds the lock of one game folder until destroyed, then deletes the lock file and releases it. An
/// empty lock holds nothing (no library folder, so no game folder to guard).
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
  GameLock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  friend Result<std::optional<GameLock>> try_lock_game_folder(const std::filesystem::path& game_dir,
                                                              bool create_library);

  int fd_ = -1;
  std::filesystem::path path_;
};

/// "<library>/.<slug>.tarvel-lock" for the game folder "<library>/<slug>".
std::filesystem::path game_lock_path(const std::filesystem::path& game_dir);

/// Takes the lock without waiting. Another process holding it fails with the library error "game folder
/// is in use by another launcher: <folder>"; a missing library folder is created when `create_library`
/// is set and otherwise gives an empty lock; any other failure is io.
Result<GameLock> lock_game_folder(const std::filesystem::path& game_dir, bool create_library);

/// As `lock_game_folder`, but another process holding the lock is no error: nothing, for callers that
/// pass over a busy folder.
Result<std::optional<GameLock>> try_lock_game_folder(const std::filesystem::path& game_dir,
                                                     bool create_library);

}  // namespace tarvel::install
