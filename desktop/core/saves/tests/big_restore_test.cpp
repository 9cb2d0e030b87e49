// Saves of many files and of one big file come down whole, byte for byte, through the sync before a
// launch; the big one in a process of its own, whose peak memory shows what the restore held at once.
// A big save goes up, and is backed up, in such a process too.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "computer.hpp"
#include "fake_store.hpp"
#include "tarvel/contracts/sha256.hpp"
#include "tarvel/saves/archive.hpp"
#include "tarvel/saves/backups.hpp"
#include "tarvel/saves/sync_run.hpp"
#include "tarvel/testing/process.hpp"
#include "tarvel/testing/temp_dir.hpp"

namespace tarvel::saves {
namespace {

namespace fs = std::filesystem;
using test::Computer;
using test::FakeStore;
using test::kGame;

const std::vector<std::string> kSaves{"**/*.sav"};

std::string file_digest(const fs::path& path, std::uint64_t& size) {
  std::ifstream in(path, std::ios::binary);
  contracts::Sha256Hasher hasher;
  std::vector<char> block(1 << 20);
  size = 0;
  while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
    hasher.update(std::string_view(block.data(), static_cast<std::size_t>(in.gcount())));
    size += static_cast<std::uint64_t>(in.gcount());
  }
  return hasher.finish_hex();
}

// More files than one flush batch takes, in 100 folders, each its own bytes: every one arrives whole.
TEST(BigRestoreTest, ASaveOfManyFilesComesDownByteForByte) {
  testing::FakeClock clock;
  FakeStore store;
  const testing::TempDir other;
  constexpr std::size_t kFiles = 2500;
  for (std::size_t i = 0; i < kFiles; ++i) {
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) where a sum inserts at the front.
    std::string name = "w";
    name.append(std::to_string(i % 100)).append("/f").append(std::to_string(i)).append(".sav");
    std::string text = "file ";
    text += std::to_string(i);
    other.write(name, text);
  }
  const auto scan = scan_save_folder(other.path(), kSaves, {});
  ASSERT_TRUE(scan);
  store.seed(kGame, "default", *pack_saves(*scan), "Other-PC");

  Computer alice("Alice-PC", clock);
  const auto result = sync::sync_before_launch(alice.sync, kGame, store.client());
  ASSERT_TRUE(result) << result.error().message;
  const auto mine = scan_save_folder(alice.root(), kSaves, {});
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->files.size(), kFiles);
  EXPECT_EQ(mine->fingerprint, scan->fingerprint);
  EXPECT_EQ(alice.home.read("Saves/w7/f1207.sav"), "file 1207");
}

