/*
 * Tests how build manifests are read and which rule refuses a broken one. Most cases take a sound
 * manifest, change one thing and compare the outcome text, which names both the rule and the
 * place. Cases that break two rules at once pin the order of the checks. The last tests sign
 * manifests with a fresh key, and compare the one-pass reading with the reading through JSON
 * values.
 */
#include "tarvel/contracts/build_manifest.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "../src/manifest_stream.hpp"
#include "tarvel/contracts/encoding.hpp"
#include "tarvel/testing/ed25519.hpp"

namespace tarvel::contracts {
namespace {

using nlohmann::json;

// Gives a well-formed hash that repeats for the same seed. No file content stands behind it, so
// the tests need no real data.
std::string hash_of(std::string_view seed) {
  return encoding::sha256_hex(seed);
}

// A file of `size` bytes cut into chunks of the given sizes, each chunk named after `seed` and its index.
json file(std::string path, std::uint64_t size, std::vector<std::uint64_t> chunk_sizes,
          bool executable = false, std::string seed = "") {
  // Files with different paths get different chunk names by default, such as "a#0" and "b#0".
  // Passing the same seed for two files makes them share chunks. The copy is taken before path is
  // moved away below.
  if (seed.empty()) seed = path;
  json chunks = json::array();
  std::uint64_t offset = 0;
  for (std::size_t j = 0; j < chunk_sizes.size(); ++j) {
    // Offsets are running sums, so sizes 300 and 400 give offsets 0 and 300. The sizes need not
    // add up to `size`, which lets a case build a file its chunks do not cover.
    chunks.push_back(
        {{"sha256", hash_of(seed + "#" + std::to_string(j))}, {"offset", offset}, {"size", chunk_sizes[j]}});
    offset += chunk_sizes[j];
  }
  return {{"path", std::move(path)},
          {"size", size},
          {"sha256", hash_of(seed)},
          {"executable", executable},
          {"chunks", std::move(chunks)}};
}

// The smallest sound manifest: one 10-byte game.exe in one chunk, for windows-x64.
json base_manifest() {
  // The empty lists are written as json::array() because bare braces would make a null, which the
  // shape refuses.
  return {
      {"format", "tarvel-launcher-build/1"},
      {"gameId", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"gameSlug", "star-game"},
      {"buildId", "7c9e6679-7425-40de-944b-e07fc1f90ae7"},
      {"version", "1.0.0"},
      {"platform", "windows-x64"},
      {"createdAt", "2026-03-01T12:00:00.000Z"},
      {"launch", {{"exe", "game.exe"}, {"args", json::array()}, {"workingDir", ""}}},
      {"chunking", {{"algo", "fastcdc"}, {"min", 262144}, {"avg", 1048576}, {"max", 4194304}}},
      {"files", json::array({file("game.exe", 10, {10})})},
      {"emptyDirs", json::array()},
      {"totalSize", 10},
      {"chunkCount", 1},
  };
}

// Sets the files (and the totals that follow from them, unless the case is about the totals).
void set_files(json& m, json files) {
  std::uint64_t total = 0;
  // A set, because chunkCount counts distinct hashes: a chunk shared by two files counts once.
  std::set<std::string> chunks;
  for (const auto& f : files) {
    total += f["size"].get<std::uint64_t>();
    for (const auto& c : f["chunks"]) chunks.insert(c["sha256"].get<std::string>());
  }
  // The list is moved only after the loop has read it.
  m["files"] = std::move(files);
  m["totalSize"] = total;
  m["chunkCount"] = chunks.size();
}

// Puts success and refusal into one string, so a table row can state either as plain text.
std::string outcome(const json& payload) {
  const auto manifest = BuildManifest::parse(payload);
  return manifest ? "ok" : manifest.error().fmt();
}

// One row of a table: `change` edits a sound manifest in place, and `expected` is the complete
// outcome text.
struct Case {
  std::string name;
  std::function<void(json&)> change;
  std::string expected;
};

// Each case starts from a fresh base manifest, so no change carries over to the next one.
void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    json m = base_manifest();
    c.change(m);
    EXPECT_EQ(outcome(m), c.expected) << c.name;
  }
}

