#include "tarvel/library_dirs/installed_cache.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "tarvel/contracts/encoding.hpp"
#include "tarvel/folders/atomic_file.hpp"
#include "tarvel/folders/read_file.hpp"
#include "tarvel/install/installed_game.hpp"
#include "tarvel/install/installed_state.hpp"
#include "tarvel/install/safe_path.hpp"
#include "tarvel/json/codec.hpp"
#include "tarvel/json/record.hpp"
#include "tarvel/library_dirs/library_dirs.hpp"

namespace tarvel::library_dirs {

constexpr auto describe(json::Tag<StateFileIdentity>) {
  using json::field;
  using R = StateFileIdentity;
  return json::record<R>("StateFileIdentity", field<&R::device>("device"), field<&R::inode>("inode"),
                         field<&R::size>("size"), field<&R::modified_ns>("modifiedNs"),
                         field<&R::changed_ns>("changedNs"));
}

constexpr auto describe(json::Tag<CachedLaunch>) {
  using json::field;
  using R = CachedLaunch;
  return json::record<R>("CachedLaunch", field<&R::game_id>("gameId"), field<&R::args>("args"),
                         field<&R::working_dir>("workingDir"));
}

constexpr auto describe(json::Tag<CachedGame>) {
  using json::field;
  using R = CachedGame;
  return json::record<R>("CachedGame", field<&R::game>("game"), field<&R::identity>("identity"),
                         field<&R::kid>("kid"), field<&R::key>("key"), field<&R::launch>("launch"));
}

constexpr auto describe(json::Tag<InstalledCacheFile>) {
  using json::field;
  using R = InstalledCacheFile;
  return json::record<R>("InstalledCacheFile", field<&R::schema>("schema"), field<&R::games>("games"));
}

namespace {

namespace fs = std::filesystem;

// Listings of one process take turns: two at once would each verify a game the other is verifying
// (twice the memory of the biggest state), and the later write would drop the other's entries.
std::mutex listing_mu;

std::int64_t nanoseconds(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

std::string key_text(const contracts::TrustedKeyMap& keys, std::string_view kid) {
  const auto found = keys.find(kid);
  if (found == keys.end()) return {};
  return contracts::encoding::hex(found->second.bytes);
}

InstalledCacheFile read_cache(const fs::path& file) {
  const auto bytes = folders::read_file(file);
  if (!bytes) return {};
  auto cache = json::from_json_text<InstalledCacheFile>(*bytes);
  if (!cache || cache->schema != 1) return {};
  return std::move(*cache);
}

// The entry stands for the state file as it is now, under keys that still hold the key it was verified
// with.
bool stands(const CachedGame& cached, const StateFileIdentity& identity, const std::string& name,
            const contracts::TrustedKeyMap& keys) {
  return cached.identity == identity && cached.game.game_slug == name && !cached.key.empty() &&
         key_text(keys, cached.kid) == cached.key;
}

CachedLaunch launch_of(const install::VerifiedGame& verified) {
  return CachedLaunch{verified.game_id, verified.launch.args, verified.launch.working_dir};
}

// `entry` replaces the folder's entry and the file is written again.
void put_entry(const fs::path& cache_file, InstalledCacheFile& cache, std::optional<CachedGame> entry,
               const fs::path& dir) {
  std::erase_if(cache.games, [&](const CachedGame& cached) { return cached.game.dir == dir; });
  if (entry) cache.games.push_back(std::move(*entry));
  (void)folders::write_file_atomic(cache_file, json::to_indented_text(cache));
}

}  // namespace

fs::path installed_cache_file(const fs::path& downloads) {
  return downloads / "installed-games.json";
}

std::optional<StateFileIdentity> state_file_identity(const fs::path& game_dir) {
  struct stat info {};
  if (::stat(install::installed_state_path(game_dir).c_str(), &info) != 0) return std::nullopt;
  return StateFileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                           static_cast<std::uint64_t>(info.st_size), nanoseconds(info.st_mtim),
                           nanoseconds(info.st_ctim)};
}

std::vector<frontend::InstalledGame> cached_games_in(const fs::path& cache_file, const fs::path& library,
                                                     const contracts::TrustedKeyMap& keys) {
  const std::lock_guard lock(listing_mu);
  auto cache = read_cache(cache_file);
  std::map<fs::path, std::size_t> by_dir;
  for (std::size_t i = 0; i < cache.games.size(); ++i) by_dir.emplace(cache.games[i].game.dir, i);
  std::vector<bool> used(cache.games.size(), false);

  std::vector<frontend::InstalledGame> games;
  std::vector<CachedGame> next;
  bool changed = false;
  for (const auto& entry : game_folders(library)) {
    const std::string name = entry.filename().native();
    if (!install::is_game_folder_name(name)) continue;
    const auto identity = state_file_identity(entry);
    if (!identity) continue;
    if (const auto found = by_dir.find(entry); found != by_dir.end()) {
      auto& cached = cache.games[found->second];
      if (stands(cached, *identity, name, keys)) {
        used[found->second] = true;
        cached.game.library = library;
        games.push_back(cached.game);
        next.push_back(std::move(cached));
        continue;
      }
    }
    changed = true;
    auto verified = install::verify_installed_game(library, entry, keys);
    if (!verified) continue;
    games.push_back(verified->game);
    // Kept only when the state stayed the same file across the read: a state replaced meanwhile would
    // otherwise stand under the new file's identity with the old file's content.
    if (state_file_identity(entry) != identity) continue;
    auto key = key_text(keys, verified->kid);
    auto launch = launch_of(*verified);
    next.push_back(CachedGame{std::move(verified->game), *identity, std::move(verified->kid), std::move(key),
                              std::move(launch)});
  }
  // Other libraries' entries stay; this library's are what this listing found, so a game gone from it
  // (or no longer verifying) goes from the file too.
  for (std::size_t i = 0; i < cache.games.size(); ++i) {
    if (used[i]) continue;
    if (same_path(cache.games[i].game.dir.parent_path(), library)) {
      changed = true;
      continue;
    }
    next.push_back(std::move(cache.games[i]));
  }
  if (changed) {
    const InstalledCacheFile file{1, std::move(next)};
    (void)folders::write_file_atomic(cache_file, json::to_indented_text(file));
  }
  std::sort(games.begin(), games.end(),
            [](const auto& a, const auto& b) { return a.game_slug < b.game_slug; });
  return games;
}

void remember_installed(const fs::path& cache_file, const frontend::InstalledGame& game,
                        const std::string& kid, const contracts::TrustedKeyMap& keys,
                        std::optional<CachedLaunch> launch) {
  const std::lock_guard lock(listing_mu);
  auto cache = read_cache(cache_file);
  const auto identity = state_file_identity(game.dir);
  auto key = key_text(keys, kid);
  std::optional<CachedGame> entry;
  if (identity && !key.empty()) entry = CachedGame{game, *identity, kid, std::move(key), std::move(launch)};
  put_entry(cache_file, cache, std::move(entry), game.dir);
}

std::expected<VerifiedEntry, errors::CoreError> verified_entry(const fs::path& cache_file,
                                                               const fs::path& game_dir,
                                                               const contracts::TrustedKeyMap& keys) {
  // The folder itself is checked as the full read checks it; the entry stands for its state only.
  if (auto real = safe_path::check_real_dir(game_dir); !real) return std::unexpected(real.error());
  const std::lock_guard lock(listing_mu);
  auto cache = read_cache(cache_file);
  const std::string name = game_dir.filename().native();
  const auto identity = state_file_identity(game_dir);
  if (identity) {
    for (auto& cached : cache.games) {
      if (cached.game.dir == game_dir && cached.launch && stands(cached, *identity, name, keys)) {
        cached.game.library = game_dir.parent_path();
        return VerifiedEntry{std::move(cached.game), std::move(*cached.launch)};
      }
    }
  }
  auto read = install::read_installed_state(game_dir, keys);
  if (!read) return std::unexpected(std::move(read.error()));
  auto verified = install::listed_game(game_dir.parent_path(), game_dir, read->state, read->manifest);
  VerifiedEntry answer{verified.game, launch_of(verified)};
  auto key = key_text(keys, verified.kid);
  // Kept as the lists keep an entry: a state named for its folder, the same file across the read.
  if (identity && state_file_identity(game_dir) == identity && verified.game.game_slug == name &&
      !key.empty())
    put_entry(cache_file, cache,
              CachedGame{answer.game, *identity, verified.kid, std::move(key), answer.launch}, game_dir);
  return answer;
}

}  // namespace tarvel::library_dirs
