/*
 * Checks how settings are read from and written to a JSON file, and the exact text they become.
 * read_settings returns the settings or a typed error, while load_settings turns an error into
 * defaults; several tests call both on the same file and then look at what is left in the folder.
 * Invalid content ends up beside the file as settings.json.corrupt, whereas a newer schema or an
 * I/O failure leaves the file in place. Whole texts are compared, so a change in member order,
 * indentation or error wording shows up here.
 */
#include <gtest/gtest.h>

#include "tarvel/settings/settings_file.hpp"
#include "temp_folder.hpp"

namespace tarvel::settings {
namespace {

namespace fs = std::filesystem;

// The member order, the two-space indent and the missing final newline all count, since the file
// is compared byte for byte. An unset folder or limit is written as null rather than left out.
constexpr const char* kDefaultsFile =
    "{\n"
    "  \"schemaVersion\": 1,\n"
    "  \"theme\": \"system\",\n"
    "  \"libraryDir\": null,\n"
    "  \"updateChannel\": \"stable\",\n"
    "  \"checkForUpdates\": true,\n"
    "  \"downloadLimitKib\": null,\n"
    "  \"downloadConnections\": 4,\n"
    "  \"closeToTray\": false\n"
    "}";

class SettingsFile : public testing_support::TempFolderTest {
 protected:
  fs::path file() const { return settings_path(root_); }
  fs::path corrupt() const { return root_ / "settings.json.corrupt"; }
};

TEST_F(SettingsFile, DefaultsAreWrittenInTheExactIndentedForm) {
  EXPECT_EQ(file(), root_ / "settings.json");
  ASSERT_TRUE(save_settings(Settings{}, file()));
  EXPECT_EQ(read(file()), kDefaultsFile);
  EXPECT_EQ(read_settings(file()), Settings{});
}

// Members that aren't known are kept in the tail and written after the eight known ones in byte
// order, which puts capital "Theme" before "account". Nested objects are sorted too ("a-game"
// before "b-game", "x" before "y"), while arrays keep their order.
TEST_F(SettingsFile, UnknownKeysSurviveARewriteSortedAfterTheFixedMembers) {
  write(file(),
        "{\"zzz\": [1, {\"y\": {}, \"x\": []}], \"closeToTray\": true, \"Theme\": \"loud\",\n"
        " \"gameOptions\": {\"b-game\": {\"args\": \"-w\"}, \"a-game\": null},\n"
        " \"theme\": \"light\", \"theme\": {\"dark\": null}, \"libraryDir\": \"C:\\\\Games\",\n"
        "        \"account\": {\"offlineMode\": true}, \"downloadLimitKib\": 512, \"schemaVersion\": 0}");
  const Settings loaded = load_settings(file());
  EXPECT_EQ(loaded.theme, Theme::Dark) << "the later of two members wins";
  EXPECT_EQ(loaded.library_dir, fs::path("C:\\Games"));
  EXPECT_EQ(loaded.tail.size(), 4u);
  ASSERT_TRUE(save_settings(loaded, file()));
  EXPECT_EQ(read(file()),
            "{\n"
            "  \"schemaVersion\": 1,\n"
            "  \"theme\": \"dark\",\n"
            "  \"libraryDir\": \"C:\\\\Games\",\n"
            "  \"updateChannel\": \"stable\",\n"
            "  \"checkForUpdates\": true,\n"
            "  \"downloadLimitKib\": 512,\n"
            "  \"downloadConnections\": 4,\n"
            "  \"closeToTray\": true,\n"
            "  \"Theme\": \"loud\",\n"
            "  \"account\": {\n"
            "    \"offlineMode\": true\n"
            "  },\n"
            "  \"gameOptions\": {\n"
            "    \"a-game\": null,\n"
            "    \"b-game\": {\n"
            "      \"args\": \"-w\"\n"
            "    }\n"
            "  },\n"
            "  \"zzz\": [\n"
            "    1,\n"
            "    {\n"
            "      \"x\": [],\n"
            "      \"y\": {}\n"
            "    }\n"
            "  ]\n"
            "}");
  // The input said schema 0 and the rewritten file says 1, yet both load as equal settings.
  EXPECT_EQ(read_settings(file()), loaded) << "a second round trip changes nothing";
}

TEST_F(SettingsFile, SchemaVersionRules) {
  struct Case {
    const char* content;
    std::optional<SettingsError> error;  // none: loads with schema 1
  };
  const SettingsError bad_version = SettingsError::invalid("schemaVersion");
  // A missing version, 0 and 1 all load as 1. Higher integers, tried at 2 and at the largest
  // 32-bit value 4294967295, report a newer schema; 4294967296 no longer fits and is invalid.
  // Spelling matters as well: 1.0, 1e0 and -0 are refused although their values are 1 and 0.
  const Case cases[] = {
      {R"({"schemaVersion": 0})", std::nullopt},
      {R"({"schemaVersion": 1})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"schemaVersion": 2})", SettingsError::newer_schema(2)},
      {R"({"schemaVersion": 4294967295})", SettingsError::newer_schema(4294967295u)},
      {R"({"schemaVersion": 1.0})", bad_version},
      {R"({"schemaVersion": 1e0})", bad_version},
      {R"({"schemaVersion": -1})", bad_version},
      {R"({"schemaVersion": -0})", bad_version},
      {R"({"schemaVersion": "1"})", bad_version},
      {R"({"schemaVersion": null})", bad_version},
      {R"({"schemaVersion": true})", bad_version},
      {R"({"schemaVersion": [1]})", bad_version},
      {R"({"schemaVersion": 4294967296})", bad_version},
      {R"([1])", SettingsError::invalid("not a JSON object")},
      {R"("settings")", SettingsError::invalid("not a JSON object")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // Clears the previous round's copy, so the checks below see only what this case did;
    // fs::remove on a missing file is not an error.
    fs::remove(corrupt());
    write(file(), c.content);
    const auto result = read_settings(file());
    if (!c.error) {
      ASSERT_TRUE(result) << result.error().text();
      EXPECT_EQ(result->schema_version, 1u);
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), *c.error);
    EXPECT_EQ(load_settings(file()), Settings{});
    // Only invalid content is moved. A file with a newer schema stays in place, so its content is
    // still there for the launcher that wrote it.
    const bool moved_aside = c.error->kind == SettingsErrorKind::Invalid;
    EXPECT_EQ(fs::exists(file()), !moved_aside);
    EXPECT_EQ(fs::exists(corrupt()), moved_aside);
    if (moved_aside) {
      EXPECT_EQ(read(corrupt()), c.content);
    }
  }
  EXPECT_EQ(SettingsError::newer_schema(2).text(),
            "settings file is from a newer launcher (schema 2, this one knows 1)");
  EXPECT_EQ(bad_version.text(), "settings file is not valid: schemaVersion");
}

// The corrupt file is not cleared between rounds: the first replaces "older", and each later one
// has to replace the copy from the round before.
TEST_F(SettingsFile, BrokenContentIsMovedAsideReplacingAnOlderCorruptFile) {
  write(corrupt(), "older");
  // The third text is well-formed JSON whose only error is the unknown value "Dark", so one bad
  // member value sends the whole file aside just as a syntax error does.
  for (const std::string& content : {std::string(), std::string(" \n\t"),
                                     std::string("{\"theme\": \"Dark\"}"), std::string("{\"a\": 1,}")}) {
    SCOPED_TRACE(content);
    write(file(), content);
    const auto result = read_settings(file());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, SettingsErrorKind::Invalid);
    EXPECT_EQ(load_settings(file()), Settings{});
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(read(corrupt()), content);
  }
}

TEST_F(SettingsFile, ParseErrorsNameLineAndColumn) {
  struct Case {
    const char* content;
    const char* detail;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\n  \"theme\": }", "expected value at line 2 column 12"},
      {"{\"a\": 1,}", "trailing comma at line 1 column 9"},
      {"{} {}", "trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    write(file(), c.content);
    EXPECT_EQ(read_settings(file()), std::unexpected(SettingsError::invalid(c.detail)));
  }
}

// Failing to read the bytes is an Io error, unlike content that was read and found wrong.
// load_settings still answers with defaults, but the file or folder is not moved and no corrupt
// copy appears.
TEST_F(SettingsFile, UnreadableFilesAreLeftWhereTheyAre) {
  // Bytes that are not UTF-8.
  write(file(), "{\"libraryDir\": \"D:\\\\Spiele\xff\"}");
  auto result = read_settings(file());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, SettingsErrorKind::Io);
  EXPECT_EQ(result.error().text(), "settings file: stream did not contain valid UTF-8");
  EXPECT_EQ(load_settings(file()), Settings{});
  EXPECT_TRUE(fs::exists(file()));
  EXPECT_FALSE(fs::exists(corrupt()));