// The shape has to match exactly at every level, with no extra, missing or null members. Numbers
// are judged by value and not by spelling: 1e1 is stored as a floating-point 10 and passes, while
// 10.5 and 9007199254740992, which is 2^53, do not.
TEST(BuildManifestShape, RefusesAnythingButTheExactForm) {
  // Shape refusals name no place, so the complete text ends right after "at ".
  const std::string bad = "invalid-shape at ";
  run_cases({
      {"base", [](json&) {}, "ok"},
      {"extra top member", [](json& m) { m["notes"] = ""; }, bad},
      {"extra launch member", [](json& m) { m["launch"]["x"] = 1; }, bad},
      {"extra file member", [](json& m) { m["files"][0]["mode"] = 1; }, bad},
      {"extra chunk member", [](json& m) { m["files"][0]["chunks"][0]["x"] = 1; }, bad},
      {"no chunkCount", [](json& m) { m.erase("chunkCount"); }, bad},
      {"no args", [](json& m) { m["launch"].erase("args"); }, bad},
      {"platform capital", [](json& m) { m["platform"] = "Windows-x64"; }, bad},
      {"platform windows", [](json& m) { m["platform"] = "windows"; }, bad},
      {"totalSize string", [](json& m) { m["totalSize"] = "10"; }, bad},
      {"totalSize fraction", [](json& m) { m["totalSize"] = 10.5; }, bad},
      {"totalSize negative", [](json& m) { m["totalSize"] = -1; }, bad},
      {"totalSize above 2^53-1", [](json& m) { m["totalSize"] = 9007199254740992ull; }, bad},
      {"totalSize 1e1", [](json& m) { m["totalSize"] = 1e1; }, "ok"},
      {"executable 1", [](json& m) { m["files"][0]["executable"] = 1; }, bad},
      {"executable text", [](json& m) { m["files"][0]["executable"] = "true"; }, bad},
      {"null at top", [](json& m) { m["version"] = nullptr; }, bad},
      {"null in chunk", [](json& m) { m["files"][0]["chunks"][0]["offset"] = nullptr; }, bad},
      {"not an object", [](json& m) { m = json::array(); }, bad},
      {"no files at all",
       [](json& m) {
         // Both totals go to zero to agree with the empty list. What remains wrong is that
         // launch.exe names a file that is not listed.
         m["files"] = json::array();
         m["totalSize"] = 0;
         m["chunkCount"] = 0;
       },
       "launch-exe-missing at launch.exe"},
  });

  // A linux-x64 build also needs the executable mark on its launch program, so the two are changed
  // together.
  json m = base_manifest();
  m["platform"] = "linux-x64";
  m["files"][0]["executable"] = true;
  const auto manifest = BuildManifest::parse(m);
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(manifest->platform, Platform::LinuxX64);
  EXPECT_EQ(manifest->files[0].chunks[0].size, 10u);
  EXPECT_EQ(manifest->launch.working_dir, "");
  EXPECT_EQ(as_str(Platform::MacosArm64), "macos-arm64");
  EXPECT_EQ(platform_from_str("macos-x64"), Platform::MacosX64);
  // The lookup does not fold case, so a capital letter is enough to find nothing.
  EXPECT_EQ(platform_from_str("Linux-x64"), std::nullopt);
}

