/*
 * Turns a build recipe into a manifest, a signed envelope around it and the chunks it refers to,
 * and lists the paths expected or found in a game folder. make_build drives the first part:
 * make_manifest describes the files, sign_manifest signs that description, and the files are then
 * cut again to collect the chunk bytes. Both cuts must use the same chunk size, or the manifest
 * would name digests that the build does not hold.
 */
#include "tarvel/testing/build_maker.hpp"

#include <algorithm>
#include <set>

#include "tarvel/contracts/encoding.hpp"
#include "tarvel/contracts/sha256.hpp"

namespace tarvel::testing {
namespace {

std::string digest(std::string_view bytes) {
  contracts::Sha256Hasher hasher;
  hasher.update(bytes);
  return hasher.finish_hex();
}

}  // namespace

// Works on sorted copies, so the order in which the recipe lists files does not affect the
// manifest. recipe.chunk_size must be above zero, since the chunk loop advances by it.
nlohmann::json make_manifest(const BuildRecipe& recipe) {
  std::vector<BuildFile> files = recipe.files;
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  std::vector<std::string> dirs = recipe.empty_dirs;
  std::sort(dirs.begin(), dirs.end());
  nlohmann::json list = nlohmann::json::array();
  std::set<std::string> distinct;
  std::uint64_t total = 0;
  std::string exe = recipe.exe;
  for (const auto& f : files) {
    nlohmann::json chunks = nlohmann::json::array();
    // Cuts at fixed steps, the last piece being what is left: 10 bytes with chunk_size 4 give
    // offsets 0, 4 and 8 with sizes 4, 4 and 2. An empty file gets an empty chunk list.
    for (std::uint64_t offset = 0; offset < f.content.size(); offset += recipe.chunk_size) {
      const auto piece = std::string_view(f.content).substr(offset, recipe.chunk_size);
      const auto sha = digest(piece);
      // The set counts equal pieces once, within a file and across files, so chunkCount can be
      // lower than the number of listed chunks. totalSize still counts the repeated bytes.
      distinct.insert(sha);
      chunks.push_back({{"sha256", sha}, {"offset", offset}, {"size", piece.size()}});
    }
    total += f.content.size();
    // Without an explicit exe the first executable in path order wins, not the first in the
    // recipe: with "b" and "a" both executable, "a" is chosen.
    if (exe.empty() && f.executable) exe = f.path;
    list.push_back({{"path", f.path},
                    {"size", f.content.size()},
                    {"sha256", digest(f.content)},
                    {"executable", f.executable},
                    {"chunks", std::move(chunks)}});
  }
  return {
      {"format", "tarvel-launcher-build/1"},
      {"gameId", recipe.game_id},
      {"gameSlug", recipe.game_slug},
      {"buildId", recipe.build_id},
      {"version", recipe.version},
      {"platform", recipe.platform},
      {"createdAt", "2026-03-01T12:00:00.000Z"},
      {"launch", {{"exe", exe}, {"args", nlohmann::json::array()}, {"workingDir", ""}}},
      {"chunking", {{"algo", "fastcdc"}, {"min", 262144}, {"avg", 1048576}, {"max", 4194304}}},
      {"files", std::move(list)},
      {"emptyDirs", dirs},
      {"totalSize", total},
      {"chunkCount", distinct.size()},
  };
}

// The signature covers exactly the bytes dump returns, and the same bytes become the payload, so
// they must not be serialised a second time in another form.
contracts::Envelope sign_manifest(const nlohmann::json& manifest, const Ed25519KeyPair& key,
                                  std::string_view kid) {
  return sign_envelope(key, kid, "build-manifest", manifest.dump());
}

MadeBuild make_build(const BuildRecipe& recipe, const Ed25519KeyPair& key, std::string_view kid) {
  MadeBuild build;
  build.manifest = make_manifest(recipe);
  build.envelope = sign_manifest(build.manifest, key, kid);
  for (const auto& f : recipe.files) {
    for (std::uint64_t offset = 0; offset < f.content.size(); offset += recipe.chunk_size) {
      std::string piece = f.content.substr(offset, recipe.chunk_size);
      // std::move is only a cast here, so digest still sees the full piece before emplace takes
      // it. A repeated piece has the same digest and adds nothing.
      build.chunks.emplace(digest(piece), std::move(piece));
    }
    build.total_size += f.content.size();
  }
  return build;
}

// Adds the parent folders of a file as well as the file: "a/b/c.txt" gives "a", "a/b" and
// "a/b/c.txt". Two entries under .tarvel are expected even with no files.
std::set<std::string> settled_game_entries(const std::vector<BuildFile>& files) {
  std::set<std::string> entries = {".tarvel", ".tarvel/installed.json"};
  for (const auto& file : files) {
    for (auto slash = file.path.find('/'); slash != std::string::npos; slash = file.path.find('/', slash + 1))
      entries.insert(file.path.substr(0, slash));
    entries.insert(file.path);
  }
  return entries;
}

// Lists files and folders relative to root with forward slashes, so the result compares directly
// with settled_game_entries. Root itself is left out, and a root that does not exist throws.
std::set<std::string> entries_below(const std::filesystem::path& root) {
  std::set<std::string> entries;
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it)
    entries.insert(it->path().lexically_relative(root).generic_string());
  return entries;
}

}  // namespace tarvel::testing
