/*
 * Keeps the live settings and their file in step: a guard holds `writer_` for its whole life, and
 * `live_mu_` is taken inside that only to swap.
 */
#include "tarvel/settings/settings_store.hpp"

#include "tarvel/settings/settings_file.hpp"

namespace tarvel::settings {

SettingsStore::SettingsStore(std::filesystem::path file, Settings initial)
    : file_(std::move(file)), live_(std::move(initial)) {}

std::shared_ptr<SettingsStore> SettingsStore::open(const std::filesystem::path& data_folder) {
  auto file = settings_path(data_folder);
  auto initial = load_settings(file);
  return std::make_shared<SettingsStore>(std::move(file), std::move(initial));
}

Settings SettingsStore::snapshot() const {
  const std::lock_guard lock(live_mu_);
  return live_;
}

std::expected<void, SettingsError> SettingsStore::Guard::save(const Settings& next) {
  // Returns before `live_` is touched, so after a failed save the readers keep the old settings.
  if (auto saved = save_settings(next, store_->file_); !saved) return saved;
  Settings copy = next;  // copied before the readers' lock, so they wait for a swap only
  const std::lock_guard lock(store_->live_mu_);
  // The old settings end up in `copy`, which is destroyed after the later-declared lock is
  // released.
  std::swap(store_->live_, copy);
  return {};
}

}  // namespace tarvel::settings