// Covers the members that identify the build. The version rows sit on both sides of the
// 64-character limit, the timestamp row shows that the milliseconds are required, and the chunking
// rows show that a value one off or another spelling is refused.
TEST(BuildManifestRules, IdentityRulesInOrder) {
  run_cases({
      {"linux needs the executable mark", [](json& m) { m["platform"] = "linux-x64"; },
       "launch-exe-not-executable at launch.exe"},
      {"linux with the mark",
       [](json& m) {
         m["platform"] = "macos-arm64";
         m["files"][0]["executable"] = true;
       },
       "ok"},
      {"format", [](json& m) { m["format"] = "tarvel-launcher-build/2"; }, "format-unsupported at format"},
      {"gameId", [](json& m) { m["gameId"] = "0F8FAD5B-D9CB-469F-A165-70867728950E"; },
       "invalid-uuid at gameId"},
      {"slug before version",
       [](json& m) {
         // Breaks two rules at once; the expected text shows that the slug is checked before the
         // version.
         m["gameSlug"] = "Star Game";
         m["version"] = "";
       },
       "invalid-slug at gameSlug"},
      {"buildId", [](json& m) { m["buildId"] = "7c9e6679"; }, "invalid-uuid at buildId"},
      {"version 64", [](json& m) { m["version"] = std::string(64, '1'); }, "ok"},
      {"version 65", [](json& m) { m["version"] = std::string(65, '1'); }, "invalid-version at version"},
      {"version empty", [](json& m) { m["version"] = ""; }, "invalid-version at version"},
      {"version blank", [](json& m) { m["version"] = "1.0 beta"; }, "invalid-version at version"},
      {"version build", [](json& m) { m["version"] = "1.0.0+build.5"; }, "ok"},
      {"version underscore", [](json& m) { m["version"] = "2_0-rc.1"; }, "ok"},
      {"createdAt", [](json& m) { m["createdAt"] = "2026-03-01T12:00:00Z"; },
       "invalid-timestamp at createdAt"},
      {"chunking avg", [](json& m) { m["chunking"]["avg"] = 1048577; }, "chunking-unsupported at chunking"},
      {"chunking algo", [](json& m) { m["chunking"]["algo"] = "FastCDC"; },
       "chunking-unsupported at chunking"},
  });
}

// Paths are ordered by their bytes, where 'A' (0x41) comes before 'a' (0x61). So "a" then "A" is
// refused as unsorted, while "A" then "a" is in order and gets as far as the case collision.
TEST(BuildManifestRules, FilesAndChunks) {
  // Returns a change that owns its copy of the list, since it runs later, inside run_cases.
  const auto files = [](std::vector<json> list) {
    return [list](json& m) {
      set_files(m, list);
      // Points the launch program at the first file, so that the missing game.exe does not become
      // a second fault.
      m["launch"]["exe"] = list.front()["path"];
    };
  };
  // The row at exactly 68719476736 bytes gets past the size rule and is refused for its chunks
  // instead, which places the limit. In the mismatch rows, files that share a seed share the chunk
  // "same#0" or "other#0", so giving it another size contradicts its first use.
  run_cases({
      {"not sorted", files({file("b", 1, {1}), file("a", 1, {1})}), "files-not-sorted at files[1].path"},
      {"duplicate", files({file("a", 1, {1}), file("a", 1, {1})}), "duplicate-path at files[1].path"},
      {"a then A", files({file("a", 1, {1}), file("A", 1, {1})}), "files-not-sorted at files[1].path"},
      {"A then a", files({file("A", 1, {1}), file("a", 1, {1})}), "path-case-collision at files[1].path"},
      {"dotdot first", files({file("../x", 1, {1}), file("a", 1, {1})}), "path-dotdot at files[0].path"},
      {"size limit passes", files({file("a", 68719476736, {1})}), "chunks-not-covering at files[0].chunks"},
      {"size above limit",
       [&](json& m) {
         // One byte over the limit, with a broken hash as well: the size is reported, so it is
         // checked before the hash.
         files({file("a", 68719476737, {1})})(m);
         m["files"][0]["sha256"] = "x";
       },
       "size-too-large at files[0].size"},
      {"upper-case hash",
       [](json& m) {
         // Changes one character and keeps the length, so the upper-case letter is the only fault.
         auto sha = hash_of("x");
         sha[0] = 'A';
         m["files"][0]["sha256"] = sha;
       },
       "invalid-sha256 at files[0].sha256"},
      {"chunk hash", [](json& m) { m["files"][0]["chunks"][0]["sha256"] = "abc"; },
       "invalid-sha256 at files[0].chunks[0].sha256"},
      {"chunk 4 MiB", files({file("a", 4194304, {4194304})}), "ok"},
      {"chunk 0", files({file("a", 0, {0})}), "chunk-size-invalid at files[0].chunks[0].size"},
      {"chunk above 4 MiB", files({file("a", 4194305, {4194305})}),
       "chunk-size-invalid at files[0].chunks[0].size"},
      {"gap",
       [&](json& m) {
         // The chunks start at 0 and 8. Moving the second to 10 leaves bytes 8 and 9 uncovered,
         // while the sizes still add up to 10, so only the contiguity rule can notice.
         files({file("a", 10, {8, 2})})(m);
         m["files"][0]["chunks"][1]["offset"] = 10;
       },
       "chunks-not-contiguous at files[0].chunks[1].offset"},
      {"short cover", files({file("a", 10, {9})}), "chunks-not-covering at files[0].chunks"},
      {"empty file", files({file("a", 0, {})}), "ok"},
      {"empty file with a chunk", files({file("a", 0, {1})}), "chunks-not-covering at files[0].chunks"},
      {"chunk size mismatch", files({file("a", 5, {5}, false, "same"), file("b", 6, {6}, false, "same")}),
       "chunk-size-mismatch at files[1].chunks[0].size"},
      // The first mismatch in manifest order, whichever of the two names sorts first.
      {"two mismatches, this name first",
       files({file("a", 5, {5}, false, "same"), file("b", 3, {3}, false, "other"),
              file("c", 6, {6}, false, "same"), file("d", 4, {4}, false, "other")}),
       "chunk-size-mismatch at files[2].chunks[0].size"},
      {"two mismatches, that name first",
       files({file("a", 3, {3}, false, "other"), file("b", 5, {5}, false, "same"),
              file("c", 4, {4}, false, "other"), file("d", 6, {6}, false, "same")}),
       "chunk-size-mismatch at files[2].chunks[0].size"},
      {"shared chunk counts once",
       files({file("a", 5, {5}, false, "same"), file("b", 5, {5}, false, "same")}), "ok"},
      {"shared chunk counted twice",
       [&](json& m) {
         // Both files use the chunk "same#0", so set_files has written 1; counting it once per
         // file would give this 2.
         files({file("a", 5, {5}, false, "same"), file("b", 5, {5}, false, "same")})(m);
         m["chunkCount"] = 2;
       },
       "chunk-count-mismatch at chunkCount"},
      {"total above limit", [](json& m) { m["totalSize"] = 68719476737ull; }, "size-too-large at totalSize"},
      {"total one above", [](json& m) { m["totalSize"] = 11; }, "total-size-mismatch at totalSize"},
  });

  // The total limit is checked before the sum, even when the sum agrees.
  json m = base_manifest();
  // 16384 chunks of 4194304 bytes make 68719476736, exactly the limit for one file. The second
  // file takes the total one byte over it, although each file passes by itself.
  set_files(m, {file("a", 68719476736, std::vector<std::uint64_t>(16384, 4194304)), file("b", 1, {1})});
  m["launch"]["exe"] = "a";
  EXPECT_EQ(outcome(m), "size-too-large at totalSize");
}

