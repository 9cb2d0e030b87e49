/*
 * Runs the settings commands against a fixture app and compares three things after each call: the
 * reply, the settings.json in the fixture's folder, and the events in the recording sink. A
 * successful save answers with the whole live record, writes the file and emits one
 * SettingsChangedEvent; a refused or failed one leaves all three as they were. The tests also
 * cover which links reach the opener, how the library folder is chosen, and what remains of the
 * old folder when another becomes the default.
 */
#include "tarvel/app/commands/settings.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app_fixture.hpp"
#include "tarvel/contracts/json_value.hpp"
#include "tarvel/install/installed_state.hpp"
#include "tarvel/library_dirs/library_dirs.hpp"
#include "tarvel/testing/build_maker.hpp"

namespace tarvel::app {
namespace {

namespace cmd = commands::settings;

// A file that cannot be opened gives an empty string here, which then fails in the JSON parsing of
// the caller.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A reply of another kind is recorded as a failure and read as an empty text, so the test runs on
// to its other checks instead of ending in an exception.
std::string json_reply(const host::Reply& reply) {
  EXPECT_TRUE(std::holds_alternative<host::JsonReply>(reply));
  return std::holds_alternative<host::JsonReply>(reply) ? std::get<host::JsonReply>(reply).text : "";
}

std::string text_reply(const host::Reply& reply) {
  EXPECT_TRUE(std::holds_alternative<host::TextReply>(reply));
  return std::holds_alternative<host::TextReply>(reply) ? std::get<host::TextReply>(reply).text : "";
}

// Counts this one kind of event, so other events in the sink do not disturb the expected numbers.
// Each comparison adds 0 or 1.
std::size_t settings_events(const test::RecordingSink& sink) {
  std::size_t count = 0;
  for (const auto& event : sink.events())
    count += std::holds_alternative<frontend::SettingsChangedEvent>(event);
  return count;
}

class SettingsCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { fixture_.place_state(); }
  // Builds the invocation and calls the command function directly. A name that matches none of the
  // three tests below ends up in open_external, so a new command needs its own line here.
  host::Reply call(std::string command, std::string args = "{}") {
    const auto invocation = fixture_.call("settings", command, std::move(args));
    if (command == "get_settings") return cmd::get_settings(invocation);
    if (command == "set_settings") return cmd::set_settings(invocation);
    if (command == "library_dir") return cmd::library_dir(invocation);
    return cmd::open_external(invocation);
  }
  std::filesystem::path file() const { return fixture_.folder.path() / "settings.json"; }

