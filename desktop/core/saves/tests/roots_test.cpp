/*
 * Tests how save folders are worked out from an environment, a user-dirs file and a game's rules,
 * and how glob patterns match relative paths. The environment and the password lookup are passed
 * in as callables and config files are written to temporary directories, so the folder tests set
 * their own inputs instead of using the account that runs them. Table tests pin exact results and
 * error texts. The glob matcher is also compared with a slow recursive definition on small inputs,
 * then run on large inputs that would defeat such a definition.
 */
#include "tarvel/saves/roots.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarvel/saves/glob.hpp"
#include "tarvel/testing/temp_dir.hpp"

namespace tarvel::saves {
namespace {

using std::filesystem::path;

// The returned lookup owns the map, so it stays valid after the call. A name that is absent gives
// nullopt, while a name mapped to "" gives an empty string. The empty HOME test depends on that
// difference.
roots::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    const auto found = vars.find(std::string(name));
    if (found == vars.end()) return std::nullopt;
    return found->second;
  };
}

// Finds no home, so a test that passes it can get a home from the HOME variable alone.
const roots::PasswordHome kNoPasswordHome = [] { return std::optional<path>(); };

TEST(RootFoldersTest, HomeAndDocumentsComeFromTheEnvironmentAndUserDirs) {
  testing::TempDir config;
  // The config directory is still empty here, so the documents folder falls back to Documents
  // under the home.
  auto folders = roots::documents_folder(env_of({{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", config.path()}}),
                                         kNoPasswordHome);
  ASSERT_TRUE(folders);
  EXPECT_EQ(folders->home, path("/home/u"));
  EXPECT_EQ(folders->documents, path("/home/u/Documents"));
  EXPECT_EQ(folders->style, RootStyle::Linux);

  // Written only after the first lookup, which covered the missing file. The comment line and the
  // desktop entry must be passed over, and $HOME in the value must become /home/u.
  config.write("user-dirs.dirs",
               "# written by a tool\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
               "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n");
  folders = roots::documents_folder(env_of({{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", config.path()}}),
                                    kNoPasswordHome);
  ASSERT_TRUE(folders);
  EXPECT_EQ(folders->documents, path("/home/u/Docs"));
  // std::get throws if save_location returned SavesOff or an error, so this line also checks that
  // a location was produced. The {documents} token takes the user-dirs value, giving
  // /home/u/Docs/Game and not /home/u/Documents/Game.
  EXPECT_EQ(
      std::get<LocalSaveLocation>(
          save_location(
              folders, records::CloudSaves{true, std::nullopt, {{"linux-x64", {"{documents}/Game", {}, {}}}}},
              "linux-x64"))
          .root,
      path("/home/u/Docs/Game"));

  // The file is looked up under ~/.config when XDG_CONFIG_HOME is not absolute.
  testing::TempDir home;
  // An absolute value is taken as it stands, even though it lies outside the home.
  home.write(".config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"/srv/docs\"\n");
  folders = roots::documents_folder(env_of({{"HOME", home.path()}, {"XDG_CONFIG_HOME", "relative"}}),
                                    kNoPasswordHome);
  ASSERT_TRUE(folders);
  EXPECT_EQ(folders->documents, path("/srv/docs"));
}

TEST(RootFoldersTest, EmptyHomeFallsBackToThePasswordDatabaseThenToNone) {
  const roots::PasswordHome password = [] { return std::optional<path>("/home/pw"); };
  // HOME is present but empty, which has to count as missing for the password lookup to be used.
  auto folders =
      roots::documents_folder(env_of({{"HOME", ""}, {"XDG_CONFIG_HOME", "/nonexistent"}}), password);
  ASSERT_TRUE(folders);
  EXPECT_EQ(folders->home, path("/home/pw"));
  EXPECT_EQ(folders->documents, path("/home/pw/Documents"));
  // With no home from either source there is no result at all, not a result with empty paths.
  EXPECT_FALSE(roots::documents_folder(env_of({}), kNoPasswordHome));
}

TEST(RootFoldersTest, UserDirsValuesOutsideTheTwoFormsNameNoFolder) {
  // The accepted forms are $HOME/ followed by a name, and an absolute path. This input has no
  // final newline, so the last line must be read without one, and the space in the name is kept.
  EXPECT_EQ(roots::xdg_documents_dir("XDG_DOCUMENTS_DIR=\"$HOME/My Docs\"", "/h"), path("/h/My Docs"));
  EXPECT_EQ(roots::xdg_documents_dir("XDG_DOCUMENTS_DIR=\"relative/x\"\n", "/h"), std::nullopt);
  // Nothing follows $HOME/, so this names no folder and doesn't stand for the home itself.
  EXPECT_EQ(roots::xdg_documents_dir("XDG_DOCUMENTS_DIR=\"$HOME/\"\n", "/h"), std::nullopt);
  EXPECT_EQ(roots::xdg_documents_dir("#XDG_DOCUMENTS_DIR=\"/x\"\n", "/h"), std::nullopt);
}

TEST(ExpandSaveRootTest, TokensAndPathsExpandOrNameTheirFault) {
  const SaveRootFolders folders{"/home/u", "/home/u/Documents", RootStyle::Linux};
  const records::UnityNames unity{"Studio", "Game"};
  struct Case {
    std::string root;
    std::string result;  // the path, or the error message
  };
  const std::string bad = "The save folder \"";
  // Tokens are case-sensitive, so {Home} is unknown. A backslash separates parts just as a slash
  // does, and the result is written with slashes. A trailing or doubled slash leaves an empty part
  // and is refused, and C: is refused as a part under the same message.
  const Case cases[] = {
      {"{home}", "/home/u"},
      {"{documents}/Game", "/home/u/Documents/Game"},
      {"{home}\\Saved Games\\Studio", "/home/u/Saved Games/Studio"},
      {"{unityPersistentDataPath}", "/home/u/.config/unity3d/Studio/Game"},
      {"{unityPersistentDataPath}/slots", "/home/u/.config/unity3d/Studio/Game/slots"},
      {"{home}Saves", bad + "{home}Saves\" can't be used: a path after the token must start with /."},
      {"{Home}/x", bad + "{Home}/x\" can't be used: unknown token {Home}."},
      {"home/Saves", bad + "home/Saves\" can't be used: it must start with a token such as {home}."},
      {"", bad + "\" can't be used: it must start with a token such as {home}."},
      {"{home", bad + "{home\" can't be used: it must start with a token such as {home}."},
      {"{home}/", bad + "{home}/\" can't be used: it may not contain .., . or empty parts."},
      {"{home}/Saves/", bad + "{home}/Saves/\" can't be used: it may not contain .., . or empty parts."},
      {"{home}//Saves", bad + "{home}//Saves\" can't be used: it may not contain .., . or empty parts."},
      {"{documents}/../Desktop",
       bad + "{documents}/../Desktop\" can't be used: it may not contain .., . or empty parts."},
      {"{documents}/./x", bad + "{documents}/./x\" can't be used: it may not contain .., . or empty parts."},
      {"{documents}/C:/x",
       bad + "{documents}/C:/x\" can't be used: it may not contain .., . or empty parts."},
  };
  for (const Case& c : cases) {
    auto expanded = roots::expand_save_root(folders, c.root, unity);
    // The branch follows what happened, not what the row wanted. A row that expects an error but
    // expands still fails, because its path is compared with the message text.
    if (expanded) {
      EXPECT_EQ(expanded->string(), c.result) << c.root;
    } else {
      EXPECT_EQ(expanded.error().code, "save-root-invalid") << c.root;
      EXPECT_EQ(expanded.error().message, c.result) << c.root;
    }
  }
  // The same token expands in the table above; here only the missing names make it fail.
  auto no_unity = roots::expand_save_root(folders, "{unityPersistentDataPath}", std::nullopt);
  ASSERT_FALSE(no_unity);
  EXPECT_EQ(no_unity.error().message,
            bad + "{unityPersistentDataPath}\" can't be used: the game has no Unity company and product.");
  // A bad Unity name is its own error, not wrapped in the root's message.
  auto bad_company =
      roots::expand_save_root(folders, "{unityPersistentDataPath}", records::UnityNames{"A/B", "G"});
  ASSERT_FALSE(bad_company);
  EXPECT_EQ(bad_company.error(),
            errors::CommandError::from_texts("save-root-invalid", "\"A/B\" isn't a valid folder name"));
}

// The style held in the folders picks the layout, so the Windows and macOS results can be checked
// on another system. Neither result uses the documents folder /d.
TEST(ExpandSaveRootTest, UnityFolderFollowsTheStyle) {
  const records::UnityNames unity{"Studio", "Game"};
  EXPECT_EQ(*roots::unity_data_folder({"/h", "/d", RootStyle::Windows}, unity),
            path("/h/AppData/LocalLow/Studio/Game"));
  EXPECT_EQ(*roots::unity_data_folder({"/h", "/d", RootStyle::MacOs}, unity),
            path("/h/Library/Application Support/Studio/Game"));
}

TEST(CheckFolderNameTest, RefusesOnlyTheListedNames) {
  // The explicit length 3 keeps the NUL byte inside the string; without it the string would end at
  // "a", an acceptable name. The 256-byte name is one past the longest accepted, 255.
  for (const std::string& name : std::vector<std::string>{
           "", ".", "..", "a/b", "a\\b", "C:", std::string("a\0b", 3), std::string(256, 'x')}) {
    EXPECT_FALSE(roots::check_folder_name(name)) << name;
  }
  for (const std::string& name :
       std::vector<std::string>{"Saved Games", "x.", "..x", "caf\xC3\xA9", std::string(255, 'x')}) {
    EXPECT_TRUE(roots::check_folder_name(name)) << name;
  }
}

TEST(SaveLocationTest, OffUnlessEverythingNamesALocation) {
  const SaveRootFolders folders{"/home/u", "/home/u/Documents", RootStyle::Linux};
  const records::CloudSaves rules{true, std::nullopt, {{"linux-x64", {"{home}/S", {"*.sav"}, {"tmp/**"}}}}};
  records::CloudSaves disabled = rules;
  disabled.enabled = false;
  // The copy differs from the rules in its root alone, so the error below can come from nothing
  // but the unknown token.
  records::CloudSaves broken = rules;
  broken.platforms["linux-x64"].root = "{nope}";

  EXPECT_TRUE(std::holds_alternative<SavesOff>(save_location(std::nullopt, rules, "linux-x64")));
  EXPECT_TRUE(std::holds_alternative<SavesOff>(save_location(folders, std::nullopt, "linux-x64")));
  EXPECT_TRUE(std::holds_alternative<SavesOff>(save_location(folders, rules, std::nullopt)));
  // The rules list linux-x64 only, so another platform turns saves off and isn't an error.
  EXPECT_TRUE(std::holds_alternative<SavesOff>(save_location(folders, rules, "windows-x64")));
  EXPECT_TRUE(std::holds_alternative<SavesOff>(save_location(folders, disabled, "linux-x64")));
  // A root that can't be expanded is reported as an error, unlike the missing or disabled inputs
  // above, which give SavesOff.
  EXPECT_EQ(std::get<errors::CommandError>(save_location(folders, broken, "linux-x64")).code,
            "save-root-invalid");
  EXPECT_EQ(std::get<LocalSaveLocation>(save_location(folders, rules, "linux-x64")),
            (LocalSaveLocation{"/home/u/S", {"*.sav"}, {"tmp/**"}}));
}

TEST(GlobTest, MatchesByteSegmentsExactlyAsWritten) {
  struct Case {
    const char* pattern;
    const char* path;
    bool matches;
  };
  const Case cases[] = {
      {"*.sav", "slot1.sav", true},
      {"*.sav", "saves/slot1.sav", false},
      {"*.sav", "SLOT1.SAV", false},
      {"**/*.sav", "slot1.sav", true},
      {"**/*.sav", "a/b/slot1.sav", true},
      {"saves/**", "saves", true},
      {"saves/**", "saves/x", true},
      {"saves/**", "saves/a/b", true},
      {"saves/**", "other/x", false},
      {"/saves//*.dat", "saves/x.dat", true},
      {"?", "\xC3\xA9", false},
      {"??", "\xC3\xA9", true},
      {"[a].sav", "a.sav", false},
      {"[a].sav", "[a].sav", true},
      {"a\\b", "a\\b", true},
      {"a**b", "axxb", true},
      {"a**b", "ax/xb", false},
      {"*", "a/b", false},
      {"*x*y", "axbxcy", true},
      {"*x*y", "axbxc", false},
      {"a*", "*", false},
      {"*", "*", true},
      {"a*", "a*b", true},
      {"", "a", false},
      {"/", "a", false},
      {"", "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(glob::matches(c.pattern, c.path), c.matches) << c.pattern << " on " << c.path;
}

// The definition written out plainly (every way a star can end); exponential, so small inputs only.
bool plain_segment(std::string_view p, std::string_view t) {
  if (p.empty()) return t.empty();
  if (p[0] == '*') {
    // k is how many bytes the star swallows, and it must reach t.size() so that a star can take
    // everything or match an empty text. For "*b" on "ab", k = 0 compares b with a and fails, then
    // k = 1 leaves "b" and matches.
    for (std::size_t k = 0; k <= t.size(); ++k)
      if (plain_segment(p.substr(1), t.substr(k))) return true;
    return false;
  }
  // The emptiness test must come first, since t[0] and t.substr(1) need at least one byte.
  return !t.empty() && (p[0] == '?' || p[0] == t[0]) && plain_segment(p.substr(1), t.substr(1));
}
// Same scheme one level up, with whole segments in place of bytes. Only a segment that is exactly
// ** spans segments; any other goes to plain_segment, where two stars in a row match the same as
// one.
bool plain_segments(std::span<const std::string_view> p, std::span<const std::string_view> t) {
  if (p.empty()) return t.empty();
  if (p[0] == "**") {
    for (std::size_t k = 0; k <= t.size(); ++k)
      if (plain_segments(p.subspan(1), t.subspan(k))) return true;
    return false;
  }
  return !t.empty() && plain_segment(p[0], t[0]) && plain_segments(p.subspan(1), t.subspan(1));
}

TEST(GlobTest, AgreesWithThePlainDefinitionOnEverySmallPatternAndPath) {
  const std::vector<std::string_view> pattern_parts = {"**", "*", "a", "?", "a*", "*b"};
  const std::vector<std::string_view> path_parts = {"a", "ab", ""};
  // Every sequence of up to `most` parts, as segment lists.
  const auto sequences = [](const std::vector<std::string_view>& parts, std::size_t most) {
    // Starts from the empty sequence and grows while being walked, so each sequence is extended in
    // its turn. The loop uses an index because push_back can move the elements and invalidate
    // iterators.
    std::vector<std::vector<std::string_view>> out{{}};
    for (std::size_t i = 0; i < out.size(); ++i) {
      // Without this limit the list would grow for ever.
      if (out[i].size() == most) continue;
      for (const auto part : parts) {
        // Copied before the push_back, which may reallocate out and leave a reference into it
        // dangling.
        auto longer = out[i];
        longer.push_back(part);
        out.push_back(std::move(longer));
      }
    }
    return out;
  };
  std::size_t matched = 0;
  // Six parts up to length 4 give 1 + 6 + 36 + 216 + 1296 = 1555 patterns, and three parts give
  // 121 paths, so 188,155 pairs are compared.
  for (const auto& p : sequences(pattern_parts, 4)) {
    for (const auto& t : sequences(path_parts, 4)) {
      const bool expected = plain_segments(p, t);
      matched += expected ? 1 : 0;
      ASSERT_EQ(glob::match_segments(p, t), expected)
          << ::testing::PrintToString(p) << " on " << ::testing::PrintToString(t);
    }
  }
  // Agreement would mean little if every pair were a mismatch, so at least one must match.
  EXPECT_GT(matched, 0U);
  // These go to the single-segment matcher directly, so ** here is just two stars. The text a*b
  // checks that a star in the text is an ordinary byte.
  for (const char* p : {"", "*", "?", "a*", "*a", "*a*", "a?b*", "**", "*?*", "??*a"}) {
    for (const char* t : {"", "a", "b", "ab", "ba", "aab", "abab", "a*b"}) {
      EXPECT_EQ(glob::match_segment(p, t), plain_segment(p, t)) << p << " on " << t;
    }
  }
}

// Patterns come from the store: shapes that once took seconds to minutes must answer at once (the ctest
// time-out is the bound here; bench/save_patterns.sh has the figures).
TEST(GlobTest, WorstShapesAnswerAtOnce) {
  // Gives n copies of part and then last, so n + 1 pieces: joined(2, "x", "y") is "x/x/y".
  const auto joined = [](std::size_t n, std::string_view part, std::string_view last) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out.append(part).append("/");
    return out.append(last);
  };
  // The loop stops at 1022 bytes, which is 511 copies of *a, and the ending brings it to 1024
  // bytes. On a text of only a's every *a can be placed in many ways, yet the final b never fits,
  // so trying each placement would take far too long.
  const std::string star_a_b = [] {
    std::string out;
    while (out.size() < 1022) out += "*a";
    return out + "*b";
  }();
  const std::string long_a(1024, 'a');
  struct Case {
    std::string pattern;
    std::string path;
    bool matches;
  };
  // Several failing shapes are paired with a near twin that matches, so a matcher can't pass by
  // giving up early. In the last row just one path segment ends in b, while the pattern needs
  // eight that do.
  const Case cases[] = {
      {"a/" + joined(7, "**", "b"), "a/" + joined(98, "x", "y"), false},
      {"a/" + joined(7, "**", "b"), "a/" + joined(98, "x", "b"), true},
      {joined(12, "**", "z"), joined(32, "x", "y"), false},
      {joined(12, "**", "z"), joined(32, "x", "z"), true},
      {joined(6, "**/a", "b"), joined(32, "a", "a"), false},
      {joined(16, "**/*", "**"), joined(32, "x", "y"), true},
      {joined(17, "**/*", "**/q"), joined(32, "x", "y"), false},
      {star_a_b, long_a, false},
      {"*" + std::string(512, 'a') + "b", long_a, false},
      {star_a_b, long_a + "b", true},
      {"**/" + star_a_b + "/**/" + star_a_b, joined(32, long_a, long_a), false},
      {joined(8, "**/" + star_a_b, "**"), joined(16, long_a, long_a + "b"), false},
  };
  for (const Case& c : cases) {
    // Some patterns run to thousands of bytes, so the failure message shows the first 40.
    EXPECT_EQ(glob::matches(c.pattern, c.path), c.matches) << c.pattern.substr(0, 40) << "…";
  }
}

}  // namespace
}  // namespace tarvel::saves