// Two paths that differ only in case cannot both exist on such a disk, and neither can a file and
// a folder of the same name. These cases cover files against files, files against folders, and
// folders listed as empty that turn out to hold something.
TEST(BuildManifestRules, PathsOnACaseInsensitiveDisk) {
  // Takes the files and the empty folders together, and launches the first file so that the launch
  // rules hold.
  const auto layout = [](std::vector<json> files, std::vector<std::string> dirs) {
    return [files, dirs](json& m) {
      set_files(m, files);
      m["emptyDirs"] = dirs;
      m["launch"]["exe"] = files.front()["path"];
    };
  };
  // The literal is split because a hex escape takes every hex digit that follows, so the 'e' would
  // be read as part of it. The name folds to the same text as "STRASSE.txt", one letter becoming
  // two.
  const std::string eszett =
      "Stra\xC3\x9F"
      "e.txt";
  // Dotless i. Lower-casing alone would keep it apart from "i", yet the two are expected to
  // collide. No split is needed here, since '.' ends the escape.
  const std::string dotless_i = "\xC4\xB1.txt";
  run_cases({
      {"dirs not sorted", layout({file("f", 1, {1})}, {"b", "a"}), "empty-dirs-not-sorted at emptyDirs[1]"},
      {"dirs duplicate", layout({file("f", 1, {1})}, {"a", "a"}), "duplicate-path at emptyDirs[1]"},
      {"dir path rule", layout({file("f", 1, {1})}, {"a/"}), "path-empty-segment at emptyDirs[0]"},
      {"file and dir", layout({file("d", 1, {1})}, {"d"}), "path-case-collision at emptyDirs[0]"},
      {"sharp s", layout({file("STRASSE.txt", 1, {1}), file(eszett, 1, {1})}, {}),
       "path-case-collision at files[1].path"},
      {"dotless i", layout({file("i.txt", 1, {1}), file(dotless_i, 1, {1})}, {}),
       "path-case-collision at files[1].path"},
      {"file under file", layout({file("a", 1, {1}), file("a/b", 1, {1})}, {}),
       "path-file-dir-conflict at files[1].path"},
      {"dir under file", layout({file("a", 1, {1})}, {"A/x"}), "path-file-dir-conflict at emptyDirs[0]"},
      {"file in empty dir", layout({file("x/y", 1, {1})}, {"x"}), "empty-dir-not-empty at files[0].path"},
      {"dir in empty dir", layout({file("f", 1, {1})}, {"x", "x/y"}), "empty-dir-not-empty at emptyDirs[1]"},
      // The earliest entry that repeats a path, though the other pair's text sorts first.
      {"two collisions", layout({file("Z", 1, {1}), file("z", 1, {1})}, {"A", "a"}),
       "path-case-collision at files[1].path"},
      {"two conflicts", layout({file("b", 1, {1}), file("b/x", 1, {1})}, {"A", "a/y"}),
       "path-file-dir-conflict at files[1].path"},
      {"deep and distinct", layout({file("a/b/c", 1, {1}), file("a/b/d", 1, {1})}, {"a/e"}), "ok"},
  });
}

