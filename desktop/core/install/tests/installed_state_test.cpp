#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tarvel/contracts/encoding.hpp"
#include "tarvel/install/installed_game.hpp"
#include "tarvel/install/installed_state.hpp"
#include "tarvel/install/payload_copy.hpp"
#include "tarvel/testing/build_maker.hpp"
#include "tarvel/testing/temp_dir.hpp"

namespace tarvel::install {
namespace {

namespace fs = std::filesystem;
using testing::BuildRecipe;
using testing::TempDir;

struct InstalledStateTest : ::testing::Test {
  TempDir dir;
  testing::Ed25519KeyPair key = testing::generate_ed25519_key_pair();
  contracts::TrustedKeyMap keys = testing::trust(key, "test-1");
  BuildRecipe recipe = [] {
    BuildRecipe s;
    s.files = {{"bin/game", "#!/bin/sh\n", true}, {"data.bin", "data", false}};
    s.empty_dirs = {"logs"};
    return s;
  }();
  fs::path game = dir / "demo";

  // Payload bytes whose length is no whole number of base64 groups, and a good state holding them as text.
  static std::vector<std::uint8_t> odd_bytes() {
    std::vector<std::uint8_t> bytes(200'003);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + i / 7);
    return bytes;
  }
  InstalledState good_with(std::span<const std::uint8_t> bytes) {
    auto state = good();
    state.envelope.payload = contracts::encoding::encode_base64url(bytes);
    return state;
  }

  InstalledState state_of(const contracts::Envelope& envelope) {
    return InstalledState{1,
                          "demo",
                          recipe.game_id,
                          recipe.build_id,
                          "9.9.9",
                          records::GameChannel::Beta,
                          contracts::Platform::LinuxX64,
                          envelope,
                          1767225600,
                          swap::new_swap_id()};
  }
  InstalledState good() { return state_of(testing::make_build(recipe, key, "test-1").envelope); }

  std::string read_outcome() {
    const auto read = read_installed_state(game, keys);
    return read ? "ok" : read.error().display();
  }
};

TEST_F(InstalledStateTest, WritesTheFixedFormAndReadsItBackVerified) {
  const auto state = good();
  ASSERT_TRUE(write_installed_state(game, state));
  const auto text = testing::read_file(installed_state_path(game)).value();
  EXPECT_TRUE(text.starts_with("{\n  \"schema\": 1,\n  \"gameSlug\": \"demo\",\n"));
  EXPECT_NE(text.find("  \"envelope\": {\n    \"v\": 1,\n    \"kid\": \"test-1\",\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("}"));
  EXPECT_EQ(text, installed_state_text(state));
  const auto read = read_installed_state(game, keys);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->state, state);
  EXPECT_EQ(read->manifest.launch.exe, "bin/game");
  EXPECT_TRUE(state_file_exists(game));

  const auto listed = read_installed_game(dir.path(), game, keys);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->version, "9.9.9");  // the state's, not compared with the manifest
  EXPECT_EQ(listed->size_bytes, 14U);
  EXPECT_EQ(listed->launch_exe, "bin/game");
}

// The file is written as it is made, a piece at a time; the pieces join up to the same text, also where
// a long value is cut between two pieces.
TEST_F(InstalledStateTest, ALargeStateIsWrittenAsItsWholeText) {
  auto state = good();
  state.envelope.payload = std::string(65535, 'a') + "\xC3\xA9\"\\" + std::string(70000, 'b') + "\xFF" +
                           std::string(65533, 'c') + "\xE2\x82\xAC";
  ASSERT_TRUE(write_installed_state(game, state));
  EXPECT_EQ(testing::read_file(installed_state_path(game)).value(), installed_state_text(state));
}

// A job keeps the payload decoded and writes it in base64url again: the file is the same, byte for byte,
// across the writer's slices too (a length that is no whole number of groups).
TEST_F(InstalledStateTest, AStateHoldingItsPayloadDecodedWritesTheSameText) {
  const auto bytes = odd_bytes();
  auto as_text = good_with(bytes);
  auto as_bytes = as_text;
  as_bytes.envelope.payload.clear();
  as_bytes.payload_bytes = bytes;
  ASSERT_TRUE(write_installed_state(game, as_bytes));
  EXPECT_EQ(testing::read_file(installed_state_path(game)).value(), installed_state_text(as_text));
}

// From the plan to the swap a job keeps those bytes in a file of its staging folder: the state is written
// from the file only while it holds exactly what was put there; otherwise nothing is written.
TEST_F(InstalledStateTest, AStateWhosePayloadWaitsInStagingIsWrittenOnlyFromAnIntactCopy) {
  const auto bytes = odd_bytes();
  auto as_text = good_with(bytes);
  const fs::path copy_path = game / ".tarvel" / "staging" / std::string(PayloadCopy::kName);
  const auto outside = dir.write("outside", "not the launcher's");

  struct Case {
    const char* name;
    void (*spoil)(const fs::path& copy);
    std::string outcome;  // "ok": the file is the state's whole text
  };
  const std::vector<Case> cases = {
      {"intact", [](const fs::path&) {}, "ok"},
      // Only the file it made is read: a name pointing at another file reads as the copy still.
      {"replaced under its name",
       [](const fs::path& copy) {
         fs::remove(copy);
         std::ofstream(copy) << "other bytes";
       },
       "ok"},
      {"one byte changed",
       [](const fs::path& copy) {
         const int fd = ::open(copy.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, "x", 1, 150'000), 1);
         ::close(fd);
       },
       "io: the signed manifest kept in staging has changed"},
      {"cut short", [](const fs::path& copy) { fs::resize_file(copy, 100'000); },
       "io: the signed manifest kept in staging is cut short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(game);
    fs::create_directories(copy_path.parent_path());
    // What an earlier run left under the name, even a link out of the folder, is not written through.
    fs::create_symlink(outside, copy_path);
    const auto before = good();
    ASSERT_TRUE(write_installed_state(game, before));
    const auto before_text = testing::read_file(installed_state_path(game)).value();

    auto state = as_text;
    state.envelope.payload.clear();
    auto copy = PayloadCopy::write(game, bytes);
    ASSERT_TRUE(copy) << copy.error().display();
    state.payload_copy = *copy;
    EXPECT_EQ(testing::read_file(outside).value(), "not the launcher's");
    EXPECT_EQ(fs::symlink_status(copy_path).type(), fs::file_type::regular);
    c.spoil(copy_path);

    const auto written = write_installed_state(game, state);
    EXPECT_EQ(written ? std::string("ok") : written.error().display(), c.outcome);
    EXPECT_EQ(testing::read_file(installed_state_path(game)).value(),
              written ? installed_state_text(as_text) : before_text);
    // No temporary of the refused text is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(game / ".tarvel"), fs::directory_iterator()), 2);
  }

  // The copy is made only inside a real staging folder.
  fs::remove_all(game / ".tarvel" / "staging");
  fs::create_directory_symlink(dir.make_dir("elsewhere"), game / ".tarvel" / "staging");
  const auto linked = PayloadCopy::write(game, bytes);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind(), errors::CoreErrorKind::UnsafePath);
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

// The fetched build is kept as its signed bytes: the base64 text is let go only once the signature holds,
// and the state written from the bytes reads back verified, the same as the envelope fetched.
TEST_F(InstalledStateTest, AFetchedBuildKeptDecodedIsTheSignedDocument) {
  const auto envelope = testing::make_build(recipe, key, "test-1").envelope;
  records::CurrentBuildResponse answer{recipe.build_id, "1.0.0", envelope};
  std::vector<std::uint8_t> payload;
  const auto taken = take_manifest_target(answer, "demo", contracts::Platform::LinuxX64, keys, payload);
  ASSERT_TRUE(taken) << taken.error().display();
  EXPECT_EQ(*taken, check_manifest_target({recipe.build_id, "1.0.0", envelope}, "demo",
                                          contracts::Platform::LinuxX64, keys)
                        .value());
  EXPECT_TRUE(answer.manifest.payload.empty());
  EXPECT_EQ(contracts::encoding::encode_base64url(payload), envelope.payload);

  auto state = state_of(answer.manifest);
  state.payload_bytes = std::move(payload);
  ASSERT_TRUE(write_installed_state(game, state));
  const auto read = read_installed_state(game, keys);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->state.envelope, envelope);
  EXPECT_EQ(testing::read_file(installed_state_path(game)).value(), installed_state_text(read->state));

  // A signature that does not hold keeps nothing and lets nothing go.
  auto forged = envelope;
  forged.sig = testing::make_build(recipe, testing::generate_ed25519_key_pair(), "test-1").envelope.sig;
  records::CurrentBuildResponse refused{recipe.build_id, "1.0.0", forged};
  std::vector<std::uint8_t> none;
  const auto bad = take_manifest_target(refused, "demo", contracts::Platform::LinuxX64, keys, none);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "manifest rejected: bad-signature at envelope");
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(refused.manifest, forged);
}

TEST_F(InstalledStateTest, EveryReadFailureHasItsCause) {
  EXPECT_EQ(read_outcome(), "game is not installed");

  auto state = good();
  state.schema = 2;
  ASSERT_TRUE(write_installed_state(game, state));
  EXPECT_EQ(read_outcome(), "install state unreadable: schema 2");

  const auto stranger = testing::generate_ed25519_key_pair();
  state = state_of(testing::make_build(recipe, stranger, "stranger").envelope);
  ASSERT_TRUE(write_installed_state(game, state));
  EXPECT_EQ(read_outcome(), "install state unreadable: manifest rejected: unknown-kid at envelope");
  EXPECT_EQ(swap::read_state_swap_id(game), state.swap_id);  // nothing verified

  state = good();
  state.build_id = "00000000-0000-4000-8000-000000000000";
  ASSERT_TRUE(write_installed_state(game, state));
  EXPECT_EQ(read_outcome(), "install state unreadable: state does not match its manifest");

  auto manifest = testing::make_manifest(recipe);
  manifest["files"][0]["path"] = ".Tarvel";
  manifest["launch"]["exe"] = ".Tarvel";
  ASSERT_TRUE(write_installed_state(game, state_of(testing::sign_manifest(manifest, key, "test-1"))));
  EXPECT_EQ(read_outcome(), "install state unreadable: unsafe path: .Tarvel: reserved for the launcher");

  dir.write("demo/.tarvel/installed.json", R"({"schema": 1, "swapId": 5})");
  EXPECT_EQ(read_outcome(),
            "install state unreadable: invalid type: integer `5`, expected a string at line 1 column 25");
  EXPECT_EQ(swap::read_state_swap_id(game), std::nullopt);
  EXPECT_FALSE(read_installed_game(dir.path(), game, keys));
}

TEST_F(InstalledStateTest, FolderChecksComeFirst) {
  dir.make_dir("real");
  fs::create_directory_symlink(dir / "real", game);
  EXPECT_EQ(read_outcome(), "unsafe path: " + game.string() + " is a symlink");
  fs::remove(game);
  fs::create_directories(installed_state_path(game));
  EXPECT_FALSE(state_file_exists(game));
  EXPECT_TRUE(read_outcome().starts_with("install state unreadable: Is a directory")) << read_outcome();
}

TEST_F(InstalledStateTest, FetchedBuildIsCheckedSlugThenPlatformThenBuild) {
  const auto check = [&](const BuildRecipe& s, std::string answer_build) {
    records::CurrentBuildResponse answer{std::move(answer_build), "1.0.0",
                                         testing::make_build(s, key, "test-1").envelope};
    const auto checked = check_manifest_target(answer, "demo", contracts::Platform::LinuxX64, keys);
    return checked ? std::string("ok") : checked.error().display();
  };
  auto other = recipe;
  other.game_slug = "other-game";
  other.platform = "windows-x64";
  EXPECT_EQ(check(other, "x"), "wrong build: manifest is for other-game");
  other.game_slug = "demo";
  EXPECT_EQ(check(other, "x"), "wrong build: manifest is for another platform");
  EXPECT_EQ(check(recipe, "x"), "wrong build: manifest is build " + recipe.build_id + ", not x");
  EXPECT_EQ(check(recipe, recipe.build_id), "ok");
}

TEST(SwapId, HexPartsWithACountingTail) {
  const auto first = swap::new_swap_id();
  const auto second = swap::new_swap_id();
  const auto tail = [](const std::string& id) {
    return std::stoull(id.substr(id.rfind('-') + 1), nullptr, 16);
  };
  EXPECT_EQ(tail(second), tail(first) + 1);
  EXPECT_EQ(std::count(first.begin(), first.end(), '-'), 2);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef-"), std::string::npos);
}

}  // namespace
}  // namespace tarvel::install
