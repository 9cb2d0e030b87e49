#pragma once
// The live settings of the running launcher together with their file, behind one process-wide lock.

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
/// take `snapshot()`. Any thread; the guard must not be held across waits for other tasks, and a thread
/// holding it must not call `lock()` or `snapshot()` again (the lock is not recursive).
class SettingsStore {
 public:
  /// Sole access to the live settings and the file while it lives.
  class Guard {
   public:
    /// The live settings as last loaded or saved.
    const Settings& live() const { return store_->live_; }
    /// The path of "settings.json".
    const std::filesystem::path& file() const { return store_->file_; }
    /// Saves `next` to the file; only when that succeeds does it become the live copy.
    std::expected<void, SettingsError> save(const Settings& next);

   private:
    friend class SettingsStore;
    explicit Guard(SettingsStore& store) : store_(&store), lock_(store.mutex_) {}

    SettingsStore* store_;
    std::unique_lock<std::mutex> lock_;
  };

  /// A store over the file `file` whose live copy starts as `initial` (nothing is read or written).
  SettingsStore(std::filesystem::path file, Settings initial);

  /// A shared store over `settings_path(data_folder)` starting with `load_settings` of that file.
  static std::shared_ptr<SettingsStore> open(const std::filesystem::path& data_folder);

  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  /// Waits for any other holder, then gives sole access.
  Guard lock() { return Guard(*this); }
  /// A copy of the live settings.
  Settings snapshot() const;
  const std::filesystem::path& file() const { return file_; }

 private:
  const std::filesystem::path file_;
  mutable std::mutex mutex_;
  Settings live_;  // guarded by mutex_
};

}  // namespace tarvel::settings