// The working folder must be a folder that holds a listed file, or a listed empty folder itself.
// "bi" is a prefix of "bin/game.exe" but does not end at a slash, and "a" is only a parent of the
// empty folder "a/b", so both are refused.
TEST(BuildManifestRules, LaunchProgramFolderAndArguments) {
  // Captures by value, because the change runs after this call's arguments are gone.
  const auto with = [](std::string exe, std::string working_dir, std::vector<std::string> dirs = {}) {
    return [=](json& m) {
      set_files(m, {file("bin/game.exe", 10, {10})});
      m["emptyDirs"] = dirs;
      m["launch"]["exe"] = exe;
      m["launch"]["workingDir"] = working_dir;
    };
  };
  run_cases({
      {"exe case", [](json& m) { m["launch"]["exe"] = "Game.exe"; }, "launch-exe-missing at launch.exe"},
      {"exe empty", [](json& m) { m["launch"]["exe"] = ""; }, "path-empty at launch.exe"},
      {"dir of a file", with("bin/game.exe", "bin"), "ok"},
      {"part of a name", with("bin/game.exe", "bi"), "launch-working-dir-missing at launch.workingDir"},
      {"the file itself", with("bin/game.exe", "bin/game.exe"),
       "launch-working-dir-missing at launch.workingDir"},
      {"empty dir", with("bin/game.exe", "tools", {"tools"}), "ok"},
      {"ancestor of an empty dir only", with("bin/game.exe", "a", {"a/b"}),
       "launch-working-dir-missing at launch.workingDir"},
      {"trailing slash", with("bin/game.exe", "bin/"), "path-empty-segment at launch.workingDir"},
      {"arguments",
       [](json& m) {
         // An empty argument is allowed.
         m["launch"]["args"] = {"", "--windowed"};
       },
       "ok"},
      {"NUL argument",
       [](json& m) {
         // The length is given because the string would otherwise end at the NUL, leaving a plain
         // "b" that no rule refuses. The sound first argument shows that the index in the expected
         // text is the real position.
         m["launch"]["args"] = {"--a", std::string("b\0c", 3)};
       },
       "launch-arg-invalid at launch.args[1]"},
  });
}

