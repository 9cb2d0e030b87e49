// Installs a synthetic intact build of the given size straight onto disk (files, signed manifest,
// "installed.json"), lists its files for the baseline, and on "go" times a repair job over it.
// bench/repair_throughput.sh runs the baseline beside it.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "tarvel/contracts/sha256.hpp"
#include "tarvel/install/installed_state.hpp"
#include "tarvel/install/job.hpp"
#include "tarvel/testing/build_maker.hpp"

#include "bench_kit.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarvel;

}  // namespace

// Talks to whoever started it over stdin and stdout: a "ready" line goes out, a line of input
// starts the timed repair, and one "repair" line gives the result. Exits 2 on a wrong argument
// count, 1 when the state cannot be written, the repair fails or it reports repaired files.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: tarvel-repair-bench <work folder> <size in MiB>\n";
    return 2;
  }
  const fs::path work = argv[1];
  // The shift turns MiB into bytes: 3 becomes 3,145,728.
  const std::uint64_t total = std::stoull(argv[2]) << 20;
  const fs::path library = work / "games";
  const fs::path game = library / "demo";
  fs::create_directories(game / "data");

  // Files of sixteen 4 MiB chunks, random bytes written straight to disk.
  constexpr std::uint64_t kChunk = 4 << 20;
  std::mt19937_64 random(42);
  nlohmann::json files = nlohmann::json::array();
  std::uint64_t chunk_count = 0;
  std::string bytes(kChunk, '\0');
  std::ofstream list(work / "files.txt");
  for (std::uint64_t made = 0; made < total;) {
    // The number is 1000 plus the files already listed, so names don't repeat: data/file1000, then
    // data/file1001.
    const std::string path = "data/file" + std::to_string(1000 + files.size());
    std::ofstream out(game / path, std::ios::binary);
    // Fed the same pieces as each chunk's own hasher, so both levels of hash match the bytes
    // written without reading the file back.
    contracts::Sha256Hasher file_hash;
    nlohmann::json chunks = nlohmann::json::array();
    std::uint64_t size = 0;
    for (int c = 0; c < 16 && made < total; ++c) {
      // The last chunk takes what is left: 70 MiB gives one file of 16 full chunks, then one of 4
      // MiB and 2 MiB, 18 chunks in all.
      const std::uint64_t n = std::min(kChunk, total - made);
      bench::fill_random(random, bytes, n);
      const std::string_view piece(bytes.data(), n);
      contracts::Sha256Hasher h;
      h.update(piece);
      file_hash.update(piece);
      out.write(piece.data(), static_cast<std::streamsize>(n));
      // The offset is the file's size before this chunk is added, so this must come before the sum
      // below: 0, then 4194304.
      chunks.push_back({{"sha256", h.finish_hex()}, {"offset", size}, {"size", n}});
      size += n;
      made += n;
      ++chunk_count;
    }
    // files.empty() is read before the entry is appended, so only the first file is marked
    // executable.
    files.push_back({{"path", path},
                     {"size", size},
                     {"sha256", file_hash.finish_hex()},
                     {"executable", files.empty()},
                     {"chunks", std::move(chunks)}});
    out.close();
    // The size is 1 just after the first append, so the mode on disk agrees with that file's
    // manifest entry.
    if (files.size() == 1) fs::permissions(game / path, fs::perms::owner_exec, fs::perm_options::add);
    list << (game / path).string() << "\n";
  }
  // Flushes the list before "ready" is printed, so a reader that waits for that line finds every
  // path.
  list.close();

  testing::BuildRecipe recipe;
  // The totals come from the loop's own counters, and a full chunk is exactly the stated maximum
  // of 4194304.
  nlohmann::json manifest = {
      {"format", "tarvel-launcher-build/1"},
      {"gameId", recipe.game_id},
      {"gameSlug", "demo"},
      {"buildId", recipe.build_id},
      {"version", "1.0.0"},
      {"platform", "linux-x64"},
      {"createdAt", "2026-03-01T12:00:00.000Z"},
      {"launch", {{"exe", files.at(0).at("path")}, {"args", nlohmann::json::array()}, {"workingDir", ""}}},
      {"chunking", {{"algo", "fastcdc"}, {"min", 262144}, {"avg", 1048576}, {"max", 4194304}}},
      {"files", files},
      {"emptyDirs", nlohmann::json::array()},
      {"totalSize", total},
      {"chunkCount", chunk_count},
  };
  // Made anew on each run; the same pair and the id "k" must serve both the signing here and the
  // trust given to the job.
  const auto key = testing::generate_ed25519_key_pair();
  const install::InstalledState state{1,
                                      "demo",
                                      recipe.game_id,
                                      recipe.build_id,
                                      "1.0.0",
                                      records::GameChannel::Stable,
                                      contracts::Platform::LinuxX64,
                                      testing::sign_manifest(manifest, key, "k"),
                                      1,
                                      "s"};
  if (auto written = install::write_installed_state(game, state); !written) {
    std::cout << "cannot write the state: " << written.error().display() << std::endl;
    return 1;
  }
  ::sync();
  // std::endl flushes, which a pipe needs: otherwise the other side could wait for this line while
  // this process waits for input.
  std::cout << "ready " << files.size() << " files " << chunk_count << " chunks" << std::endl;
  std::string go;
  // Any line starts the repair, even an empty one; end of input leaves without one and counts as
  // success.
  if (!std::getline(std::cin, go)) return 0;

  download::ChunkSourceSlot slot;
  // A repair never asks the server; the job only needs a source to be there.
  download::set_chunk_source(slot, std::make_shared<bench::Links>());
  download::BandwidthLimiter limiter(0);
  download::JobControl control;
  download::ProgressTracker tracker(std::make_shared<bench::NullSink>(), "demo", "");
  download::JobConfig config;
  frontend::Job job;
  job.kind = frontend::JobKind::Repair;
  job.game_slug = "demo";
  job.library = library;
  const download::JobRun run{slot, limiter, job, config, control, tracker, {}, std::nullopt};
  // Started after the build is made and the wait is over, so neither is in the figure.
  const auto started = std::chrono::steady_clock::now();
  const auto report =
      install::apply::install_job(run, install::apply::JobEnvironment{testing::trust(key, "k")});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!report) {
    std::cout << "repair failed: " << report.error().display() << std::endl;
    return 1;
  }
  // Time spent mending files would not be the time of checking an intact install, so no figure is
  // printed.
  if (!report->at("filesRepaired").empty()) {
    std::cout << "repair found damage in an intact install: " << report->dump() << std::endl;
    return 1;
  }
  std::cout << "repair " << seconds << " s" << std::endl;
  return 0;
}
