// Makes a game folder as a first install of N files leaves it when the launcher is killed after the
// swap moved the last file in and before the commit: every file at its place, no staged copy, the
// journal listing them all, no "installed.json". The next start rolls every file back to staging.
//   tarvel-interrupted-swap <game folder> <N>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tarvel/install/journal.hpp"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  using namespace tarvel;
  if (argc != 3) {
    std::fprintf(stderr, "usage: tarvel-interrupted-swap <game folder> <files>\n");
    return 2;
  }
  const fs::path game = argv[1];
  const auto files = std::strtoull(argv[2], nullptr, 10);
  const std::string slug = game.filename().string();
  install::swap::Journal journal;
  journal.swap_id = "0123456789abcdef0123456789abcdef";
  journal.new_state = install::InstalledState{1,
                                              slug,
                                              "0f8fad5b-d9cb-469f-a165-70867728950e",
                                              "7c9e6679-7425-40de-944b-e07fc1f90ae7",
                                              "1.0.0",
                                              records::GameChannel::Stable,
                                              contracts::Platform::LinuxX64,
                                              contracts::Envelope{},
                                              1,
                                              journal.swap_id};
  journal.ops.reserve(files);
  for (unsigned long long i = 0; i < files; ++i) {
    const std::string folder = "data/" + std::to_string(i % 100);
    const std::string path = folder + "/file" + std::to_string(i) + ".bin";
    if (i < 100) {
      fs::create_directories(game / folder);
      journal.new_dirs.push_back(folder);
    }
    std::ofstream(game / path) << "content of file " << i;
    journal.ops.push_back({path, "staging/files/" + std::string(64, 'a') + "-" + std::to_string(i), false});
  }
  journal.new_dirs.insert(journal.new_dirs.begin(), "data");
  fs::create_directories(game / ".tarvel" / "staging" / "files");
  std::ofstream(install::swap::journal_path(game)) << install::swap::journal_text(journal);
  std::printf("%s: %llu files moved in, journal written\n", game.c_str(), files);
  return 0;
}
