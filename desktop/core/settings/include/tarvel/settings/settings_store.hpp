#pragma once
// The live settings of the running launcher together with their file: one writer at a time, and readers
// that never wait for a writer's disk.

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>

#include "tarvel/settings/settings.hpp"
#include "tarvel/settings/settings_error.hpp"

namespace tarvel::settings {

/// Every writer of "settings.json" (the settings plugin, offline mode, launch options, the bandwidth limit,
/// the update settings) changes it through `lock()` and holds the guard from reading through saving, so
/// no writer loses another's change and the live copy always matches the last successful save. Readers
/// take `snapshot()`, which waits for no writer: a writer replaces the live copy only once its file is
/// on the disk, so a slow disk slows the writers, never the readers. Any thread; the guard must not be
/// held across waits for other tasks, and a thread holding it must not call `lock()` again (the lock is
/// not recursive).
class SettingsStore {
 public:
  /// Sole access to the file while it lives.
  class Guard {
   public:
    /// The live settings as last loaded or saved (no other writer can change them while the guard lives).
    const Settings& live() const { return store_->live_; }
    /// The path of "settings.json".
    const std::filesystem::path& file() const { return store_->file_; }
    /// Saves `next` to the file; only when that succeeds does it become the live copy.
    std::expected<void, SettingsError> save(const Settings& next);

   private:
    friend class SettingsStore;
    explicit Guard(SettingsStore& store) : store_(&store), lock_(store.writer_) {}

    SettingsStore* store_;
    std::unique_lock<std::mutex> lock_;
  };

  /// A store over the file `file` whose live copy starts as `initial` (nothing is read or written).
  SettingsStore(std::filesystem::path file, Settings initial);

  /// A shared store over `settings_path(data_folder)` starting with `load_settings` of that file.
  static std::shared_ptr<SettingsStore> open(const std::filesystem::path& data_folder);

  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  /// Waits for any other writer, then gives sole access.
  Guard lock() { return Guard(*this); }
  /// A copy of the live settings; waits only for another copy or a replacement in memory.
  Settings snapshot() const;
  const std::filesystem::path& file() const { return file_; }

 private:
  const std::filesystem::path file_;
  // Held by a writer from reading the live copy through its save, disk included.
  std::mutex writer_;
  // Held only while `live_` is copied or replaced.
  mutable std::mutex live_mu_;
  Settings live_;  // read under either lock, replaced under both
};

}  // namespace tarvel::settings
