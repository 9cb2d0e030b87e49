#pragma once
// What an uninstall left in a game folder on purpose (the player's saves, anything the build did not
// put there), recorded in ".tarvel/kept.json" so that installing into that folder again is not refused
// for it. Any thread; callers hold the game folder's lock.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tarvel/contracts/build_manifest.hpp"
#include "tarvel/install/installed_state.hpp"
#include "tarvel/json/record.hpp"

namespace tarvel::install {

/// The record: every entry the uninstall left, as its report lists them ("/" separators, an empty folder
/// as "x/"), however many there are (the report itself lists only the first `kMaxLeftovers`).
struct KeptFiles {
  std::vector<std::string> kept;
  bool operator==(const KeptFiles&) const = default;
};

constexpr auto describe(json::Tag<KeptFiles>) {
  using json::field;
  return json::record<KeptFiles>("KeptFiles", field<&KeptFiles::kept>("kept"));
}

/// ".tarvel/kept.json" of `game_dir`.
std::filesystem::path kept_files_path(const std::filesystem::path& game_dir);

/// What stands in the game folder outside ".tarvel", in listing order, links never entered, at most
/// `limit` entries: files and links by their relative path, folders with nothing at all in them as
/// "x/". A folder that cannot be listed adds nothing.
std::vector<std::string> list_leftovers(const std::filesystem::path& game_dir, std::size_t limit);

/// Writes the record through the atomic writer (never through a link at ".tarvel") and flushes ".tarvel".
/// Errors: io.
Result<void> write_kept_files(const std::filesystem::path& game_dir, const std::vector<std::string>& kept);

/// The record's entries; none when there is no record or it does not read.
std::optional<std::set<std::string>> read_kept_files(const std::filesystem::path& game_dir);

/// What stands in the game folder outside ".tarvel" (as `list_leftovers` lists it) when every entry is
/// one of `record`; none when anything else stands there.
std::optional<std::set<std::string>> kept_present(const std::filesystem::path& game_dir,
                                                  const std::set<std::string>& record);

/// The first kept entry that stands where the build puts a file or a folder of its own and would be
/// replaced or moved aside by the swap; none when they all stay out of its way.
std::optional<std::string> kept_in_the_way(const std::set<std::string>& kept,
                                           const contracts::BuildManifest& manifest);

}  // namespace tarvel::install
