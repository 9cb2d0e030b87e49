/*
 * Checks the decisions made before an install or repair changes a game folder: what stays, what is
 * copied from the installed build, what is downloaded and what goes away. The update tests compare
 * two manifests with plan_install, or hold a manifest against a temporary folder with
 * confirm_kept, files_to_write and swap_ops. The repair tests write a tree, mostly damage it, scan
 * it with repair_scan and pass both results to repair_downloads. The expected values rest on test
 * manifests cut into 4-byte chunks, the last one shorter.
 */
#include "tarvel/install/plan.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "swap_fixture.hpp"
#include "tarvel/testing/recording_sink.hpp"
#include "tarvel/testing/temp_dir.hpp"

namespace tarvel::install::apply {
namespace {

namespace fs = std::filesystem;
using test::Entry;
using test::Tree;

// Returns a reference into the manifest, which has to outlive its use. An unknown path throws, so
// a mistyped name fails the test at once.
const contracts::ManifestFile& file_at(const contracts::BuildManifest& manifest, std::string_view path) {
  for (const auto& file : manifest.files) {
    if (file.path == path) return file;
  }
  throw std::logic_error("no such file in the test manifest");
}

TEST(Plan, FirstInstallDownloadsEveryDistinctChunkOnce) {
  // Two files with the same content and a chunk repeated inside one file.
  const auto manifest = test::manifest_of(
      {{"a", {"AAAABBBBAAAA", false}}, {"b", {"AAAABBBBAAAA", false}}, {"c", {"CCCC", false}}});
  const auto plan = plan_install(nullptr, manifest.files);
  EXPECT_TRUE(plan.kept.empty());
  EXPECT_TRUE(plan.reused.empty());
  EXPECT_TRUE(plan.removes.empty());
  const auto& a = manifest.files[0];
  // Chunks come in order of first use: "a" gives AAAA, BBBB and AAAA again, so two entries, "b"
  // adds none and "c" adds CCCC.
  EXPECT_EQ(plan.download,
            (std::vector<ChunkNeed>{
                {a.chunks[0].sha256, 4}, {a.chunks[1].sha256, 4}, {manifest.files[2].chunks[0].sha256, 4}}));
  const auto files = files_to_write(manifest.files, {});
  ASSERT_EQ(files.size(), 3u);
  // The index is the position in the manifest. It ends the staged name, which keeps two files with
  // equal hashes apart.
  EXPECT_EQ(files[1].index, 1u);
  // Same content, separate staged copies.
  const testing::TempDir dir;
  const auto ops = swap_ops(dir.path(), files);
  EXPECT_EQ(ops[0].staged, "staging/files/" + a.sha256 + "-0");
  EXPECT_EQ(ops[1].staged, "staging/files/" + a.sha256 + "-1");
  EXPECT_FALSE(ops[0].had_old);
}

// The job's ops take the records' paths and leave the list empty; the ops are the same as the copying
// ones, kept files skipped and a file already on disk seen.
TEST(Plan, OpsThatReleaseTheRecordsEqualTheCopiedOnes) {
  const auto manifest = test::manifest_of({{"a", {"AAAA", false}},
                                           {"sub/b", {"BBBB", true}},
                                           {"sub/c-with-a-name-longer-than-short", {"CCCC", false}}});
  const testing::TempDir dir;
  dir.write("sub/b", "old");
  const PathSet keep{"a"};
  const auto copied = swap_ops(dir.path(), files_to_write(manifest.files, keep));
  ASSERT_EQ(copied.size(), 2u);
  EXPECT_TRUE(copied[0].had_old);
  // The suffix is the manifest index 2, not the op's position 1, because "a" is kept and gets no
  // op.
  EXPECT_EQ(copied[1].staged, "staging/files/" + manifest.files[2].sha256 + "-2");

  // A copy, since the releasing call empties the list it is given. The entries of `files` point
  // into this copy, so they have to be built from it and not from `manifest`.
  auto released = manifest;
  const auto files = files_to_write(released.files, keep);
  EXPECT_EQ(swap_ops_releasing(dir.path(), files, released.files), copied);
  EXPECT_TRUE(released.files.empty());
}

TEST(Plan, UpdateKeepsUnchangedFilesAndReusesHeldChunks) {
  const auto old_manifest = test::manifest_of({{"a", {"KEEPKEEP", false}},
                                               {"b", {"OLD1SAME", false}},
                                               {"c", {"SAMEGONE", false}},
                                               {"d", {"DDDD", false}}});
  const auto new_manifest =
      test::manifest_of({{"a", {"KEEPKEEP", false}}, {"b", {"NEW1SAME", false}}, {"d", {"DDDD", false}}});
  const auto plan = plan_install(&old_manifest, new_manifest.files);
  EXPECT_EQ(plan.kept, (std::vector<std::string>{"a", "d"}));
  // "SAME" is held by "b" and by "c"; the first place in the installed manifest wins.
  const auto same = file_at(old_manifest, "b").chunks[1];
  // SAME starts at byte 4 of the old "OLD1SAME". The chunks of "a" and "d" are held too but not
  // listed, as those files are kept whole.
  EXPECT_EQ(plan.reused, (std::vector<ReusableChunk>{{same.sha256, "b", 4, 4}}));
  EXPECT_EQ(plan.download, (std::vector<ChunkNeed>{{file_at(new_manifest, "b").chunks[0].sha256, 4}}));
  EXPECT_EQ(plan.removes, std::vector<std::string>{"c"});
  EXPECT_EQ(reuse_map(plan.reused).at(same.sha256), (ReusedChunk{"b", 4}));
}

TEST(Plan, MovedFileIsReusedAndRemovesComeInByteOrder) {
  const auto old_manifest = test::manifest_of({{"a/x", {"MOVEDFILE", false}},
                                               {"b", {"bbbb", false}},
                                               {"A", {"AAAA", false}},
                                               {"keep", {"kk", false}}});
  const auto new_manifest = test::manifest_of({{"b/x", {"MOVEDFILE", false}}, {"keep", {"kk", false}}});
  const auto plan = plan_install(&old_manifest, new_manifest.files);
  EXPECT_TRUE(plan.download.empty());
  // "MOVEDFILE" is 9 bytes, so three chunks of 4, 4 and 1. All are read from "a/x" although that
  // path is also on the remove list, so the old file has to stay readable until the new one is
  // built.
  EXPECT_EQ(plan.reused.size(), file_at(new_manifest, "b/x").chunks.size());
  for (const auto& chunk : plan.reused) EXPECT_EQ(chunk.path, "a/x");
  EXPECT_EQ(plan.removes, (std::vector<std::string>{"A", "a/x", "b"}));

  const testing::TempDir dir;
  test::write_tree(dir.path(), {{"A", {"AAAA", false}}, {"b", {"bbbb", false}}});
  // "a/x" was never written to this folder, so it drops out and the others keep their order.
  EXPECT_EQ(existing_removes(dir.path(), plan.removes), (std::vector<std::string>{"A", "b"}));
}

// The same bytes under another executable flag are written again, from the installed copy's chunks.
TEST(Plan, AFileWhoseModeAloneChangedIsNotKept) {
  // Both directions count, gaining the flag and losing it. The unchanged "z" shows that the rest
  // of the build is still kept.
  for (const bool executable : {false, true}) {
    const auto installed = test::manifest_of({{"run", {"AAAABBBB", executable}}, {"z", {"ZZZZ", false}}});
    const auto next = test::manifest_of({{"run", {"AAAABBBB", !executable}}, {"z", {"ZZZZ", false}}});
    const auto plan = plan_install(&installed, next.files);
    EXPECT_EQ(plan.kept, std::vector<std::string>{"z"});
    EXPECT_TRUE(plan.download.empty());
    EXPECT_EQ(plan.reused.size(), 2u);
  }
}

// A folder where a file goes is no old file to move aside: its op says nothing stood there.
TEST(Plan, AFolderAtATargetIsNoOldFile) {
  const auto manifest = test::manifest_of({{"file", {"AAAA", false}}, {"folder", {"BBBB", false}}});
  const testing::TempDir dir;
  dir.write("file", "old");
  dir.make_dir("folder");
  const auto ops = swap_ops(dir.path(), files_to_write(manifest.files, {}));
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_TRUE(ops[0].had_old);
  EXPECT_FALSE(ops[1].had_old);
}

TEST(Plan, ConfirmKeptLooksAtTypeAndSizeOnly) {
  const testing::TempDir dir;
  const auto game = dir / "game";
  const Tree installed = {{"intact", {"1234", false}},      {"truncated", {"1234", false}},
                          {"folder", {"1234", false}},      {"link", {"1234", false}},
                          {"same-size", {"1234", false}},   {"gone", {"1234", false}},
                          {"under-link/f", {"1234", false}}};
  test::write_tree(game, installed);
  // "truncated" shrinks to 3 bytes and fails on size. "same-size" gets other bytes of the same
  // length and is still confirmed, since contents are not compared.
  test::write_tree(game, {{"truncated", {"123", false}}, {"same-size", {"abcd", false}}});
  fs::remove(game / "folder");
  fs::create_directory(game / "folder");
  fs::remove(game / "link");
  // The link leads to a regular 4-byte file, so a check that followed it would pass; the entry has
  // to be judged as a link.
  fs::create_symlink(game / "intact", game / "link");
  fs::remove(game / "gone");
  // The file keeps its type and size, but the way to it now crosses a linked folder that leads out
  // of the game folder.
  fs::rename(game / "under-link", dir / "real");
  fs::create_directory_symlink(dir / "real", game / "under-link");

  const auto manifest = test::manifest_of(installed);
  const VerifiedInstall state{game, test::state_with("s"), manifest};
  std::vector<std::string> kept;
  for (const auto& [path, entry] : installed) kept.push_back(path);
  const auto keep = confirm_kept(kept, game, installed_sizes(&state));
  EXPECT_EQ(keep, (PathSet{"intact", "same-size"}));
  EXPECT_TRUE(installed_sizes(nullptr).empty());

  // Everything not confirmed is written again, in manifest order.
  std::vector<std::string> written;
  for (const auto& entry : files_to_write(manifest.files, keep)) written.push_back(entry.file->path);
  EXPECT_EQ(written, (std::vector<std::string>{"folder", "gone", "link", "truncated", "under-link/f"}));
}

// Members are built in this order and depend on it: `game` needs `dir`, and `tracker` needs
// `sink`. `dir` is destroyed last, after everything that uses it.
struct RepairFixture {
  testing::TempDir dir;
  fs::path game = dir / "game";
  std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>();
  download::ProgressTracker tracker{sink, "demo", "b1"};
  download::JobControl control;
};

TEST(Repair, IntactGameNeedsNothing) {
  RepairFixture f;
  const Tree tree = {
      {"bin/game", {"executable bytes", true}}, {"data/a", {"0123456789", false}}, {"empty", {"", false}}};
  test::write_tree(f.game, tree);
  const auto manifest = test::manifest_of(tree);
  const auto scan = repair_scan(f.game, manifest, f.control, f.tracker);
  ASSERT_TRUE(scan) << scan.error().display();
  EXPECT_TRUE(scan->repair.empty());
  EXPECT_TRUE(repair_downloads(scan->repair, scan->intact).empty());
  // Progress counts the bytes checked, so it reaches the full size although nothing needs repair.
  EXPECT_EQ(f.tracker.done(), manifest.total_size);
  // "0123456789" is cut at 0, 4 and 8, so its third chunk is the 2 bytes from offset 8.
  EXPECT_EQ(scan->intact.at(manifest.files[1].chunks[2].sha256), (ReusedChunk{"data/a", 8}));
}

TEST(Repair, DamagedFilesAreRebuiltFromWhatIsIntact) {
  RepairFixture f;
  const Tree tree = {{"bad-chunk", {"AAAABBBBCCCC", false}},
                     {"lost-x", {"runme", true}},
                     {"missing", {"BBBBAAAA", false}},
                     {"source", {"AAAAZZZZ", false}}};
  test::write_tree(f.game, tree);
  test::write_tree(f.game, {{"bad-chunk", {"AAAAXXXXCCCC", false}}, {"lost-x", {"runme", false}}});
  fs::remove(f.game / "missing");
  const auto manifest = test::manifest_of(tree);

  const auto scan = repair_scan(f.game, manifest, f.control, f.tracker);
  ASSERT_TRUE(scan) << scan.error().display();
  EXPECT_EQ(repaired_paths(scan->repair), (std::vector<std::string>{"bad-chunk", "lost-x", "missing"}));
  EXPECT_EQ(scan->repair[2].index, 2u);
  // The bad file's other chunks still serve; "BBBB" is held by no intact file.
  const auto& bad = manifest.files[0];
  EXPECT_EQ(scan->intact.at(bad.chunks[2].sha256), (ReusedChunk{"bad-chunk", 8}));
  EXPECT_EQ(scan->intact.at(bad.chunks[0].sha256), (ReusedChunk{"bad-chunk", 0}));
  // BBBB is needed by "bad-chunk" and "missing" but listed once; AAAA for "missing" comes from
  // "bad-chunk". "lost-x" lost just its executable flag, yet it serves as no source, so both its
  // chunks, "runm" and "e", are downloaded.
  EXPECT_EQ(repair_downloads(scan->repair, scan->intact),
            (std::vector<ChunkNeed>{{bad.chunks[1].sha256, 4},
                                    {manifest.files[1].chunks[0].sha256, 4},
                                    {manifest.files[1].chunks[1].sha256, 1}}));
  // Damaged and missing files are counted too, 12 + 5 + 8 + 8 = 33 bytes, so progress still ends
  // at the full size.
  EXPECT_EQ(f.tracker.done(), manifest.total_size);
}

TEST(Repair, MissingFileWhoseChunksLieInIntactFilesDownloadsNothing) {
  RepairFixture f;
  const Tree tree = {{"copy", {"AAAABBBB", false}}, {"one", {"AAAA", false}}, {"two", {"BBBB", false}}};
  test::write_tree(f.game, tree);
  fs::remove(f.game / "copy");
  const auto manifest = test::manifest_of(tree);  // the repair list points into it
  const auto scan = repair_scan(f.game, manifest, f.control, f.tracker);
  ASSERT_TRUE(scan);
  EXPECT_EQ(repaired_paths(scan->repair), std::vector<std::string>{"copy"});
  EXPECT_TRUE(repair_downloads(scan->repair, scan->intact).empty());
}

TEST(Repair, StopsWhenPausedOrCancelled) {
  RepairFixture f;
  const Tree tree = {{"a", {"AAAA", false}}};
  test::write_tree(f.game, tree);
  f.control.request_cancel();
  // The manifest can be a temporary just because this scan is expected to fail: the repair list of
  // a successful one points into it.
  const auto scan = repair_scan(f.game, test::manifest_of(tree), f.control, f.tracker);
  ASSERT_FALSE(scan);
  EXPECT_EQ(scan.error().kind(), errors::CoreErrorKind::Cancelled);
}

}  // namespace
}  // namespace tarvel::install::apply
