// Two halves of bench/install_throughput.sh, run as separate processes:
//   tarvel-install-bench serve <folder> <large|COUNTxSIZE>
//     makes a synthetic signed build in <folder> (its files under "source", the envelope, the public key,
//     the chunk links, each chunk's size, the file list for the baseline and each file's SHA-256 for
//     checking the results),
//     serves its chunks over HTTP on 127.0.0.1 from those files, prints "ready ..." and serves until its
//     standard input closes; "large" is about 2 GiB in 1,060 mixed files, COUNTxSIZE is COUNT files of
//     SIZE bytes each (SIZE a multiple of 8);
//   tarvel-install-bench install <folder> <library>
//     installs that build into <library> through the download queue (the whole install job, as the
//     launcher runs it), the current build and the chunk links answered from <folder>'s files, and
//     prints "install <seconds> s peak <MiB> MiB files <n> base <MiB> MiB after <MiB> MiB" (base: the
//     process's own size as the job starts, its table of links and the answer it hands out included,
//     what it freed before given back;
//     after: its size once the job has ended and the queue is idle).

#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarvel/contracts/sha256.hpp"
#include "tarvel/contracts/trusted_keys.hpp"
#include "tarvel/download/queue.hpp"
#include "tarvel/install/job.hpp"
#include "tarvel/testing/build_maker.hpp"
#include "tarvel/testing/fake_storage.hpp"
#include "tarvel/testing/process.hpp"

#include "bench_kit.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarvel;

constexpr std::uint64_t kChunk = 4ULL << 20;
constexpr const char* kBuildId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr const char* kVersion = "1.0.0";

struct PlannedFile {
  std::string path;
  std::uint64_t size = 0;
  std::optional<std::size_t> same_as;  ///< a file whose bytes this one repeats
};

// About 1,000 files and 2 GiB: mostly small and middling files, a tenth large ones taking the rest, a few
// empty ones and some that repeat an earlier file (their chunks are shared).
std::vector<PlannedFile> large_build(std::mt19937_64& random) {
  std::vector<PlannedFile> files;
  const auto name = [&](std::size_t i) {
    return "data/d" + std::to_string(i % 23) + "/f" + std::to_string(i) + ".bin";
  };
  std::uint64_t used = 0;
  for (std::size_t i = 0; i < 600; ++i) {
    files.push_back({name(files.size()), 1024 + random() % (256 << 10), {}});
    used += files.back().size;
  }
  for (std::size_t i = 0; i < 300; ++i) {
    files.push_back({name(files.size()), (256 << 10) + random() % (4 << 20), {}});
    used += files.back().size;
  }
  for (std::size_t i = 0; i < 40; ++i) {
    const std::size_t of = 600 + random() % 300;
    files.push_back({name(files.size()), files[of].size, of});
    used += files.back().size;
  }
  for (std::size_t i = 0; i < 20; ++i) files.push_back({name(files.size()), 0, {}});
  const std::uint64_t total = 2048ULL << 20;
  const std::size_t large = 100;
  for (std::size_t i = 0; i < large; ++i) {
    const std::uint64_t left = total > used ? total - used : 0;
    const std::uint64_t size =
        i + 1 == large ? left : left / (large - i) / 2 + random() % (left / (large - i));
    files.push_back({name(files.size()), std::min(size, left), {}});
    used += files.back().size;
  }
  return files;
}

// `count` files of `size` bytes, 200 to a folder.
std::vector<PlannedFile> many_build(std::size_t count, std::uint64_t size) {
  std::vector<PlannedFile> files;
  for (std::size_t i = 0; i < count; ++i) {
    files.push_back({"data/d" + std::to_string(i / 200) + "/f" + std::to_string(i), size, {}});
  }
  return files;
}

// "COUNTxSIZE" as its two numbers.
std::optional<std::pair<std::size_t, std::uint64_t>> many_shape(std::string_view kind) {
  std::size_t count = 0;
  std::uint64_t size = 0;
  char x = 0;
  std::istringstream in{std::string(kind)};
  if (!(in >> count >> x >> size) || x != 'x' || !in.eof() || count == 0 || size % 8 != 0)
    return std::nullopt;
  return std::pair{count, size};
}

