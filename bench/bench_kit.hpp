#pragma once
// What the install, repair and installed-state benchmarks share: a sink that drops the progress, a chunk
// source that answers from a table of links, the build a storage process left in a folder, the random
// bytes their synthetic builds are made of, and a game's signed state as a job writes it.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "tarvel/contracts/envelope.hpp"
#include "tarvel/contracts/trusted_keys.hpp"
#include "tarvel/download/chunk_source.hpp"
#include "tarvel/download/queue.hpp"
#include "tarvel/frontend/event_sink.hpp"
#include "tarvel/install/installed_state.hpp"
#include "tarvel/install/job.hpp"
#include "tarvel/testing/build_maker.hpp"

namespace tarvel::bench {

/// Ends the benchmark with `what` on the error stream.
[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

class NullSink final : public frontend::EventSink {
 public:
  void emit(frontend::CoreEvent) override {}
};

/// Hands out the link of each chunk in `urls` (a chunk missing there is not found) and `current` as the
/// current build (not found without one).
class Links final : public download::ChunkSource {
 public:
  std::map<std::string, std::string> urls;
  std::optional<records::CurrentBuildResponse> current;
  std::expected<records::CurrentBuildResponse, errors::CoreError> current_build(
      std::string_view, contracts::Platform, records::GameChannel) override {
    if (!current) return std::unexpected(errors::CoreError::not_found());
    return *current;
  }
  std::expected<records::ChunkUrlsResponse, errors::CoreError> chunk_urls(
      std::string_view, std::span<const std::string> shas) override {
    records::ChunkUrlsResponse answer{{}, "2099-01-01T00:00:00Z", std::time(nullptr)};
    for (const auto& sha : shas) {
      const auto link = urls.find(sha);
      if (link == urls.end()) return std::unexpected(errors::CoreError::not_found());
      answer.urls[sha] = link->second;
    }
    return answer;
  }
};

/// A build as a storage process leaves it in `folder`: its signed envelope ("envelope.json"), the
/// signer's public key ("key.txt", trusted as "bench") and a link per chunk ("links.txt", "sha url"
/// lines). None when the envelope or key can't be read.
struct ServedBuild {
  std::shared_ptr<Links> source;
  contracts::TrustedKeyMap keys;
};

inline std::optional<ServedBuild> read_served_build(const std::filesystem::path& folder, std::string build_id,
                                                    std::string version) {
  const auto read_text = [&](const char* name) {
    std::ifstream in(folder / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  auto envelope = contracts::Envelope::from_json_text(read_text("envelope.json"));
  auto key = contracts::decode_public_key(read_text("key.txt"));
  if (!envelope || !key) return std::nullopt;
  ServedBuild build{std::make_shared<Links>(), {}};
  build.source->current = records::CurrentBuildResponse{std::move(build_id), std::move(version), *envelope};
  std::ifstream links(folder / "links.txt");
  std::string sha;
  std::string url;
  while (links >> sha >> url) build.source->urls[sha] = url;
  build.keys.emplace("bench", *key);
  return build;
}

/// The download queue as the launcher runs it, its file in `downloads_dir`, its jobs taking builds and
/// links from `source` and trusting `keys`, started over `library`.
inline std::shared_ptr<download::DownloadQueue> start_install_queue(
    const std::filesystem::path& downloads_dir, const std::filesystem::path& library,
    std::shared_ptr<Links> source, contracts::TrustedKeyMap keys) {
  install::apply::JobEnvironment env;
  env.keys = std::move(keys);
  auto slot = std::make_shared<download::ChunkSourceSlot>();
  download::set_chunk_source(*slot, std::move(source));
  download::QueueOptions options;
  options.downloads_dir = downloads_dir;
  std::filesystem::create_directories(options.downloads_dir);
  options.chunk_source = slot;
  options.events = std::make_shared<NullSink>();
  options.config.platform = contracts::Platform::LinuxX64;
  options.hooks = install::queue_hooks(std::move(env));
  auto queue = download::queue::load_queue(std::move(options));
  const std::vector<std::filesystem::path> libraries{library};
  download::queue::start_queue(*queue, libraries);
  return queue;
}

/// Overwrites the first `n` bytes of `bytes` (whole 8-byte words) with the next numbers of `random`.
inline void fill_random(std::mt19937_64& random, std::string& bytes, std::uint64_t n) {
  for (std::uint64_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t v = random();
    std::memcpy(bytes.data() + i, &v, 8);
  }
}

/// The state a job writes for a game of `files` files of a few bytes (one chunk each, the first one its
/// program, "data/0/file0.bin") in `library`/`slug`, signed by `key` under "bench"; false when it can't
/// be written.
inline bool write_signed_state(const std::filesystem::path& library, const std::string& slug,
                               std::size_t files, const testing::Ed25519KeyPair& key) {
  testing::BuildRecipe recipe;
  recipe.game_slug = slug;
  recipe.chunk_size = 4096;
  recipe.files.reserve(files);
  for (std::size_t i = 0; i < files; ++i) {
    recipe.files.push_back({"data/" + std::to_string(i % 100) + "/file" + std::to_string(i) + ".bin",
                            "content of file " + std::to_string(i), i == 0});
  }
  const auto build = testing::make_build(recipe, key, "bench");
  const install::InstalledState state{1,
                                      slug,
                                      recipe.game_id,
                                      recipe.build_id,
                                      recipe.version,
                                      records::GameChannel::Stable,
                                      contracts::Platform::LinuxX64,
                                      build.envelope,
                                      1,
                                      "bench-swap"};
  return install::write_installed_state(library / slug, state).has_value();
}

}  // namespace tarvel::bench
