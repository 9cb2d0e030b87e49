/*
 * Checks which paths are refused because they climb with "..", cross a link or enter the
 * launcher's own folder. Some rules need the text alone (check_relative, check_manifest_paths);
 * others look at the disk on the way down to the target, and the calls that create folders keep to
 * them too. Each test gets a fresh tree from the fixture, and most failures are compared by their
 * display text.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tarvel/install/safe_path.hpp"
#include "tarvel/testing/temp_dir.hpp"

namespace tarvel::safe_path {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// "ok", or the failure's display text with the temporary root replaced by "<root>".
template <class T>
std::string outcome(const Result<T>& result, const fs::path& root) {
  if (result) return "ok";
  std::string text = result.error().display();
  const std::string prefix = root.string();
  // The search can restart at the front because "<root>" does not contain the absolute path it
  // replaces, so each round removes one occurrence.
  for (auto at = text.find(prefix); at != std::string::npos; at = text.find(prefix)) {
    text.replace(at, prefix.size(), "<root>");
  }
  return text;
}

struct SafePaths : ::testing::Test {
  TempDir dir;
  fs::path root = dir.make_dir("game");
  void SetUp() override {
    dir.make_dir("game/real/b");
    dir.make_dir("game/inside/b");
    // The link points to a folder inside the root that has a real "b", so a refusal is about the
    // link itself and not about leaving the root.
    fs::create_directory_symlink(root / "inside", root / "a");
    dir.write("game/file", "x");
    fs::create_directory_symlink(root, dir / "link-root");
    fs::create_symlink(root / "file", root / "filelink");
  }
};

TEST_F(SafePaths, RelativeRules) {
  // The reserved name is matched in any case, but only as the whole first part of the path.
  const std::pair<std::string, std::string> cases[] = {
      {"bin/../x", "unsafe path: bin/../x: path-dotdot"},
      {".TARVEL/config", "unsafe path: .TARVEL/config: reserved for the launcher"},
      {".Tarvel", "unsafe path: .Tarvel: reserved for the launcher"},
      {"data/.tarvel", "ok"},
      {".tarvelx/a", "ok"},
      {"tarvel", "ok"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(outcome(check_relative(path), root), expected) << path;
}

TEST_F(SafePaths, WayDownToTheTarget) {
  // Parts that do not exist pass, which is why "real/filelink" is ok: the link lies in the root,
  // not in "real". The last part may not be a link either.
  const std::pair<std::string, std::string> cases[] = {
      {"a/b/c", "unsafe path: a/b/c: crosses a symlink"},
      {"real/filelink", "ok"},
      {"filelink", "unsafe path: filelink: crosses a symlink"},
      {"file/b", "unsafe path: file/b: a parent is not a folder"},
      {"real/b", "ok"},
      {"missing/b/c", "ok"},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(outcome(check_inside(root, path), root), expected) << path;
  }
  EXPECT_EQ(*check_inside(root, "missing/b/c"), root / "missing" / "b" / "c");
  EXPECT_EQ(outcome(check_inside(dir / "link-root", "x"), dir.path()),
            "unsafe path: <root>/link-root is a symlink");
  EXPECT_EQ(outcome(check_real_dir(root / "file"), root), "unsafe path: <root>/file is not a folder");
  EXPECT_TRUE(check_real_dir(root / "nothing"));
  EXPECT_TRUE(exists_inside(root, "real/b"));
  // "a/b" is there when the link is followed, yet it counts as absent.
  EXPECT_FALSE(exists_inside(root, "a/b"));
  EXPECT_FALSE(exists_inside(root, "real/nothing"));
}

TEST_F(SafePaths, CreatingFolders) {
  EXPECT_EQ(outcome(create_dir_inside(root, "file"), root), "unsafe path: file: not a real folder");
  ASSERT_TRUE(create_dir_inside(root, "new/deep/dir"));
  EXPECT_TRUE(fs::is_directory(root / "new/deep/dir"));
  EXPECT_TRUE(create_dir_inside(root, "real/b"));
  EXPECT_EQ(outcome(create_parents_inside(root, "a/x"), root), "unsafe path: a/x: crosses a symlink");
  EXPECT_FALSE(fs::exists(root / "inside" / "x"));
}

TEST_F(SafePaths, FolderIsEmptySkipsOnlyTheExactLauncherFolder) {
  EXPECT_EQ(install::folder_is_empty(dir / "none"), true);
  dir.make_dir("only/.tarvel");
  EXPECT_EQ(install::folder_is_empty(dir / "only"), true);
  // Another case is ordinary content here, while check_relative refuses it as reserved.
  dir.make_dir("cased/.Tarvel");
  EXPECT_EQ(install::folder_is_empty(dir / "cased"), false);
  EXPECT_EQ(install::folder_is_empty(root), false);
}

TEST_F(SafePaths, ManifestPathsFilesFirst) {
  // The file and the empty folder are both bad from the start, so each clear() uncovers the next
  // check in order.
  contracts::BuildManifest manifest;
  manifest.files.push_back({".tarvel/x", 1, "", false, {}});
  manifest.empty_dirs = {"../d"};
  manifest.launch.exe = "game";
  EXPECT_EQ(outcome(check_manifest_paths(manifest), root),
            "unsafe path: .tarvel/x: reserved for the launcher");
  manifest.files.clear();
  EXPECT_EQ(outcome(check_manifest_paths(manifest), root), "unsafe path: ../d: path-dotdot");
  manifest.empty_dirs.clear();
  manifest.launch.working_dir = ".TARVEL";
  EXPECT_EQ(outcome(check_manifest_paths(manifest), root), "unsafe path: .TARVEL: reserved for the launcher");
}

TEST_F(SafePaths, RestoreEmptyDirsCountsOnlyMissingOnes) {
  contracts::BuildManifest manifest;
  manifest.empty_dirs = {"logs", "real/b"};
  EXPECT_EQ(install::restore_empty_dirs(root, manifest), 1U);
  EXPECT_EQ(install::restore_empty_dirs(root, manifest), 0U);
  fs::remove(root / "logs");
  EXPECT_EQ(install::restore_empty_dirs(root, manifest), 1U);
  // The parent "a" is a link, so the call fails instead of returning a count.
  manifest.empty_dirs = {"a/new"};
  EXPECT_FALSE(install::restore_empty_dirs(root, manifest));
}

}  // namespace
}  // namespace tarvel::safe_path
