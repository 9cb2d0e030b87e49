// Two halves of bench/save_restore.sh, run as separate processes:
//   tarvel-save-restore-bench serve <folder> <files> <bytes>
//     makes a save of <files> files of <bytes> each in <folder>/source (in 100 folders; one file of
//     <bytes> when <files> is 1, its bytes repeating within deflate's window so it packs small), packs
//     it, serves it as the head of a game's slot from a fake store on 127.0.0.1, prints "ready <url>" and
//     serves until its standard input closes;
//   tarvel-save-restore-bench restore <url> <play folder> <home>
//     brings that save down into <home>/Saves with the sync before a launch, as the launcher does, and
//     prints "restore <seconds> s files <n> base <KiB> peak <KiB> download <s> check <s> replace <s>
//     rest <s>" (base: its VmRSS before the sync; peak: its VmHWM after it; then where the time went: to
//     the download's last byte, from there to the restore's first step (the archive checked, the folder
//     planned), its steps, and what follows its last step).
// And those of bench/save_upload.sh:
//   tarvel-save-restore-bench make <folder> <bytes> <noise bytes>
//     makes a save in <folder>: "world.sav" of <bytes> packing small, as above, and "noise.sav" of
//     <noise bytes> that deflate can't shrink (none when 0);
//   tarvel-save-restore-bench store
//     serves an empty fake store on 127.0.0.1, prints "ready <url>" and serves until its input closes;
//   tarvel-save-restore-bench upload <url> <play folder> <home>
//     sends <home>/Saves up with the sync after play, as the launcher does, and prints "upload <seconds>
//     s base <KiB> peak <KiB>" (as for a restore).

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "fake_store.hpp"
#include "tarvel/clock/clock.hpp"
#include "tarvel/saves/archive.hpp"
#include "tarvel/saves/sync_run.hpp"
#include "tarvel/testing/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarvel;

constexpr const char* kGame = "game";
const std::vector<std::string> kSaves{"**/*.sav"};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

void make_source(const fs::path& source, std::uint64_t files, std::uint64_t bytes) {
  std::mt19937_64 random(112);
  std::string block(files == 1 ? 16 << 10 : bytes, '\0');
  for (auto& c : block) c = static_cast<char>(random());
  if (files == 1) {
    fs::create_directories(source);
    std::ofstream out(source / "world.sav", std::ios::binary);
    for (std::uint64_t written = 0; written < bytes; written += block.size()) {
      block[written / block.size() % block.size()] ^= 1;
      out.write(block.data(),
                static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), bytes - written)));
    }
    return;
  }
  for (std::uint64_t i = 0; i < files; ++i) {
    const fs::path dir = source / ("region" + std::to_string(i % 100));
    if (i < 100) fs::create_directories(dir);
    std::memcpy(block.data(), &i, std::min<std::size_t>(sizeof i, block.size()));  // each file its own
    std::ofstream(dir / ("chunk" + std::to_string(i) + ".sav"), std::ios::binary)
        .write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

int serve(const fs::path& folder, std::uint64_t files, std::uint64_t bytes) {
  const fs::path source = folder / "source";
  if (!fs::exists(source)) make_source(source, files, bytes);
  auto scan = saves::scan_save_folder(source, kSaves, {});
  if (!scan) fail(scan.error().message);
  auto archive = saves::pack_saves(*scan);
  if (!archive) fail(archive.error().message);
  saves::test::FakeStore store;
  store.seed(kGame, "default", *archive, "Other-PC");
  std::cout << "ready " << store.server().base_url() << " files " << scan->files.size() << " archive "
            << archive->size() << std::endl;
  archive->clear();
  archive->shrink_to_fit();
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

void make_noise(const fs::path& path, std::uint64_t bytes) {
  std::mt19937_64 random(113);
  std::string block(1 << 20, '\0');
  std::ofstream out(path, std::ios::binary);
  for (std::uint64_t written = 0; written < bytes; written += block.size()) {
    for (std::size_t at = 0; at < block.size(); at += 8) {
      const std::uint64_t word = random();
      std::memcpy(block.data() + at, &word, 8);
    }
    out.write(block.data(),
              static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), bytes - written)));
  }
}

