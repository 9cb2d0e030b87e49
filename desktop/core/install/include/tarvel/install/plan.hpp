#pragma once
// What an install, update or repair has to change: files kept, written and removed, and which chunks
// the computer already holds inside installed files. Pure functions over manifests plus look-ups in the
// game folder; only the repair scan reads file contents. Any thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tarvel/contracts/build_manifest.hpp"
#include "tarvel/download/progress.hpp"
#include "tarvel/download/queue_file.hpp"
#include "tarvel/install/installed_state.hpp"
#include "tarvel/install/journal.hpp"

namespace tarvel::install::apply {

/// A chunk to download; `sha256` views a manifest's text, which must outlive it (a plan holds one per
/// chunk of a build).
struct ChunkNeed {
  std::string_view sha256;
  std::uint64_t size = 0;
  bool operator==(const ChunkNeed&) const = default;
};

/// A chunk an installed file holds: `size` bytes at `offset` of the file at `path`.
struct ReusableChunk {
  std::string sha256;
  std::string path;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  bool operator==(const ReusableChunk&) const = default;
};

/// Where to read a chunk from instead of downloading it.
struct ReusedChunk {
  std::string path;
  std::uint64_t offset = 0;
  bool operator==(const ReusedChunk&) const = default;
};

/// A file of the new manifest to stage and swap in; `index` is its place in the manifest's file list and
/// names its staged copy. `file` points into the manifest, which must outlive it.
struct FileToWrite {
  std::size_t index = 0;
  const contracts::ManifestFile* file = nullptr;
};

struct InstallPlan {
  std::vector<std::string> kept;      ///< paths with the same content and mode, manifest order
  std::vector<ReusableChunk> reused;  ///< one per distinct chunk, order of first need
  std::vector<ChunkNeed> download;    ///< one per distinct chunk, order of first need
  std::vector<std::string> removes;   ///< old paths the new build lacks, by byte value
};

using ChunkMap = std::unordered_map<std::string, ReusedChunk>;
using PathSet = std::unordered_set<std::string>;
using SizeMap = std::unordered_map<std::string, std::uint64_t>;

/// Compares the installed manifest (null when nothing is installed) with the new build's files. The
/// first place of a chunk in the installed manifest is the one reused.
InstallPlan plan_install(const contracts::BuildManifest* installed,
                         std::span<const contracts::ManifestFile> files);

/// Path to size of every installed file; empty without an installed state.
SizeMap installed_sizes(const VerifiedInstall* installed);

/// The kept paths that still stand in the game folder as regular files (not links) of the installed
/// size. Contents are not read; every failure drops the path.
PathSet confirm_kept(std::span<const std::string> kept, const std::filesystem::path& game_dir,
                     const SizeMap& sizes);

/// The new files whose path is not kept, with their manifest index.
std::vector<FileToWrite> files_to_write(std::span<const contracts::ManifestFile> files, const PathSet& keep);

/// sha256 to where the installed copy of the chunk lies.
ChunkMap reuse_map(std::span<const ReusableChunk> reused);

/// One journal op per file: staged as "staging/files/<sha256>-<index>", `had_old` when something other
/// than a folder stands at the path (not followed; a path that fails the walk counts as nothing).
std::vector<swap::SwapOp> swap_ops(const std::filesystem::path& game_dir, std::span<const FileToWrite> files);

/// As `swap_ops` for files of `manifest_files` (each `index` a place in it), taking each path and
/// releasing each file's texts as its op is made; `manifest_files` is left empty, and `files` points
/// nowhere once this returns. A big build's ops and file records never stand whole side by side.
std::vector<swap::SwapOp> swap_ops_releasing(const std::filesystem::path& game_dir,
                                             std::span<const FileToWrite> files,
                                             std::vector<contracts::ManifestFile>& manifest_files);

/// The removes that still exist in the game folder, order kept.
std::vector<std::string> existing_removes(const std::filesystem::path& game_dir,
                                          std::span<const std::string> removes);

/// The folders of the installed build (those above its files and its empty folders) that `next` has no
/// place for, deepest first; none without an installed build.
std::vector<std::string> stale_dirs(const contracts::BuildManifest* installed,
                                    const contracts::BuildManifest& next);

/// What stands in a repair's way: `files`, entries (not links, not folders) where a folder of the build
/// belongs, above a damaged file or at an empty folder of the build, each once in byte order; `dirs`,
/// folders where a damaged file belongs, deepest first.
struct InTheWay {
  std::vector<std::string> files;
  std::vector<std::string> dirs;
};
InTheWay in_the_way(const std::filesystem::path& game_dir, std::span<const FileToWrite> repair,
                    std::span<const std::string> empty_dirs);

struct RepairScan {
  std::vector<FileToWrite> repair;  ///< damaged files, manifest order
  ChunkMap intact;                  ///< every chunk found intact, at its first intact place
};

/// Reads every installed file chunk by chunk and checks each chunk's SHA-256. A missing file, one of the
/// wrong type or size, one whose owner-execute bit disagrees with `executable`, or one with a bad chunk
/// is damaged; a bad chunk does not stop the reading, so the file's intact chunks still serve its
/// rebuild. Adds every file's size to the tracker's bytes done. Paused or cancelled between chunks.
Result<RepairScan> repair_scan(const std::filesystem::path& game_dir,
                               const contracts::BuildManifest& installed, const download::JobControl& control,
                               download::ProgressTracker& tracker);

/// The chunks of the damaged files that no intact file holds, each once, in order.
std::vector<ChunkNeed> repair_downloads(std::span<const FileToWrite> repair, const ChunkMap& intact);

/// The paths of the damaged files.
std::vector<std::string> repaired_paths(std::span<const FileToWrite> repair);

}  // namespace tarvel::install::apply
