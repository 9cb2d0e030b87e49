// Saves of many files and of one big file come down whole, byte for byte, through the sync before a
// launch; the big one in a process of its own, whose peak memory shows what the restore held at once.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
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

// A 300 MiB file (an archive of a few MiB: its bytes repeat within the window deflate looks back on)
// comes down in a process whose peak stays far below the file's size, and byte for byte.
TEST(BigRestoreTest, ABigFileComesDownInBoundedMemory) {
  constexpr std::uint64_t kSize = 300ULL << 20;
  constexpr std::uint64_t kMostGrowthKib = 96 << 10;
  FakeStore store;
  const testing::TempDir other;
  {
    std::mt19937_64 random(112);
    std::string block(16 << 10, '\0');
    for (auto& c : block) c = static_cast<char>(random());
    std::ofstream out(other / "world.sav", std::ios::binary);
    for (std::uint64_t written = 0; written < kSize; written += block.size()) {
      block[written / block.size() % block.size()] ^= 1;  // no two blocks the same
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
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
  const auto at = run->out.find("memory ");
  ASSERT_NE(at, std::string::npos) << run->out;
  std::uint64_t start_kib = 0;
  std::uint64_t peak_kib = 0;
  std::istringstream(run->out.substr(at + 7)) >> start_kib >> peak_kib;
  EXPECT_LT(peak_kib - start_kib, kMostGrowthKib) << "peak " << peak_kib << " KiB from " << start_kib;
  EXPECT_EQ(file_digest(alice.root() / "world.sav", size), digest);
  EXPECT_EQ(size, kSize);
}

}  // namespace
}  // namespace tarvel::saves