int store() {
  saves::test::FakeStore store;
  std::cout << "ready " << store.server().base_url() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

// The save sync of a computer whose game keeps its saves in <home>/Saves, and a client for the store.
struct Computer {
  Computer(const std::string& url, const fs::path& play, const fs::path& home)
      : sync(play, saves::SaveRootFolders{home, home / "Documents"}, "Bench-PC", clock::system_clock(),
             true) {
    saves::SyncState state;
    state.rules = records::CloudSaves{true, std::nullopt, {{"linux-x64", {"{home}/Saves", kSaves, {}}}}};
    state.platform = "linux-x64";
    if (!saves::sync::store_sync_state(sync, kGame, state)) fail("the sync state can't be stored");
    client = saves::test::store_client(url);
  }
  saves::SaveSync sync;
  std::shared_ptr<const api::ApiClient> client;
};

int upload(const std::string& url, const fs::path& play, const fs::path& home) {
  Computer computer(url, play, home);
  const std::uint64_t base = testing::status_kib("VmRSS:");
  const auto start = std::chrono::steady_clock::now();
  auto result = saves::sync::sync_after_exit(computer.sync, kGame, computer.client);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!result) fail("the upload failed: " + result.error().message);
  if (!std::holds_alternative<frontend::outcome::Uploaded>(*result)) fail("the save did not go up");
  std::cout << "upload " << took.count() << " s base " << base << " peak " << testing::status_kib("VmHWM:")
            << std::endl;
  return 0;
}

int restore(const std::string& url, const fs::path& play, const fs::path& home) {
  Computer computer(url, play, home);
  saves::SaveSync& sync = computer.sync;
  const auto& client = computer.client;
  // Where the time went: the download's end, the restore's first and last step.
  using Clock = std::chrono::steady_clock;
  Clock::time_point downloaded{};
  Clock::time_point first_step{};
  Clock::time_point last_step{};
  sync.set_download_observer([&](std::string_view, std::uint64_t done, std::uint64_t total) {
    if (done == total) downloaded = Clock::now();
  });
  sync.set_restore_observer([&](std::uint64_t) {
    last_step = Clock::now();
    if (first_step == Clock::time_point{}) first_step = last_step;
    return std::error_code();
  });
  const std::uint64_t base = testing::status_kib("VmRSS:");
  const auto start = Clock::now();
  auto result = saves::sync::sync_before_launch(sync, kGame, client);
  const auto end = Clock::now();
  const std::chrono::duration<double> took = end - start;
  const auto seconds = [](Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
  };
  if (!result) fail("the restore failed: " + result.error().message);
  const auto files = saves::scan_save_folder(home / "Saves", kSaves, {});
  std::cout << "restore " << took.count() << " s files " << (files ? files->files.size() : 0) << " base "
            << base << " peak " << testing::status_kib("VmHWM:") << " download " << seconds(start, downloaded)
            << " check " << seconds(downloaded, first_step) << " replace " << seconds(first_step, last_step)
            << " rest " << seconds(last_step, end) << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "serve")
    return serve(args[1], std::stoull(args[2]), std::stoull(args[3]));
  if (args.size() == 4 && args[0] == "restore") return restore(args[1], args[2], args[3]);
  if (args.size() == 4 && args[0] == "make") {
    make_source(args[1], 1, std::stoull(args[2]));
    if (std::stoull(args[3]) > 0) make_noise(fs::path(args[1]) / "noise.sav", std::stoull(args[3]));
    return 0;
  }
  if (args.size() == 1 && args[0] == "store") return store();
  if (args.size() == 4 && args[0] == "upload") return upload(args[1], args[2], args[3]);
  std::fprintf(stderr,
               "usage: tarvel-save-restore-bench serve <folder> <files> <bytes> | restore <url> <play> <home>"
               " | make <folder> <bytes> <noise bytes> | store | upload <url> <play> <home>\n");
  return 2;
}
