/*
 * Builds and inspects the on-disk game folders that install and swap tests work with. A Tree maps
 * relative paths to bytes and an executable flag; it can be written to disk, read back for
 * comparison, or turned into a manifest with hashes and chunks. The preparation helper chains
 * these: it lays down an old build, plans the move to a new one, stages the files that must be
 * written, and returns the manifests and journal with the swap not yet run. Bookkeeping under
 * ".tarvel" is kept out of whole-tree reads, so results hold game content only.
 */
#include "swap_fixture.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tarvel/contracts/encoding.hpp"
#include "tarvel/install/plan.hpp"

namespace tarvel::install::test {

void write_tree(const fs::path& root, const Tree& tree) {
  for (const auto& [path, entry] : tree) {
    const fs::path target = root / path;
    fs::create_directories(target.parent_path());
    std::ofstream(target, std::ios::binary | std::ios::trunc) << entry.bytes;
    // Set explicitly because the umask affects the mode of a newly created file, and the reader
    // accepts only 0755 and 0644.
    fs::permissions(target, entry.executable ? fs::perms(0755) : fs::perms(0644));
  }
}

namespace {

// Keys are relative to root, not to below, so staged entries keep their "staging/" prefix. A
// missing folder gives an empty tree rather than an exception.
Tree read_files(const fs::path& root, const fs::path& below) {
  Tree tree;
  if (!fs::exists(root / below)) return tree;
  for (auto it = fs::recursive_directory_iterator(root / below); it != fs::recursive_directory_iterator();
       ++it) {
    const auto relative = it->path().lexically_relative(root).generic_string();
    if (below.empty() && relative == ".tarvel") {
      // Without this, the next increment would still descend into the skipped folder.
      it.disable_recursion_pending();
      continue;
    }
    // Does not follow links, so a link to a directory is recorded as a link instead of being
    // passed over as a folder.
    const auto status = it->symlink_status();
    if (status.type() == fs::file_type::directory) continue;
    if (status.type() == fs::file_type::symlink) {
      tree[relative] = Entry{"link to " + fs::read_symlink(it->path()).string(), false};
      continue;
    }
    struct stat st {};
    EXPECT_EQ(::lstat(it->path().c_str(), &st), 0) << relative;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << relative << " is not a regular file";
    // The mask keeps the setuid, setgid and sticky bits, so a mode such as 04755 fails the check
    // below.
    const auto mode = st.st_mode & 07777;
    EXPECT_TRUE(mode == 0755 || mode == 0644) << relative << " has mode " << std::oct << mode;
    std::ifstream in(it->path(), std::ios::binary);
    tree[relative] = Entry{std::string(std::istreambuf_iterator<char>(in), {}), (mode & S_IXUSR) != 0};
  }
  return tree;
}

}  // namespace

Tree read_tree(const fs::path& root) {
  return read_files(root, {});
}

// Unlike the file reader, this throws if root does not exist. Empty folders are included.
std::set<std::string> read_folders(const fs::path& root) {
  std::set<std::string> folders;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto relative = it->path().lexically_relative(root).generic_string();
    if (relative == ".tarvel") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->symlink_status().type() == fs::file_type::directory) folders.insert(relative);
  }
  return folders;
}

// Derives each parent folder from the paths: "a/b/c.txt" yields "a" and "a/b". Empty folders
// cannot appear, since a Tree holds only files.
std::set<std::string> folders_of(const Tree& tree) {
  std::set<std::string> folders;
  for (const auto& [path, entry] : tree) {
    for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
      folders.insert(path.substr(0, slash));
  }
  return folders;
}

Tree staged_files(const fs::path& game_dir) {
  return read_files(game_dir / ".tarvel", "staging");
}