int serve(const fs::path& folder, std::string_view kind) {
  std::mt19937_64 random(42);
  const auto shape = many_shape(kind);
  const auto planned = shape ? many_build(shape->first, shape->second) : large_build(random);
  const fs::path source = folder / "source";
  testing::FakeStorage storage;
  nlohmann::json list = nlohmann::json::array();
  std::set<std::string> distinct;
  std::ofstream links(folder / "links.txt");
  std::ofstream sizes(folder / "chunk_sizes.txt");
  std::ofstream groups(folder / "groups.txt");
  std::ofstream sums(folder / "files.sha256");
  std::vector<std::string> made;  // each planned file's source path, to repeat it
  std::uint64_t total = 0;
  std::string bytes;
  for (const auto& file : planned) {
    const fs::path path = source / file.path;
    fs::create_directories(path.parent_path());
    if (file.same_as) fs::copy_file(source / planned[*file.same_as].path, path);
    std::ofstream out;
    if (!file.same_as) out.open(path, std::ios::binary);
    contracts::Sha256Hasher whole;
    nlohmann::json chunks = nlohmann::json::array();
    groups << file.path;
    std::ifstream in;
    if (file.same_as) in.open(path, std::ios::binary);
    for (std::uint64_t offset = 0; offset < file.size; offset += kChunk) {
      const std::uint64_t size = std::min(kChunk, file.size - offset);
      bytes.resize(size);
      if (file.same_as) {
        in.read(bytes.data(), static_cast<std::streamsize>(size));
      } else {
        bench::fill_random(random, bytes, size);
        out.write(bytes.data(), static_cast<std::streamsize>(size));
      }
      contracts::Sha256Hasher h;
      h.update(bytes);
      const auto sha = h.finish_hex();
      whole.update(bytes);
      chunks.push_back({{"sha256", sha}, {"offset", offset}, {"size", size}});
      groups << " " << sha;
      if (distinct.insert(sha).second) {
        storage.add_chunk_file(sha, path, offset, size);
        links << sha << " " << storage.sign_url(sha, 4102444800) << "\n";
        sizes << sha << " " << size << "\n";
      }
    }
    groups << "\n";
    total += file.size;
    const auto file_sha = whole.finish_hex();
    sums << file_sha << "  " << file.path << "\n";
    list.push_back({{"path", file.path},
                    {"size", file.size},
                    {"sha256", file_sha},
                    {"executable", &file == &planned.front()},
                    {"chunks", std::move(chunks)}});
  }
  links.close();
  sizes.close();
  groups.close();
  sums.close();
  std::sort(list.begin(), list.end(),
            [](const auto& a, const auto& b) { return a["path"].template get<std::string>() < b["path"]; });
  const nlohmann::json manifest = {
      {"format", "tarvel-launcher-build/1"},
      {"gameId", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"gameSlug", "bench"},
      {"buildId", kBuildId},
      {"version", kVersion},
      {"platform", "linux-x64"},
      {"createdAt", "2026-03-01T12:00:00.000Z"},
      {"launch", {{"exe", planned.front().path}, {"args", nlohmann::json::array()}, {"workingDir", ""}}},
      {"chunking", {{"algo", "fastcdc"}, {"min", 262144}, {"avg", 1048576}, {"max", 4194304}}},
      {"files", std::move(list)},
      {"emptyDirs", nlohmann::json::array()},
      {"totalSize", total},
      {"chunkCount", distinct.size()},
  };
  const auto key = testing::generate_ed25519_key_pair();
  std::ofstream(folder / "envelope.json") << testing::sign_manifest(manifest, key, "bench").to_json_text();
  std::ofstream(folder / "key.txt") << key.public_base64();
  std::cout << "ready " << planned.size() << " files " << distinct.size() << " chunks " << (total >> 20)
            << " MiB" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

int install_build(const fs::path& folder, const fs::path& library) {
  auto build = bench::read_served_build(folder, kBuildId, kVersion);
  if (!build) {
    std::cerr << "install: no build in " << folder << "\n";
    return 1;
  }
  auto queue =
      bench::start_install_queue(folder / "downloads", library, build->source, std::move(build->keys));

  // The base is what the process holds, not what it freed while making its table of links: otherwise
  // the job could grow into that freed memory and its peak would look smaller than it is.
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  const auto base_kib = testing::status_kib("VmRSS:");
  const auto started = std::chrono::steady_clock::now();
  auto job = download::queue::enqueue_job(*queue, frontend::JobKind::Install, "bench", library,
                                          records::GameChannel::Stable);
  if (!job) {
    std::cerr << "install: " << job.error().display() << "\n";
    return 1;
  }
  // Where the time goes, as the page would see it: when each phase began, and when the last file was
  // written (the swap, the commit and the clean-up follow).
  std::ostringstream steps;
  std::optional<frontend::ProgressPhase> phase;
  bool written = false;
  const auto mark = [&](std::string_view what) {
    const double at = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    steps << " " << what << "@" << std::fixed << std::setprecision(2) << at;
  };
  for (;;) {
    const auto jobs = download::queue::list_jobs(*queue);
    const auto& now = jobs.front();
    if (now.progress && now.progress->phase != phase) {
      phase = now.progress->phase;
      mark(*phase == frontend::ProgressPhase::Downloading  ? "downloading"
           : *phase == frontend::ProgressPhase::Installing ? "installing"
                                                           : "other");
    }
    if (!written && phase == frontend::ProgressPhase::Installing && now.progress->bytes_total > 0 &&
        now.progress->bytes_done >= now.progress->bytes_total) {
      written = true;
      mark("written");
    }
    if (now.status == frontend::JobStatus::Done) {
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      const auto peak_kib = testing::status_kib("VmHWM:");
      // The job's thread leaves just after it marks the job done.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      std::cout << "install " << seconds << " s peak " << peak_kib / 1024 << " MiB files "
                << now.report->value("filesWritten", 0) << " base " << base_kib / 1024 << " MiB after "
                << testing::status_kib("VmRSS:") / 1024 << " MiB" << std::endl;
      std::cerr << "steps:" << steps.str() << " done@" << seconds << "\n";
      return 0;
    }
    if (now.status != frontend::JobStatus::Queued && now.status != frontend::JobStatus::Running) {
      std::cerr << "install: the job ended "
                << (now.error ? now.error->message : std::string("without an error")) << "\n";
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (argc == 4 && mode == "serve" && (std::string_view(argv[3]) == "large" || many_shape(argv[3]))) {
    return serve(argv[2], argv[3]);
  }
  if (argc == 4 && mode == "install") return install_build(argv[2], argv[3]);
  std::cerr << "usage: tarvel-install-bench serve <folder> <large|COUNTxSIZE>\n"
               "       tarvel-install-bench install <folder> <library>\n";
  return 2;
}
