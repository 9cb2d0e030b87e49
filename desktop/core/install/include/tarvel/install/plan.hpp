#pragma once
// What an install, update or repair has to change: files written and the chunks they need, and where a
// chunk can be read instead of downloaded.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "tarvel/contracts/build_manifest.hpp"

namespace tarvel::install::apply {

/// A chunk to download.
struct ChunkNeed {
  std::string sha256;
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

using ChunkMap = std::unordered_map<std::string, ReusedChunk>;
using PathSet = std::unordered_set<std::string>;
using SizeMap = std::unordered_map<std::string, std::uint64_t>;

}  // namespace tarvel::install::apply