  // A folder where the file should be.
  fs::remove(file());
  fs::create_directories(file() / "inside");
  result = read_settings(file());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), SettingsError::io_failure(std::error_code(EISDIR, std::system_category())));
  EXPECT_EQ(load_settings(file()), Settings{});
  EXPECT_TRUE(fs::is_directory(file()));
  EXPECT_FALSE(fs::exists(corrupt()));
}

TEST_F(SettingsFile, MissingFileGivesDefaultsAndCreatesNothing) {
  EXPECT_EQ(read_settings(file()), Settings{});
  EXPECT_EQ(load_settings(root_ / "none" / "settings.json"), Settings{});
  EXPECT_TRUE(fs::is_empty(root_));
}

TEST_F(SettingsFile, SaveFailuresLeaveTheOldStateAlone) {
  // A folder with something in it can't be replaced by a file, which makes the save fail without
  // changing permissions.
  fs::create_directories(file() / "inside");
  const auto onto_folder = save_settings(Settings{}, file());
  ASSERT_FALSE(onto_folder);
  EXPECT_EQ(onto_folder.error().kind, SettingsErrorKind::Io);
  EXPECT_EQ(onto_folder.error().text().rfind("settings file: ", 0), 0u);
  EXPECT_TRUE(fs::is_directory(file()));

  Settings odd;
  // The byte 0xff never occurs in UTF-8, so this path can't be written as a JSON string, and the
  // save is refused as Invalid rather than Io.
  odd.library_dir = fs::path("/games/\xff");
  const auto bad_path = save_settings(odd, root_ / "other.json");
  ASSERT_FALSE(bad_path);
  EXPECT_EQ(bad_path.error(), SettingsError::invalid("path contains invalid UTF-8 characters"));
  EXPECT_FALSE(fs::exists(root_ / "other.json"));
}

