#pragma once
// Signed builds made at test time: files cut into fixed-size chunks, the build manifest's payload, its
// envelope signed by a test key, and every chunk's bytes by digest, as a storage server would hold them.

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarvel/contracts/envelope.hpp"
#include "tarvel/testing/ed25519.hpp"

namespace tarvel::testing {

struct BuildFile {
  std::string path;
  std::string content;
  bool executable = false;
};

struct BuildRecipe {
  std::string game_slug = "demo";
  std::string game_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  std::string build_id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  std::string version = "1.0.0";
  std::string platform = "linux-x64";
  std::vector<BuildFile> files;         ///< any order; the manifest lists them sorted
  std::vector<std::string> empty_dirs;  ///< any order
  std::string exe;                      ///< the launch executable; the first executable file when empty
  std::uint64_t chunk_size = 1048576;   ///< every chunk but a file's last has this size
};

struct MadeBuild {
  nlohmann::json manifest;  ///< the payload object
  contracts::Envelope envelope;
  std::map<std::string, std::string> chunks;  ///< digest -> bytes
  std::uint64_t total_size = 0;
};

/// The sound manifest of `recipe` (files and folders sorted, totals filled). Aborts on an impossible recipe.
nlohmann::json make_manifest(const BuildRecipe& recipe);

/// `make_manifest`, signed for build-manifest under `kid`, with the chunk bytes.
MadeBuild make_build(const BuildRecipe& recipe, const Ed25519KeyPair& key, std::string_view kid);

/// The envelope of an arbitrary payload object (for manifests a test has changed on purpose).
contracts::Envelope sign_manifest(const nlohmann::json& manifest, const Ed25519KeyPair& key,
                                  std::string_view kid);

/// What a game folder holding exactly `files`, with nothing of the launcher's left but the installed
/// state, lists: every file, every folder on the way, ".tarvel" and ".tarvel/installed.json".
std::set<std::string> settled_game_entries(const std::vector<BuildFile>& files);

/// Every entry under `root` (links not followed), relative with "/" separators.
std::set<std::string> entries_below(const std::filesystem::path& root);

}  // namespace tarvel::testing