// Writes `size` bytes of a save that deflate shrinks to a sixteenth or less (its bytes repeat within the
// window deflate looks back on, no two blocks the same), or, `noise`, one it can't shrink at all.
void write_save(const fs::path& path, std::uint64_t size, bool noise) {
  std::mt19937_64 random(112);
  std::string block(16 << 10, '\0');
  for (auto& c : block) c = static_cast<char>(random());
  std::ofstream out(path, std::ios::binary);
  for (std::uint64_t written = 0; written < size; written += block.size()) {
    if (noise) {
      for (std::size_t at = 0; at < block.size(); at += 8) {
        const std::uint64_t word = random();
        std::memcpy(block.data() + at, &word, 8);
      }
    } else {
      block[written / block.size() % block.size()] ^= 1;
    }
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

// The growth of a child's peak memory from its start, from its "memory <start> <peak>" line.
std::uint64_t growth_kib(const std::string& out) {
  const auto at = out.find("memory ");
  EXPECT_NE(at, std::string::npos) << out;
  if (at == std::string::npos) return UINT64_MAX;
  std::uint64_t start_kib = 0;
  std::uint64_t peak_kib = 0;
  std::istringstream(out.substr(at + 7)) >> start_kib >> peak_kib;
  return peak_kib - start_kib;
}

// A 300 MiB file (an archive of a few MiB: its bytes repeat within the window deflate looks back on)
// comes down in a process whose peak stays far below the file's size, and byte for byte.
TEST(BigRestoreTest, ABigFileComesDownInBoundedMemory) {
  constexpr std::uint64_t kSize = 300ULL << 20;
  constexpr std::uint64_t kMostGrowthKib = 96 << 10;
  FakeStore store;
  const testing::TempDir other;
  write_save(other / "world.sav", kSize, false);
  std::uint64_t size = 0;
  const std::string digest = file_digest(other / "world.sav", size);
  ASSERT_EQ(size, kSize);
  const auto scan = scan_save_folder(other.path(), kSaves, {});
  ASSERT_TRUE(scan);
  const auto archive = pack_saves(*scan);
  ASSERT_TRUE(archive) << archive.error().message;
  ASSERT_LT(archive->size(), kSize / 16);
  store.seed(kGame, "default", *archive, "Other-PC");
  fs::remove(other / "world.sav");

  testing::FakeClock clock;
  Computer alice("Alice-PC", clock);
  const auto run = testing::run_process({.program = TARVEL_RESTORE_CRASH_CHILD,
                                         .args = {store.server().base_url(), alice.play.path().string(),
                                                  alice.home.path().string(), "launch", "1000000000"},
                                         .timeout = std::chrono::minutes(4)});
  ASSERT_TRUE(run) << run.error();
  ASSERT_TRUE(run->out.starts_with("done ")) << run->out << run->err;
  EXPECT_LT(growth_kib(run->out), kMostGrowthKib) << run->out;
  EXPECT_EQ(file_digest(alice.root() / "world.sav", size), digest);
  EXPECT_EQ(size, kSize);
}

// A save that unpacks to far more than the bound (a file deflate shrinks to almost nothing) and packs to
// more than it too (one it can't shrink) goes up after play, and is backed up, in a process whose peak
// stays below the bound; the store holds the archive whole, the backup is the same bytes, and each file
// reads back from it as it was.
TEST(BigRestoreTest, ABigSaveGoesUpAndIsBackedUpInBoundedMemory) {
  // Half the restore's bound (the sanitizer's own retention counted), so the file deflate can't shrink
  // stays small enough to pack twice in a few seconds.
  constexpr std::uint64_t kMostGrowthKib = 48 << 10;
  const std::vector<std::pair<std::string, std::uint64_t>> files{{"noise.sav", 64ULL << 20},
                                                                 {"world.sav", 128ULL << 20}};
  FakeStore store;
  testing::FakeClock clock;
  Computer alice("Alice-PC", clock);
  std::vector<std::string> digests;
  fs::create_directories(alice.root());
  for (const auto& [name, bytes] : files) {
    write_save(alice.root() / name, bytes, name == "noise.sav");
    std::uint64_t size = 0;
    digests.push_back(file_digest(alice.root() / name, size));
  }

  const auto run = testing::run_process({.program = TARVEL_RESTORE_CRASH_CHILD,
                                         .args = {store.server().base_url(), alice.play.path().string(),
                                                  alice.home.path().string(), "upload", "1000000000"},
                                         .timeout = std::chrono::minutes(4)});
  ASSERT_TRUE(run) << run.error();
  ASSERT_TRUE(run->out.starts_with("done ")) << run->out << run->err;
  const std::uint64_t growth = growth_kib(run->out);
  EXPECT_LT(growth, kMostGrowthKib) << run->out;
  RecordProperty("growth KiB", std::to_string(growth));

  const auto head = store.head(kGame, "default");
  ASSERT_TRUE(head);
  const std::string archive = store.archive(head->id);
  EXPECT_GT(archive.size(), kMostGrowthKib << 10);
  EXPECT_EQ(archive.size(), head->size);
  EXPECT_EQ(sha256_hex(archive), head->sha256);
  const auto backups = alice.backups();
  ASSERT_EQ(backups.size(), 1U);
  const fs::path backup = backups_folder(alice.play.path(), kGame) / backups[0].id;
  std::uint64_t size = 0;
  EXPECT_EQ(file_digest(backup, size), head->sha256);
  EXPECT_EQ(size, head->size);

  // Every entry inflates against its CRC-32 and size, and holds the file's very bytes.
  auto read = SaveArchive::open(::open(backup.c_str(), O_RDONLY | O_CLOEXEC), kSaves, {});
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_EQ(read->count(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(read->name(i), files[i].first);
    contracts::Sha256Hasher hasher;
    ASSERT_TRUE(read->read(i, [&](std::string_view piece) {
      hasher.update(piece);
      return true;
    }));
    EXPECT_EQ(hasher.finish_hex(), digests[i]) << files[i].first;
  }
}

}  // namespace
}  // namespace tarvel::saves