// Follows a manifest from signing through verification to the record, then checks that a refusal
// tells an envelope fault from a manifest fault.
TEST(BuildManifestSigned, VerifiesEndToEndAndKeepsEnvelopeFailures) {
  const auto key = testing::generate_ed25519_key_pair();
  const auto keys = testing::trust(key, "build-k");
  const std::string payload = base_manifest().dump();
  const auto envelope = testing::sign_envelope(key, "build-k", "build-manifest", payload).to_json_value();

  const auto manifest = BuildManifest::verify_signed(keys, envelope);
  ASSERT_TRUE(manifest.has_value()) << manifest.error().fmt();
  EXPECT_EQ(manifest->game_slug, "star-game");
  // Signing and verifying must not change the record: it equals the one parsed directly from the
  // same JSON.
  EXPECT_EQ(*manifest, *BuildManifest::parse(base_manifest()));

  // Same key, same payload and a valid signature; only the purpose differs, so the refusal has to
  // come from the envelope.
  const auto other = testing::sign_envelope(key, "build-k", "launcher-update", payload).to_json_value();
  const auto refused = BuildManifest::verify_signed(keys, other);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ContractError::Kind::Envelope);
  EXPECT_EQ(refused.error().fmt(), "expected purpose build-manifest, got launcher-update");

  // Here the envelope is in order and the fault lies in the signed content, so the error is of the
  // manifest kind and keeps its rule and place.
  json broken = base_manifest();
  broken["files"][0]["path"] = "../game.exe";
  const auto rule = BuildManifest::verify_signed(
      keys, testing::sign_envelope(key, "build-k", "build-manifest", broken.dump()).to_json_value());
  ASSERT_FALSE(rule.has_value());
  EXPECT_EQ(rule.error().kind, ContractError::Kind::Manifest);
  EXPECT_EQ(rule.error().fmt(), "path-dotdot at files[0].path");
}

