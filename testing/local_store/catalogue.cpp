/*
 * Builds a small fixed catalogue of made-up games in memory: store details, gradient pictures,
 * news and a signed build whose program is a generated shell script. make_catalogue drives
 * everything: it walks a table of seeds, and for each one draws the PNGs, fills in the store
 * record and hands the files to the build maker. The script and the cloud-save rule take their
 * folder from the same function, so what a game writes is where its rule looks. Apart from what
 * the options and the key bring in, the content comes from constants and a seeded generator, so
 * pictures and data files come out the same on each run. The lookups return pointers into the
 * catalogue's own list.
 */
#include "catalogue.hpp"

#include <zlib.h>

#include <array>
#include <cstdlib>

namespace tarvel::local_store {
namespace {

std::uint32_t crc(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

void put32(std::string& out, std::uint32_t value) {
  // Highest byte first, the order PNG wants for its numbers: 460 is 0x000001CC and goes out as 00
  // 00 01 CC.
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

void chunk(std::string& out, std::string_view type, std::string_view data) {
  // The length counts the data alone, while the checksum below covers type and data together. An
  // empty chunk such as IEND therefore has length 0 but still a checksum over its four type
  // letters.
  put32(out, static_cast<std::uint32_t>(data.size()));
  std::string typed(type);
  typed += data;
  out += typed;
  put32(out, crc(typed));
}

// Bytes that do not compress, so a build's data file really travels in several chunks.
std::string noise(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  // The shifts and xors below would turn a zero state into zeros for ever, so the lowest bit is
  // forced on. As a result an even seed and the odd one after it give the same bytes.
  std::uint32_t x = seed | 1U;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xFF);
  }
  return out;
}

// A path in single quotes for the shell.
std::string shell_quoted(const std::string& text) {
  std::string quoted = "'";
  // Nothing can be escaped inside single quotes, so each quote closes the string, adds an escaped
  // quote and opens it again: it's becomes 'it'\''s'.
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The game: runs a few seconds (or until its release shows), adds a line to its save file where its
// cloud-save rules look, exits.
std::string game_script(std::string_view title, std::string_view slug, const CatalogueOptions& options) {
  // This folder, like the title, lands inside double quotes in the script without any escaping, so
  // slugs and titles must stay free of double quotes, dollar signs, backticks, backslashes and
  // line breaks.
  const std::string folder = save_folder_below_home(slug);
  // A held game looks for its release a few times a second; one the test never lets go gives up after
  // half an hour, so none is left running for good.
  const std::string runs = options.game_release.empty()
                               ? "sleep " + std::to_string(options.game_seconds) + "\n"
                               : "release=" + shell_quoted(options.game_release.string()) +
                                     "\n"
                                     "waited=0\n"
                                     "while [ ! -e \"$release\" ] && [ $waited -lt 9000 ]; do sleep 0.2; "
                                     "waited=$((waited + 1)); done\n"
                                     "rm -f \"$release\"\n";
  // With ignore_term the empty trap comes before the wait, and the sleep commands inherit the
  // ignored signal, so TERM sent to the whole group does not cut the run short. The release file
  // is removed once seen, so the next run waits for a new one. The save line is appended, not
  // rewritten, so the file grows with each finished run.
  return "#!/bin/sh\n"
         "# " +
         std::string(title) +
         ": a stand-in game for trying the launcher.\n"
         "set -eu\n" +
         std::string(options.ignore_term ? "trap '' TERM\n" : "") +
         "saves=\"${HOME:?}/" +
         folder +
         "\"\n"
         "mkdir -p \"$saves\"\n"
         "echo \"" +
         std::string(title) + " is running\"\n" + runs +
         "echo \"played $(date -u +%Y-%m-%dT%H:%M:%SZ)\" >> \"$saves/progress.sav\"\n"
         "echo \"" +
         std::string(title) + " saved and ended\"\n";
}

// Filled by position in make_catalogue, so a field moved here must move in every seed as well.
struct GameSeed {
  std::string slug, title, id, build_id, short_text, description;
  records::PriceModel price;
  std::string price_display;
  bool owned;
  std::uint32_t colour_from, colour_to;
  std::size_t data_bytes;
  std::vector<std::pair<std::string, std::string>> news;  // title, body, oldest first
};

records::Requirements tier(std::uint64_t memory_mb, std::uint64_t storage_mb) {
  return {"Debian 12 or newer", "Any 64-bit processor", memory_mb, "Any with OpenGL 3.3", storage_mb};
}

}  // namespace

std::string save_folder_below_home(std::string_view slug) {
  return ".local/share/tarvel-local-games/" + std::string(slug);
}

// Each row is one filter byte followed by three bytes per pixel, so a 64 by 64 picture has 64 *
// 193 = 12352 raw bytes before compression.
std::string make_png(int width, int height, std::uint32_t from, std::uint32_t to) {
  std::string raw;
  for (int y = 0; y < height; ++y) {
    raw += '\0';  // no filter
    for (int x = 0; x < width; ++x) {
      for (int shift = 16; shift >= 0; shift -= 8) {
        const int a = static_cast<int>((from >> shift) & 0xFF);
        const int b = static_cast<int>((to >> shift) & 0xFF);
        // Blends each channel from left to right, reaching `to` exactly in the last column. For 29
        // to 244 at width 460, column 229 gives 29 + 215 * 229 / 459 = 136. The max keeps a
        // picture one pixel wide from dividing by zero.
        raw += static_cast<char>(a + (b - a) * x / std::max(width - 1, 1));
      }
    }
  }
  // compressBound gives the worst-case size; compress2 then overwrites packed_size with the real
  // one, and the string is cut to it so no padding ends up in the IDAT chunk.
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()), 9) != Z_OK) {
    std::abort();
  }
  packed.resize(packed_size);
  std::string header;
  put32(header, static_cast<std::uint32_t>(width));
  put32(header, static_cast<std::uint32_t>(height));
  // The explicit length is needed because the text holds zero bytes, at which a plain literal
  // would end.
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB
  std::string out("\x89PNG\r\n\x1a\n", 8);
  chunk(out, "IHDR", header);
  chunk(out, "IDAT", packed);
  chunk(out, "IEND", "");
  return out;
}

