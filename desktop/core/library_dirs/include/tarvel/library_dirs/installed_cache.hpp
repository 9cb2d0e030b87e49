#pragma once
// What the installed-games lists know of each verified game, kept between listings and runs in
// "installed-games.json" of the downloads folder, so a game's signed state (megabytes for a big build) is
// parsed and verified once per version of its "installed.json", not at every listing. An entry stands
// while the state file is the same file (device, inode, size, modification and change times) and the
// key that verified it is still trusted with the same bytes. The lists, a launch and a new job's look at
// the installed build answer from it under those rules; a job run reads and verifies the whole state.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tarvel/contracts/trusted_keys.hpp"
#include "tarvel/errors/core_error.hpp"
#include "tarvel/frontend/download_records.hpp"

namespace tarvel::library_dirs {

/// The file system's identity of one "installed.json" (`stat`, links followed as the reader does).
struct StateFileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const StateFileIdentity&) const = default;
};

/// What a launch reads of a verified game besides its listing (which holds the executable).
struct CachedLaunch {
  std::string game_id;
  std::vector<std::string> args;
  std::string working_dir;
  bool operator==(const CachedLaunch&) const = default;
};

/// One verified game: the game as listed, the identity of the state it was read from, the key id and
/// key (lower-case hex) that verified its envelope, and what its launch reads (none in an entry of a
/// launcher that did not keep it: such an entry answers the lists only).
struct CachedGame {
  frontend::InstalledGame game;
  StateFileIdentity identity;
  std::string kid;
  std::string key;
  std::optional<CachedLaunch> launch;
  bool operator==(const CachedGame&) const = default;
};

/// "installed-games.json".
struct InstalledCacheFile {
  std::uint32_t schema = 1;
  std::vector<CachedGame> games;
  bool operator==(const InstalledCacheFile&) const = default;
};

/// "installed-games.json" of the downloads folder.
std::filesystem::path installed_cache_file(const std::filesystem::path& downloads);

/// The identity of `game_dir`'s "installed.json"; none when it can't be examined.
std::optional<StateFileIdentity> state_file_identity(const std::filesystem::path& game_dir);

/// The installed games of one library folder, as `installed_games_in` finds them, each state verified
/// only when the cache file holds no entry standing for it; the file is rewritten (atomic writer) when
/// an entry was added or dropped. One listing at a time in a process; a file that can't be read counts
/// as empty and one that can't be written only costs the next listing a verification.
std::vector<frontend::InstalledGame> cached_games_in(const std::filesystem::path& cache_file,
                                                     const std::filesystem::path& library,
                                                     const contracts::TrustedKeyMap& keys);

/// Puts `game` in the cache file as the entry of its folder, under the identity its "installed.json"
/// has now, verified with `kid` of `keys`: what a job that has just written and verified that state
/// knows, so the next listing reads nothing of it. Nothing is put when the state can't be examined or
/// `keys` no longer hold `kid` (the folder's old entry still goes). Under the listings' turn.
void remember_installed(const std::filesystem::path& cache_file, const frontend::InstalledGame& game,
                        const std::string& kid, const contracts::TrustedKeyMap& keys,
                        std::optional<CachedLaunch> launch = std::nullopt);

/// A verified game and what its launch reads.
struct VerifiedEntry {
  frontend::InstalledGame game;
  CachedLaunch launch;
};

/// The game installed in `game_dir` as a launch or a new job needs it: from its entry in the cache file
/// while that entry stands by the lists' rules (the same state file, named for its folder, the key that
/// verified it still trusted with the same bytes) and holds the launch's part; else its state read and
/// verified whole, and the entry put in for the next time when the state stayed the same file across the
/// read. The state's own error when it can't be read or does not verify. Under the listings' turn.
std::expected<VerifiedEntry, errors::CoreError> verified_entry(const std::filesystem::path& cache_file,
                                                               const std::filesystem::path& game_dir,
                                                               const contracts::TrustedKeyMap& keys);

}  // namespace tarvel::library_dirs