// The signed record is read in one pass; the JSON value form of the envelope still takes the long way
// (guarded parse, shape check, reading). Both must take and refuse the same texts with the same words.
TEST(BuildManifestSigned, OnePassTakesAndRefusesWhatTheLongWayDoes) {
  const auto key = testing::generate_ed25519_key_pair();
  const auto keys = testing::trust(key, "build-k");
  // Signs the text once and verifies it through both overloads, the envelope record and its JSON
  // value. They must agree on success, and then on the record or the error text. The text returned
  // is that of the one-pass side, which the table below compares with its own expectation.
  const auto both = [&](const std::string& text) {
    const auto envelope = testing::sign_envelope(key, "build-k", "build-manifest", text);
    const auto fast = BuildManifest::verify_signed(keys, envelope);
    const auto slow = BuildManifest::verify_signed(keys, envelope.to_json_value());
    EXPECT_EQ(fast.has_value(), slow.has_value()) << text;
    if (fast && slow) {
      EXPECT_EQ(*fast, *slow) << text;
    } else if (!fast && !slow) {
      EXPECT_EQ(fast.error().fmt(), slow.error().fmt()) << text;
    }
    return fast ? std::string("ok") : fast.error().fmt();
  };

  // A richer sound manifest than the base: arguments, a working folder, empty folders, a file in
  // two chunks and a file with none. The files come to 710 bytes in 3 distinct chunks.
  json three = base_manifest();
  three["launch"]["args"] = {"-x", "--y"};
  three["launch"]["workingDir"] = "bin";
  three["launch"]["exe"] = "bin/game.exe";
  three["emptyDirs"] = {"logs/old", "saves"};
  set_files(three, json::array({file("bin/game.exe", 10, {10}, true), file("data/a.pak", 700, {300, 400}),
                                file("data/b.pak", 0, {})}));
  const std::string base = base_manifest().dump();
  // The replacements below depend on this exact text: dump() without an indent writes no spaces,
  // and the members come out sorted by name, so the document starts with buildId and each file
  // with chunks.
  const std::string good = three.dump();
  // Changes only the first occurrence, in a copy. Replacing "size":10 twice in the base text
  // therefore changes the chunk's size first and the file's size second. A pattern that is not
  // found fails the test instead of leaving the text as it was.
  const auto replace = [](std::string text, std::string_view from, std::string_view to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  // 200 lists inside each other, deeper than the guarded parse allows.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const std::string build_member = "\"buildId\":\"7c9e6679-7425-40de-944b-e07fc1f90ae7\"";
  std::string reordered = replace(good, build_member + ",", "");
  // Puts the member back just before the closing brace, so the document holds the same members
  // with buildId last.
  reordered.insert(reordered.size() - 1, "," + build_member);
  // These two texts tell the stages apart: the first is for input that does not parse as an
  // object, the second for an object of the wrong form. A parse fault wins even when an unknown
  // member comes earlier in the text.
  const std::string bad_payload = "payload is not a UTF-8 JSON object";
  const std::string bad_shape = "invalid-shape at ";
  const struct {
    std::string name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"base", base, "ok"},
      {"three files, indented", three.dump(2), "ok"},
      {"members in another order", reordered, "ok"},
      {"an unknown member", replace(good, "{\"buildId\":", "{\"zz\":0,\"buildId\":"), bad_shape},
      {"an escaped member name", replace(good, "\"path\"", "\"\\u0070ath\""), "ok"},
      {"-0 as an offset", replace(good, "\"offset\":0", "\"offset\":-0"), "ok"},
      {"1.0 and 1e1 as sizes",
       replace(replace(base, "\"size\":10", "\"size\":1e1"), "\"size\":10", "\"size\":10.0"), "ok"},
      {"a repeated member", replace(good, "{\"buildId\":", "{\"chunkCount\":1,\"buildId\":"), bad_payload},
      {"a repeated chunk member", replace(good, "\"offset\":0", "\"offset\":0,\"offset\":0"), bad_payload},
      {"a number out of range", replace(good, "\"offset\":0", "\"offset\":1e400"), bad_payload},
      {"a negative size", replace(good, "\"offset\":0", "\"offset\":-1"), bad_shape},
      {"a fraction", replace(good, "\"offset\":0", "\"offset\":0.5"), bad_shape},
      {"above 2^53 - 1", replace(good, "\"offset\":0", "\"offset\":9007199254740992"), bad_shape},
      {"null", replace(good, "\"offset\":0", "\"offset\":null"), bad_shape},
      {"an unknown member, then a syntax error",
       replace(good + "x", "{\"buildId\":", "{\"x\":1,\"buildId\":"), bad_payload},
      {"an unknown member nested too deep",
       replace(good, "{\"buildId\":", "{\"x\":" + deep + ",\"buildId\":"), bad_payload},
      {"a missing member", replace(good, "\"createdAt\":\"2026-03-01T12:00:00.000Z\",", ""), bad_shape},
      {"a file that is a list", replace(good, "[{\"chunks\"", "[[],{\"chunks\""), bad_shape},
      {"args holding a number", replace(good, "\"-x\"", "1"), bad_shape},
      {"a platform of another spelling", replace(base, "windows-x64", "Windows-x64"), bad_shape},
      {"a byte-order mark", "\xEF\xBB\xBF" + good, bad_payload},
      {"a NUL byte", replace(good, "bin/game.exe", std::string("bin/game\0exe", 12)), bad_payload},
      {"bytes that are not UTF-8", replace(good, "bin/game.exe", "bin/game\xFF.exe"), bad_payload},
      {"trailing text", good + " {}", bad_payload},
      {"a list", "[" + good + "]", bad_payload},
      {"a text", "\"x\"", bad_payload},
      {"nothing", "", bad_payload},
      {"a rule broken", replace(good, "data/a.pak", "data/../a.pak"), "path-dotdot at files[1].path"},
      {"two paths alike but for case", replace(good, "data/a.pak", "data/B.PAK"),
       "path-case-collision at files[2].path"},
      {"a file as a folder", replace(good, "data/b.pak", "data/a.pak/x"),
       "path-file-dir-conflict at files[2].path"},
      {"an empty folder with a file", replace(good, "\"logs/old\"", "\"data\""),
       "empty-dir-not-empty at files[1].path"},
  };
  for (const auto& c : cases) {
    const auto got = both(c.text);
    // Compares only as many characters as the expectation has, so it acts as a prefix. The minimum
    // means that a shorter result is compared whole, and so fails.
    EXPECT_EQ(got.substr(0, std::min(got.size(), c.expected.size())), c.expected) << c.name << ": " << got;
  }

  // The one pass itself takes the good texts; only the refusals go the long way.
  const auto streamed = detail::stream_build_manifest(good);
  // Calls the one pass directly, because verify_signed would give the same answer if every text
  // took the long way.
  ASSERT_TRUE(streamed.has_value());
  const auto parsed = BuildManifest::parse(three);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().fmt();
  EXPECT_EQ(*streamed, *parsed);
  // For a text it does not take, the one pass returns nothing; the error text comes from the long
  // way.
  EXPECT_FALSE(detail::stream_build_manifest(replace(good, "\"offset\":0", "\"offset\":0.5")).has_value());
}

}  // namespace
}  // namespace tarvel::contracts