  test::AppFixture fixture_;
};

TEST_F(SettingsCommandsTest, NewerSchemaFromThePageIsAnsweredButTheFileSaysOne) {
  const auto answer = json_reply(call("set_settings", R"({"settings":{"schemaVersion":7,"theme":"dark"}})"));
  EXPECT_EQ(
      answer,
      R"({"schemaVersion":7,"theme":"dark","libraryDir":null,"updateChannel":"stable","checkForUpdates":true,)"
      R"("downloadLimitKib":null,"downloadConnections":4,"closeToTray":false})");
  // The file and the live copy differ on purpose: the page sent schemaVersion 7, the reply and
  // get_settings repeat 7, while the file is written with 1, the schema it is really in.
  const auto stored = contracts::parse_json_value(read_text(file())).value();
  EXPECT_EQ(stored["schemaVersion"], 1);
  EXPECT_EQ(stored["theme"], "dark");
  EXPECT_EQ(settings_events(*fixture_.sink), 1U);
  // The live copy keeps what the page sent.
  EXPECT_EQ(json_reply(call("get_settings")), answer);
}

TEST_F(SettingsCommandsTest, UnknownKeysAndTheAccountSectionSurviveARoundTrip) {
  // The replies are compared as text, so this string must list the known members in the order the
  // reply writes them, with the unknown keys after them.
  const std::string sent =
      R"({"schemaVersion":1,"theme":"system","libraryDir":"/games","updateChannel":"beta","checkForUpdates":false,)"
      R"("downloadLimitKib":512,"downloadConnections":8,"closeToTray":true,)"
      R"("account":{"offlineMode":true},"zzz":[1,{"b":null}]})";
  EXPECT_EQ(json_reply(call("set_settings", R"({"settings":)" + sent + "}")), sent);
  EXPECT_EQ(json_reply(call("get_settings")), sent);
  const auto stored = contracts::parse_json_value(read_text(file())).value();
  EXPECT_EQ(stored["account"]["offlineMode"], true);
  // A null nested inside an unknown key must be kept as null, not dropped.
  EXPECT_EQ(stored["zzz"][1]["b"], nullptr);
}

// The page sends only what it changed: every other member, the sections of other commands and unknown
// keys included, keeps its live value; a change that makes no valid record changes nothing.
TEST_F(SettingsCommandsTest, ChangesAreLaidOverTheLiveRecord) {
  const std::string live =
      R"({"schemaVersion":1,"theme":"light","libraryDir":null,"updateChannel":"beta","checkForUpdates":true,)"
      R"("downloadLimitKib":5120,"downloadConnections":4,"closeToTray":false,"account":{"offlineMode":true},)"
      R"("zzz":1})";
  // Asserted, not just expected: the partial changes below are judged against this record, and
  // this save is the first of the two events counted later.
  ASSERT_EQ(json_reply(call("set_settings", R"({"settings":)" + live + "}")), live);
  const std::string changed =
      R"({"schemaVersion":1,"theme":"dark","libraryDir":null,"updateChannel":"beta","checkForUpdates":true,)"
      R"("downloadLimitKib":5120,"downloadConnections":4,"closeToTray":true,"account":{"offlineMode":true},)"
      R"("zzz":1})";
  // Two members are sent and the other seven keep their values, so the reply equals the first
  // record with only theme and closeToTray replaced.
  EXPECT_EQ(json_reply(call("set_settings", R"({"changes":{"theme":"dark","closeToTray":true}})")), changed);
  EXPECT_EQ(json_reply(call("get_settings")), changed);
  const auto stored = contracts::parse_json_value(read_text(file())).value();
  EXPECT_EQ(stored["theme"], "dark");
  EXPECT_EQ(stored["account"]["offlineMode"], true);
  EXPECT_EQ(stored["downloadLimitKib"], 5120);
  EXPECT_EQ(settings_events(*fixture_.sink), 2U);

  // The first has the right shape but an unknown theme, so it is refused once laid over the
  // record; the other two are not objects at all. All three blame the `changes` argument, not
  // `settings`.
  for (const char* bad : {R"({"changes":{"theme":"blue"}})", R"({"changes":[]})", R"({"changes":5})"}) {
    EXPECT_TRUE(text_reply(call("set_settings", bad))
                    .starts_with("invalid args `changes` for command `set_settings`"))
        << bad;
  }
  EXPECT_EQ(json_reply(call("get_settings")), changed);
  // Still two: the full save and the good change. The three refused calls emitted nothing.
  EXPECT_EQ(settings_events(*fixture_.sink), 2U);
}

TEST_F(SettingsCommandsTest, EmptySettingsTakeEveryDefault) {
  EXPECT_EQ(
      json_reply(call("set_settings", R"({"settings":{}})")),
      R"({"schemaVersion":1,"theme":"system","libraryDir":null,"updateChannel":"stable","checkForUpdates":true,)"
      R"("downloadLimitKib":null,"downloadConnections":4,"closeToTray":false})");
  EXPECT_EQ(settings_events(*fixture_.sink), 1U);
}

TEST(SettingsCommandsFailureTest, UnwritableDataFolderRejectsWithABareTextAndChangesNothing) {
  test::AppFixture fixture;
  // A plain file stands where the data folder should be, so no settings.json can be created below
  // it. Unlike removed write permission, this also stops a superuser.
  const auto not_a_folder = fixture.folder.path() / "plain-file";
  std::ofstream(not_a_folder) << "x";
  fixture.place_state(not_a_folder);
  const auto before = cmd::get_settings(fixture.call("settings", "get_settings"));
  const auto reply =
      cmd::set_settings(fixture.call("settings", "set_settings", R"({"settings":{"theme":"light"}})"));
  EXPECT_TRUE(text_reply(reply).starts_with("settings file: ")) << text_reply(reply);
  // The save failed, so the live copy must not have taken the light theme: memory never runs ahead
  // of the file.
  EXPECT_EQ(std::get<host::JsonReply>(cmd::get_settings(fixture.call("settings", "get_settings"))).text,
            std::get<host::JsonReply>(before).text);
  EXPECT_TRUE(fixture.sink->events().empty());
}

TEST_F(SettingsCommandsTest, MalformedArgumentsAreRefusedBeforeTheBodyRuns) {
  // In order: the argument is missing, it is an array, the theme is in the wrong case, and a
  // number is null. A member may be left out and take its default, but null does not stand for the
  // default of downloadConnections.
  const char* bad[] = {R"({})", R"({"settings":[]})", R"({"settings":{"theme":"Dark"}})",
                       R"({"settings":{"downloadConnections":null}})"};
  for (const char* args : bad) {
    EXPECT_TRUE(text_reply(call("set_settings", args))
                    .starts_with("invalid args `settings` for command `set_settings`"))
        << args;
  }
  // Placing the state does not write the file, so its absence shows that none of the refused calls
  // got as far as saving.
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_TRUE(fixture_.sink->events().empty());
}

TEST_F(SettingsCommandsTest, OnlyHttpsLinksReachTheOpener) {
  // "https:" has the right scheme but no host, so checking the prefix alone would not be enough to
  // refuse it.
  for (const char* url : {"http://x", "file:///etc/passwd", "mailto:a@b.test", "not a url", "https:"}) {
    EXPECT_EQ(text_reply(call("open_external", std::string(R"({"url":)") + '"' + url + R"("})")),
              "only https links can be opened")
        << url;
  }
  EXPECT_TRUE(fixture_.opener->opened.empty());
  // The query, the percent escape and the fragment are there to show that the opener gets the link
  // unchanged, not decoded or put in another form.
  const std::string link = "https://tarvel.games/account/privacy?x=1&y=%20#top";
  EXPECT_EQ(json_reply(call("open_external", R"({"url":")" + link + R"("})")), "null");
  EXPECT_EQ(fixture_.opener->opened, std::vector<std::string>{link});
}

TEST_F(SettingsCommandsTest, LibraryFolderIsTheChosenOneOrTheDefault) {
  ::setenv("XDG_DATA_HOME", "/xdg", 1);
  // No folder is chosen yet (libraryDir is null), so the answer is built from XDG_DATA_HOME:
  // "/xdg" gives "/xdg/Tarvel Games".
  EXPECT_EQ(json_reply(call("library_dir")), R"("/xdg/Tarvel Games")");
  (void)call("set_settings", R"({"settings":{"libraryDir":"/nowhere/games"}})");
  EXPECT_EQ(json_reply(call("library_dir")), R"("/nowhere/games")");
}

TEST(SettingsCommandsFailureTest, CommandsBeforeTheStateIsPlacedAreRefused) {
  test::AppFixture fixture;
  EXPECT_EQ(std::get<host::TextReply>(cmd::get_settings(fixture.call("settings", "get_settings"))).text,
            "state not managed for field `state` on command `get_settings`");
}

TEST_F(SettingsCommandsTest, MakingAnotherFolderDefaultKeepsTheOldOneAndItsGames) {
  namespace fs = std::filesystem;
  // Paths are compared with those LibraryDirs returns, so both folders start from the resolved
  // form of the temporary folder, without symbolic links.
  const auto old_dir = fs::canonical(fixture_.folder.path()) / "old-games";
  const auto new_dir = fs::canonical(fixture_.folder.path()) / "new-games";
  fs::create_directories(new_dir);
  json_reply(call("set_settings", R"({"settings":{"libraryDir":")" + old_dir.string() + R"("}})"));

  // The same pair and the key id "k" sign the build's envelope here and make up the trust handed
  // to LibraryDirs below; the two must stay in step.
  const auto key = testing::generate_ed25519_key_pair();
  testing::BuildRecipe recipe;
  recipe.files = {{"game", "x", true}};
  install::InstalledState state{1,
                                "demo",
                                recipe.game_id,
                                recipe.build_id,
                                "1.0.0",
                                records::GameChannel::Stable,
                                contracts::Platform::LinuxX64,
                                testing::make_build(recipe, key, "k").envelope,
                                1,
                                "s"};
  // The game is installed in the old folder before the default moves, so the switch has something
  // it could lose.
  ASSERT_TRUE(install::write_installed_state(old_dir / "demo", state));

  json_reply(call("set_settings", R"({"settings":{"libraryDir":")" + new_dir.string() + R"("}})"));
  const library_dirs::LibraryDirs dirs(fixture_.folder.path() / "downloads", new_dir,
                                       testing::trust(key, "k"));
  const auto infos = dirs.describe();
  // The new default comes first although it holds no game; the former one follows with its single
  // game still counted.
  ASSERT_EQ(infos.size(), 2U);
  EXPECT_EQ(infos[1].path, old_dir);
  EXPECT_EQ(infos[1].games, 1U);
  ASSERT_EQ(dirs.installed_games().size(), 1U);
  EXPECT_EQ(dirs.installed_games()[0].dir, old_dir / "demo");

  // Saving the same folder again adds nothing.
  json_reply(call("set_settings", R"({"settings":{"libraryDir":")" + new_dir.string() + R"("}})"));
  EXPECT_EQ(dirs.list().size(), 2U);
}

}  // namespace
}  // namespace tarvel::app