// The page form writes the record's own version 7, while the file form writes 1 for the same
// record. A limit of 0 prints as 0, not null, because zero is a set value and null means none.
TEST(SettingsText, PageFormIsCompactWithTheRecordsOwnSchemaVersion) {
  Settings settings;
  settings.schema_version = 7;
  settings.download_limit_kib = 0;
  settings.tail["zzz"] = nlohmann::json::object({{"k", "v\n"}});
  EXPECT_EQ(settings_json_text(settings, SettingsTextForm::Page),
            R"({"schemaVersion":7,"theme":"system","libraryDir":null,"updateChannel":"stable",)"
            R"("checkForUpdates":true,"downloadLimitKib":0,"downloadConnections":4,"closeToTray":false,)"
            R"("zzz":{"k":"v\n"}})");
  EXPECT_EQ(settings_json_text(settings, SettingsTextForm::File)->rfind("{\n  \"schemaVersion\": 1,\n", 0),
            0u);
}

TEST(SettingsText, TailNumbersAreSpelledAlikeInTheFileAndThePage) {
  Settings settings;
  // Both forms must spell doubles the same way: 1e20 keeps its exponent, 1e15 is written out in
  // full with a trailing .0, and -0.0 keeps its sign.
  settings.tail["n"] = nlohmann::json::array({1e20, 1.5, -0.0, 1.5e-7, 1e15});
  const auto page = settings_json_text(settings, SettingsTextForm::Page);
  const auto file = settings_json_text(settings, SettingsTextForm::File);
  ASSERT_TRUE(page && file);
  EXPECT_TRUE(page->ends_with(R"("n":[1e20,1.5,-0.0,1.5e-7,1000000000000000.0]})")) << *page;
  EXPECT_TRUE(
      file->ends_with("  \"closeToTray\": false,\n  \"n\": [\n    1e20,\n    1.5,\n    -0.0,\n    1.5e-7,\n"
                      "    1000000000000000.0\n  ]\n}"))
      << *file;
}

}  // namespace
}  // namespace tarvel::settings