// Splits the content at fixed offsets; the last chunk may be shorter. Ten bytes with chunk_size 4
// give offsets 0, 4 and 8 with sizes 4, 4 and 2. An empty file gets no chunks, and chunk_size must
// be above zero for the loop to advance.
contracts::ManifestFile manifest_file(const std::string& path, const Entry& entry, std::uint64_t chunk_size) {
  contracts::ManifestFile file{
      path, entry.bytes.size(), contracts::encoding::sha256_hex(entry.bytes), entry.executable, {}};
  for (std::uint64_t offset = 0; offset < entry.bytes.size(); offset += chunk_size) {
    const auto piece = std::string_view(entry.bytes).substr(offset, chunk_size);
    file.chunks.push_back({contracts::encoding::sha256_hex(piece), offset, piece.size()});
  }
  return file;
}

contracts::BuildManifest manifest_of(const Tree& tree, std::uint64_t chunk_size) {
  contracts::BuildManifest manifest;
  for (const auto& [path, entry] : tree) {
    manifest.files.push_back(manifest_file(path, entry, chunk_size));
    manifest.total_size += entry.bytes.size();
    // Counts chunks per file, so identical content in two files is counted twice.
    manifest.chunk_count += manifest.files.back().chunks.size();
  }
  return manifest;
}

void install_build(const fs::path& game_dir, const testing::BuildRecipe& recipe,
                   const testing::MadeBuild& made) {
  for (const auto& file : recipe.files) write_tree(game_dir, {{file.path, {file.content, file.executable}}});
  for (const auto& folder : recipe.empty_dirs) fs::create_directories(game_dir / folder);
  InstalledState state;
  state.game_slug = recipe.game_slug;
  state.game_id = recipe.game_id;
  state.build_id = recipe.build_id;
  state.version = recipe.version;
  state.envelope = made.envelope;
  state.swap_id = "1-2-0";
  // ASSERT_TRUE needs a void function and returns only from this one; the calling test continues
  // unless it checks for the failure.
  ASSERT_TRUE(write_installed_state(game_dir, state));
}

InstalledState state_with(const std::string& swap_id) {
  InstalledState state;
  state.game_slug = "demo";
  state.game_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  state.build_id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  state.version = "1.0.0";
  state.swap_id = swap_id;
  return state;
}

PreparedSwap prepare_swap(const fs::path& game_dir, const Tree& old_tree, const Tree& new_tree,
                          const std::vector<std::string>& old_dirs,
                          const std::vector<std::string>& new_dirs) {
  PreparedSwap prepared{manifest_of(old_tree), manifest_of(new_tree), {}};
  // Trees carry no empty folders, so these are added by hand, before the stale folder computation
  // at the end reads both manifests.
  prepared.old_manifest.empty_dirs = old_dirs;
  prepared.new_manifest.empty_dirs = new_dirs;
  write_tree(game_dir, old_tree);
  for (const auto& dir : old_dirs) fs::create_directories(game_dir / dir);
  EXPECT_TRUE(write_installed_state(game_dir, state_with("old-swap")));

  const VerifiedInstall installed{game_dir, state_with("old-swap"), prepared.old_manifest};
  const auto plan = apply::plan_install(&prepared.old_manifest, prepared.new_manifest.files);
  // Takes game_dir as well as the plan, so the old tree has to be on disk by this point.
  const auto keep = apply::confirm_kept(plan.kept, game_dir, apply::installed_sizes(&installed));
  const auto files = apply::files_to_write(prepared.new_manifest.files, keep);
  Tree staged;
  for (const auto& entry : files) {
    // The index keeps names distinct when two files share the same hash.
    staged["staging/files/" + entry.file->sha256 + "-" + std::to_string(entry.index)] =
        new_tree.at(entry.file->path);
  }
  write_tree(game_dir / ".tarvel", staged);

  const auto id = swap::new_swap_id();
  // The journal and its new state carry the same fresh id, which differs from the "old-swap" id in
  // the state already written.
  prepared.journal = {id, apply::swap_ops(game_dir, files), apply::existing_removes(game_dir, plan.removes),
                      state_with(id)};
  prepared.journal.old_dirs = apply::stale_dirs(&prepared.old_manifest, prepared.new_manifest);
  return prepared;
}

}  // namespace tarvel::install::test
