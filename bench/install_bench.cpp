// Builds a synthetic build of chunk files, serves it from the fake storage on loopback, and on "go"
// times apply_build with 4 connections over it. bench/install_throughput.sh runs the baseline beside it.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "tarvel/contracts/sha256.hpp"
#include "tarvel/install/apply.hpp"
#include "tarvel/testing/fake_storage.hpp"

#include "bench_kit.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarvel;

std::uint64_t peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: tarvel-install-bench <work folder> <size in MiB>\n";
    return 2;
  }
  const fs::path work = argv[1];
  const std::uint64_t total = std::stoull(argv[2]) << 20;
  const fs::path source = work / "source";
  fs::create_directories(source);

  // Chunks of 1 to 4 MiB, sixteen to a file.
  std::mt19937_64 random(42);
  std::vector<contracts::ManifestFile> files;
  std::vector<std::pair<std::string, std::uint64_t>> chunks;
  std::string bytes;
  contracts::Sha256Hasher file_hash;
  std::ofstream groups(work / "groups.txt");
  for (std::uint64_t made = 0; made < total;) {
    if (files.empty() || files.back().chunks.size() == 16) {
      if (!files.empty()) files.back().sha256 = file_hash.finish_hex();
      files.push_back({"data/file" + std::to_string(1000 + files.size()), 0, "", false, {}});
      groups << "\n" << files.back().path;
    }
    const std::uint64_t size = std::min<std::uint64_t>(total - made, (1 << 20) + random() % (3 << 20));
    bytes.resize(size);
    bench::fill_random(random, bytes, size);
    contracts::Sha256Hasher h;
    h.update(bytes);
    const auto sha = h.finish_hex();
    file_hash.update(bytes);
    std::ofstream(source / sha, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
    auto& file = files.back();
    file.chunks.push_back({sha, file.size, size});
    file.size += size;
    chunks.emplace_back(sha, size);
    groups << " " << sha;
    made += size;
  }
  files.back().sha256 = file_hash.finish_hex();
  groups << "\n";
  groups.close();

  testing::FakeStorage storage;
  auto links = std::make_shared<bench::Links>();
  {
    std::ofstream out(work / "links.txt");
    for (const auto& [sha, size] : chunks) {
      storage.add_chunk_file(sha, source / sha, 0, size);
      links->urls[sha] = storage.sign_url(sha, 4102444800);
      out << sha << " " << links->urls[sha] << "\n";
    }
  }
  std::cout << "ready " << chunks.size() << " chunks " << files.size() << " files" << std::endl;
  std::string go;
  if (!std::getline(std::cin, go)) return 0;

  std::vector<install::apply::FileToWrite> to_write;
  for (std::size_t i = 0; i < files.size(); ++i) to_write.push_back({i, &files[i]});
  std::vector<install::apply::ChunkNeed> needs;
  std::vector<std::string> shas;
  for (const auto& [sha, size] : chunks) {
    needs.push_back({sha, size});
    shas.push_back(sha);
  }
  auto storage_client = download::fetch::storage_client();
  download::BandwidthLimiter limiter(0);
  download::JobControl control;
  download::ProgressTracker tracker(std::make_shared<bench::NullSink>(), "bench", "b");
  install::apply::JobContext job{work / "game",
                                 links,
                                 *storage_client,
                                 limiter,
                                 control,
                                 tracker,
                                 {},
                                 {},
                                 4,
                                 download::steady_now(),
                                 download::real_sleeper(),
                                 clock::system_clock()};
  std::ofstream("/proc/self/clear_refs") << "5";
  const auto started = std::chrono::steady_clock::now();
  auto stage = install::apply::stage_context(job, "b", shas);
  const auto outcome = install::apply::apply_build(stage, to_write, needs);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!outcome) {
    std::cout << "apply_build failed: " << outcome.error().display() << std::endl;
    return 1;
  }
  std::cout << "apply_build " << seconds << " s, peak " << peak_kib() / 1024 << " MiB" << std::endl;
  return 0;
}
