#pragma once
// Builds on disk for the swap and plan tests: a tree of files with their bytes and modes, its manifest,
// and a game folder prepared for a swap from one tree to another as the install job would leave it.

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "tarvel/contracts/build_manifest.hpp"
#include "tarvel/install/installed_state.hpp"
#include "tarvel/install/journal.hpp"
#include "tarvel/testing/build_maker.hpp"

namespace tarvel::install::test {

namespace fs = std::filesystem;

struct Entry {
  std::string bytes;
  bool executable = false;
  bool operator==(const Entry&) const = default;
};

inline void PrintTo(const Entry& entry, std::ostream* out) {
  *out << '"' << entry.bytes << '"' << (entry.executable ? " 0755" : " 0644");
}

/// Relative path ("/" separators) to file.
using Tree = std::map<std::string, Entry>;

/// Writes every file under `root` with mode 0755 or 0644, creating folders.
void write_tree(const fs::path& root, const Tree& tree);

/// Every file under `root` outside ".tarvel", with its bytes and owner-execute bit; a link is recorded
/// as "link to <target>" and not followed. A mode other than 0755/0644 or a special file fails the test.
Tree read_tree(const fs::path& root);

/// Every folder under `root` outside ".tarvel" (relative, "/" separators), links not followed.
std::set<std::string> read_folders(const fs::path& root);

/// Every folder on the way to the tree's files.
std::set<std::string> folders_of(const Tree& tree);

/// A manifest file for `entry`, cut into chunks of `chunk_size` bytes (the last one shorter).
contracts::ManifestFile manifest_file(const std::string& path, const Entry& entry, std::uint64_t chunk_size);

/// The manifest of a tree (files in path order, one chunk per `chunk_size` bytes).
contracts::BuildManifest manifest_of(const Tree& tree, std::uint64_t chunk_size = 4);

/// A state carrying `swap_id` (not verifiable; the swap reads only its swap id).
InstalledState state_with(const std::string& swap_id);

/// The files and empty folders of `recipe` in `game_dir`, with an "installed.json" of swap "1-2-0" carrying
/// `made`'s signed manifest: the game as its install left it.
void install_build(const fs::path& game_dir, const testing::BuildRecipe& recipe,
                   const testing::MadeBuild& made);

/// A game folder on `old_tree`, with "installed.json" of swap "old-swap", the files of `new_tree` that
/// differ staged as the install job stages them, and the journal the job would hand to the swap.
struct PreparedSwap {
  contracts::BuildManifest old_manifest;
  contracts::BuildManifest new_manifest;
  swap::Journal journal;
};
/// `old_dirs` and `new_dirs` are the builds' empty folders; the old ones are made in the game folder.
PreparedSwap prepare_swap(const fs::path& game_dir, const Tree& old_tree, const Tree& new_tree,
                          const std::vector<std::string>& old_dirs = {},
                          const std::vector<std::string>& new_dirs = {});

/// The files of the staging folder ("staging/files/<name>" to entry).
Tree staged_files(const fs::path& game_dir);

}  // namespace tarvel::install::test