// The pointer leads into `games`, so it holds only until that list changes or the catalogue goes
// away. An unknown slug gives nullptr.
const Game* Catalogue::find(std::string_view slug) const {
  for (const auto& game : games) {
    if (game.detail.slug == slug) return &game;
  }
  return nullptr;
}

const Game* Catalogue::find_build(std::string_view build_id) const {
  for (const auto& game : games) {
    if (game.build_id == build_id) return &game;
  }
  return nullptr;
}

records::GameSummary Catalogue::summary(const Game& game) const {
  const auto& d = game.detail;
  std::optional<std::string> capsule, icon;
  // If several media share a kind the last one wins; without a capsule or icon that field stays
  // empty.
  for (const auto& media : d.media) {
    if (media.kind == records::MediaKind::Capsule) capsule = media.url;
    if (media.kind == records::MediaKind::Icon) icon = media.url;
  }
  return {d.id, d.slug, d.title, d.short_text, capsule, icon, d.platforms, d.price, d.released_at};
}

Catalogue make_catalogue(const CatalogueOptions& options, const testing::Ed25519KeyPair& build_key) {
  const std::vector<GameSeed> seeds = {
      {"lantern-keep",
       "Lantern Keep",
       "6f1c1c64-3b1e-4c55-9d0e-2a4b3c5d6e71",
       "b6a1e7f2-0c4d-4e8a-9f1b-3c2d5e6f7a81",
       "Keep the lights burning through a long night.",
       "# Lantern Keep\n\nA quiet game about **keeping the lights on**.\n\n"
       "- Tend six lanterns\n- Mind the oil\n- Wait for dawn\n\n"
       "Made for trying the launcher: it runs for a few seconds and saves your progress.",
       records::PriceModel::Free,
       "Free",
       false,
       0x1d3557,
       0xf4a261,
       3 * 1024 * 1024 + 12345,
       {{"Lantern Keep is out", "The keep opens its gates today. **Welcome!**"},
        {"Patch 1.0.1 notes", "- Oil lasts *a little* longer\n- Fixed the third lantern's flicker"},
        {"Behind the lanterns", "How we drew the lights: [our notes](https://example.test/notes)."},
        {"Night festival", "## This weekend\n\nEvery lantern burns twice as bright."},
        {"Thank you", "A thousand keepers lit their first lantern this week."}}},
      {"tidepool",
       "Tidepool",
       "0d9a7e4c-5b6f-4a1e-8c2d-7e3f4a5b6c92",
       "c7b2f8a3-1d5e-4f9b-8a2c-4d3e6f7a8b92",
       "Sort the shells before the tide comes back.",
       "# Tidepool\n\nA calm puzzle on the shore. Already in your library: a gift for trying the launcher.",
       records::PriceModel::Free,
       "Free",
       true,
       0x0b6e4f,
       0xa8dadc,
       600 * 1024,
       {{"Tidepool arrives", "Shells, crabs and one very patient starfish."}}},
      {"northwind-rally",
       "Northwind Rally",
       "a4e5b6c7-d8e9-4f0a-9b1c-2d3e4f5a6b03",
       "d8c3a9b4-2e6f-4a0c-9b3d-5e4f7a8b9c03",
       "Race the coast road against the wind.",
       "# Northwind Rally\n\nNot on sale in this store yet.",
       records::PriceModel::TestPaid,
       "$9.99",
       false,
       0x6a040f,
       0xffba08,
       300 * 1024,
       {{"Coming soon", "The coast road opens later this year."}}},
  };

  Catalogue catalogue;
  for (const auto& seed : seeds) {
    Game game;
    auto& d = game.detail;
    d.id = seed.id;
    d.slug = seed.slug;
    d.title = seed.title;
    d.short_text = seed.short_text;
    d.description_md = seed.description;
    const auto picture = [&](const std::string& name, int w, int h, std::uint32_t from, std::uint32_t to) {
      const std::string file = seed.slug + "-" + name + ".png";
      // Stores the bytes under the same file name the address is made from, so slugs must differ
      // or one game's pictures would replace another's.
      catalogue.pictures[file] = make_png(w, h, from, to);
      return options.picture_url(file);
    };
    d.media = {
        {seed.slug + "-capsule", records::MediaKind::Capsule,
         picture("capsule", 460, 215, seed.colour_from, seed.colour_to), seed.title, std::nullopt},
        {seed.slug + "-icon", records::MediaKind::Icon,
         picture("icon", 64, 64, seed.colour_to, seed.colour_from), seed.title + " icon", std::nullopt},
        {seed.slug + "-shot-1", records::MediaKind::Screenshot,
         picture("shot-1", 640, 360, seed.colour_from, 0xffffff), "A screenshot of " + seed.title,
         std::nullopt},
        {seed.slug + "-shot-2", records::MediaKind::Screenshot,
         picture("shot-2", 640, 360, 0x000000, seed.colour_to), "Another screenshot of " + seed.title,
         std::nullopt},
    };
    d.age_rating = {"PEGI", 7, {"Mild peril"}};
    d.system_requirements = {{"linux-x64", {tier(2048, 64), tier(4096, 128)}}};
    d.platforms = {"linux-x64"};
    d.price = {seed.price, seed.price_display};
    d.released_at = "2026-03-01T00:00:00Z";
    d.cloud_saves.enabled = true;
    // The pattern matches the progress.sav that the game script writes in this folder. A change to
    // the script's folder or file ending has to be made here too.
    d.cloud_saves.platforms = {
        {"linux-x64", {"{home}/" + save_folder_below_home(seed.slug), {"**/*.sav"}, {}}}};

    // Newest first, one day apart.
    for (std::size_t i = seed.news.size(); i-- > 0;) {
      const std::string day = (i + 1 < 10 ? "2026-03-0" : "2026-03-") + std::to_string(i + 1) + "T09:00:00Z";
      game.news.push_back({"news-" + seed.slug + "-" + std::to_string(i + 1), seed.id, seed.news[i].first,
                           seed.news[i].second, day});
    }

    game.owned_at_start = seed.owned;
    // The same id goes into the recipe below, so the build that find_build returns is the one made
    // under that id.
    game.build_id = seed.build_id;
    game.version = "1.0.0";
    testing::BuildRecipe recipe;
    recipe.game_slug = seed.slug;
    recipe.game_id = seed.id;
    recipe.build_id = seed.build_id;
    recipe.version = game.version;
    recipe.platform = "linux-x64";
    recipe.files = {
        {"bin/" + seed.slug + ".sh", game_script(seed.title, seed.slug, options), true},
        {"data/world.dat", noise(seed.data_bytes, static_cast<std::uint32_t>(seed.data_bytes)), false},
        {"README.txt", seed.title + "\n\n" + seed.short_text + "\n", false},
    };
    recipe.empty_dirs = {"logs"};
    game.build = testing::make_build(recipe, build_key, kBuildKid);
    // Moving the game out leaves `d` referring to an emptied record, so this has to stay the last
    // step of the loop.
    catalogue.games.push_back(std::move(game));
  }
  return catalogue;
}

}  // namespace tarvel::local_store
