#pragma once
// What the local store sells: three games with their pages, pictures, news and signed builds, made
// when the store starts. Pure data once made; read from any thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tarvel/records/game_detail.hpp"
#include "tarvel/records/page.hpp"
#include "tarvel/records/store.hpp"
#include "tarvel/testing/build_maker.hpp"
#include "tarvel/testing/ed25519.hpp"

namespace tarvel::local_store {

struct Game {
  records::GameDetail detail;
  /// Newest first.
  std::vector<records::NewsPost> news;
  /// In the person's library from the start (a grant); otherwise it must be claimed.
  bool owned_at_start = false;
  testing::MadeBuild build;
  std::string build_id;
  std::string version;
};

struct CatalogueOptions {
  /// Address of a picture by its file name ("lantern-keep-capsule.png").
  std::function<std::string(std::string_view)> picture_url;
  /// How long each game runs before it writes its save and exits.
  int game_seconds = 3;
  /// When set, each game runs until this file shows instead (a test lets it end), then takes the file
  /// away, writes its save and exits.
  std::filesystem::path game_release;
  /// Each game ignores the polite stop signal, so a stop waits before it forces the end.
  bool ignore_term = false;
};

struct Catalogue {
  std::vector<Game> games;                      ///< in store order
  std::map<std::string, std::string> pictures;  ///< file name -> PNG bytes

  [[nodiscard]] const Game* find(std::string_view slug) const;
  [[nodiscard]] const Game* find_build(std::string_view build_id) const;
  [[nodiscard]] records::GameSummary summary(const Game& game) const;
};

/// Kid of the build-manifest key the catalogue's builds are signed with.
inline constexpr std::string_view kBuildKid = "local-build-1";

/// The three games, their builds signed by `build_key`.
Catalogue make_catalogue(const CatalogueOptions& options, const testing::Ed25519KeyPair& build_key);

/// The folder (below $HOME) where the game of `slug` keeps its saves, as its cloud-save rules name it.
std::string save_folder_below_home(std::string_view slug);

/// A `width` x `height` RGB PNG shading from `from` to `to` (0xRRGGBB), left to right.
std::string make_png(int width, int height, std::uint32_t from, std::uint32_t to);

}  // namespace tarvel::local_store
