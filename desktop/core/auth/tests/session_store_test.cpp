/*
 * Checks the JSON form of a session and the stores that keep it between runs. The first tests
 * cover the text itself: what reading accepts, what writing produces and how it is slimmed to fit
 * a size limit. The FileStore tests then save, damage and reload a key file and a sealed file in a
 * temporary folder. The last one lets open_token_store choose between those files and a
 * FakeBackend keyring, and follows a session as it moves from one to the other.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>

#include "fake_secret_backend.hpp"
#include "tarvel/auth/session.hpp"
#include "tarvel/auth/token_store.hpp"
#include "tarvel/testing/odd_files.hpp"
#include "tarvel/testing/temp_dir.hpp"

namespace tarvel::auth {
namespace {

// Reading accepts absent optional keys, but writing spells each of them out as null, in a fixed
// order and without blanks.
TEST(SessionText, CompactFormWithEveryKey) {
  const auto read = Session::from_json_text(R"({"person":{"sub":"s"},"clientId":"c"})");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(
      read->to_json_text(),
      R"({"person":{"sub":"s","name":null,"email":null},"clientId":"c","refreshToken":null,"accessToken":null,)"
      R"("accessExpiresAt":null})");
  const Session full{{"s", "N", "e"}, "c", "R", "A", -5};
  EXPECT_EQ(*Session::from_json_text(full.to_json_text()), full);
  // The array form may leave out its last two places, the access token and its expiry, but not the
  // refresh token before them. The person inside needs all three of its places, as the refused
  // list shows.
  EXPECT_EQ(*Session::from_json_text(R"([["s",null,null],"c",null])"),
            (Session{{"s", {}, {}}, "c", {}, {}, {}}));

  // The second text is only a fragment the error message must contain: the key at fault, the
  // element count, the expected type or the trailing text. The rest of the wording may change
  // freely.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"person":{"sub":"s"}})", "clientId"},
      {R"({"clientId":"c"})", "person"},
      {R"({"person":{"sub":"s"},"clientId":"c","clientId":"c"})", "clientId"},
      {R"({"person":{},"clientId":"c"})", "sub"},
      {R"([["s",null,null],"c"])", "2"},
      {R"([["s",null],"c",null])", "2"},
      {R"({"person":{"sub":"s"},"clientId":"c","accessExpiresAt":1.5})", "i64"},
      {R"({"person":{"sub":"s"},"clientId":"c"} x)", "trailing"},
  };
  for (const auto& [text, named] : refused) {
    const auto failed = Session::from_json_text(text);
    ASSERT_FALSE(failed) << text;
    EXPECT_NE(failed.error().text().find(named), std::string::npos) << failed.error().text();
  }
}

// A text of exactly 2000 bytes is stored whole. At 2001 the access token and its expiry are both
// written as null, while the session object itself is left unchanged.
TEST(SessionText, StoredTextCountsBytes) {
  // The access token starts as an empty string and not as nullopt, so the base size already counts
  // its two quotes and each token byte then adds exactly one byte. The "é" loop stops with fewer
  // than two bytes to spare, and at most one "x" fills the gap.
  Session session{{"s", std::nullopt, std::nullopt}, "c", "R", "", 1};
  const std::size_t base = session.to_json_text().size();
  // "é" is two bytes: the limit is in bytes, not characters.
  std::string token;
  while (base + token.size() + 2 <= 2000) token += "\xC3\xA9";
  while (base + token.size() < 2000) token += "x";
  session.access_token = token;
  ASSERT_EQ(session.to_json_text().size(), 2000U);
  EXPECT_EQ(session.stored_text(), session.to_json_text());
  session.access_token = token + "x";
  const std::string slim = session.stored_text();
  EXPECT_NE(slim.find(R"("accessToken":null,"accessExpiresAt":null)"), std::string::npos);
  EXPECT_EQ(session.access_token, token + "x");  // the session in memory keeps it
}

// Unwraps a load: a store error fails the running test, while "nothing stored" comes back as
// nullopt. Comparing with nullopt therefore also demands that load() reported no error.
std::optional<std::string> loaded(const TokenStore& store) {
  auto value = store.load();
  EXPECT_TRUE(value) << value.error();
  return value ? *value : std::nullopt;
}

// The mask drops the file type bits, leaving text such as "600" for an owner-only file.
std::string mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  char text[8];
  std::snprintf(text, sizeof text, "%o", info.st_mode & 0777);
  return text;
}

// Gives each test its own temporary folder. Stores made by one test share the same data folder, so
// a second store can try to open what the first one saved.
class FileStore : public ::testing::Test {
 protected:
  // The id file is named after the id's first nine characters, which leaves out the line feed:
  // "machine-a\n" and "machine-a" use one file, and "machine-b\n" gets another. Making a store for
  // a second machine thus leaves the first one's id alone.
  std::shared_ptr<EncryptedFileStore> store(const std::string& machine_id = "machine-a\n") {
    return EncryptedFileStore::make(folder(),
                                    {dir_.write("machine-id-" + machine_id.substr(0, 9), machine_id)});
  }
  std::filesystem::path folder() const { return dir_ / "data" / "com.tarvel.launcher"; }
  testing::TempDir dir_;
};

TEST_F(FileStore, SavesPrivateFilesAndReadsThemBack) {
  const auto files = store();
  // The "é" makes the byte count differ from the character count, so the size check below counts
  // bytes.
  const std::string text = R"({"person":{"sub":"é"}})";
  ASSERT_TRUE(files->save(text));
  EXPECT_EQ(mode_of(folder()), "700");
  EXPECT_EQ(mode_of(folder() / "session.key"), "600");
  EXPECT_EQ(mode_of(folder() / "session.enc"), "600");
  EXPECT_EQ(std::filesystem::file_size(folder() / "session.key"), 32U);
  EXPECT_EQ(std::filesystem::file_size(folder() / "session.enc"), text.size() + 28);
  EXPECT_EQ(loaded(*files), std::optional<std::string>(text));
  // The machine id is trimmed: the same id without its line feed opens the pair.
  EXPECT_EQ(loaded(*store("machine-a")), std::optional<std::string>(text));
  // Another machine's id can't open the pair, and that reads as nothing stored, not as an error.
  EXPECT_EQ(loaded(*store("machine-b\n")), std::optional<std::string>());

  // A temporary file left by an interrupted save must not block the next one.
  dir_.write("data/com.tarvel.launcher/session.tmp", "left over");
  EXPECT_TRUE(files->save("second"));
  EXPECT_EQ(loaded(*files), std::optional<std::string>("second"));
  // The sealed file is 28 bytes longer than its text, so an empty text gives a file of exactly 28
  // bytes. It loads as an empty string, which is distinct from nothing stored.
  EXPECT_TRUE(files->save(""));
  EXPECT_EQ(std::filesystem::file_size(folder() / "session.enc"), 28U);
  EXPECT_EQ(loaded(*files), std::optional<std::string>(""));

  ASSERT_TRUE(files->clear());
  EXPECT_FALSE(std::filesystem::exists(folder() / "session.key"));
  EXPECT_FALSE(std::filesystem::exists(folder() / "session.enc"));
  // Clearing an already empty store succeeds too.
  EXPECT_TRUE(files->clear());
  EXPECT_EQ(loaded(*files), std::optional<std::string>());
}

TEST_F(FileStore, UnreadableStatesReadAsNothingAndLoadCreatesNoKey) {
  const auto files = store();
  ASSERT_TRUE(files->save("text"));
  // Kept for the end of the test, where it is put back without any key.
  const std::string sealed = *dir_.read("data/com.tarvel.launcher/session.enc");

  dir_.write("data/com.tarvel.launcher/session.key", std::string(31, 'k'));
  EXPECT_EQ(loaded(*files), std::optional<std::string>());
  // Loading leaves the unusable key as it was; only a save may replace it.
  EXPECT_EQ(std::filesystem::file_size(folder() / "session.key"), 31U);
  ASSERT_TRUE(files->save("again"));  // a wrong-sized key is replaced
  EXPECT_EQ(std::filesystem::file_size(folder() / "session.key"), 32U);
  EXPECT_EQ(loaded(*files), std::optional<std::string>("again"));

  std::string tampered = *dir_.read("data/com.tarvel.launcher/session.enc");
  // Flipping a single bit is enough for the whole text to be rejected, so no altered text comes
  // back.
  tampered[14] = static_cast<char>(tampered[14] ^ 1);
  dir_.write("data/com.tarvel.launcher/session.enc", tampered);
  EXPECT_EQ(loaded(*files), std::optional<std::string>());
  // One byte short of the 28 that even an empty text needs.
  dir_.write("data/com.tarvel.launcher/session.enc", std::string(27, 'x'));
  EXPECT_EQ(loaded(*files), std::optional<std::string>());

  std::filesystem::remove(folder() / "session.key");
  dir_.write("data/com.tarvel.launcher/session.enc", sealed);
  EXPECT_EQ(loaded(*files), std::optional<std::string>());
  // A key made during a load could not open the existing text, so load must leave the folder
  // without one.
  EXPECT_FALSE(std::filesystem::exists(folder() / "session.key"));
}

// The data folder is the user's: a FIFO at either file's name reads as nothing stored, never as a wait
// for a writer, and the next save puts a file in its place.
TEST_F(FileStore, AFifoAtAFilesNameReadsAsNothingStored) {
  for (const char* name : {"session.enc", "session.key"}) {
    SCOPED_TRACE(name);
    // Starts each round from an empty folder, so the FIFO planted in the first round can't affect
    // the second.
    std::filesystem::remove_all(folder());
    const auto files = store();
    ASSERT_TRUE(files->save("text"));
    const auto at = folder() / name;
    testing::plant_odd_file(at, testing::OddFile::Fifo);
    // The starting text is neither outcome of a load, so the check for nullopt passes only if the
    // load really ran and assigned its result.
    std::optional<std::string> read = "not read";
    EXPECT_TRUE(testing::ends_without_waiting_on([&] { read = loaded(*files); }, at));
    EXPECT_EQ(read, std::nullopt);
    EXPECT_TRUE(testing::ends_without_waiting_on([&] { EXPECT_TRUE(files->save("again")); }, at));
    EXPECT_EQ(loaded(*files), std::optional<std::string>("again"));
  }
}

// An empty, working keyring takes over the text from the files, and the pair is removed
// afterwards. A keyring that fails to open or doesn't answer within the time limit leaves the
// encrypted files in use.
TEST_F(FileStore, KeyringChoiceAndMigration) {
  const auto files = store();
  ASSERT_TRUE(files->save("from files"));
  const auto usable = std::make_shared<FakeBackend>(FakeBackend::Mode::Usable);
  const auto chosen = open_token_store(files, usable, std::chrono::seconds(5));
  EXPECT_EQ(chosen->kind(), TokenStoreKind::Keychain);
  EXPECT_EQ(usable->value(), std::optional<std::string>("from files"));
  EXPECT_FALSE(std::filesystem::exists(folder() / "session.key"));
  EXPECT_FALSE(std::filesystem::exists(folder() / "session.enc"));

  // A keyring that already holds a session keeps it; the pair stays.
  ASSERT_TRUE(files->save("older"));
  usable->set_value("kept");
  EXPECT_EQ(loaded(*open_token_store(files, usable, std::chrono::seconds(5))),
            std::optional<std::string>("kept"));
  EXPECT_TRUE(std::filesystem::exists(folder() / "session.enc"));

  // A failing save leaves the pair.
  const auto refusing = std::make_shared<FakeBackend>(FakeBackend::Mode::Usable);
  refusing->fail_store();
  const auto kept = open_token_store(files, refusing, std::chrono::seconds(5));
  // The keychain's error reaches the caller, and the save does not fall back to the files: they
  // still hold "older".
  EXPECT_EQ(kept->save("x").error(), "keychain: Cannot create an item in a locked collection");
  EXPECT_EQ(loaded(*files), std::optional<std::string>("older"));

  EXPECT_EQ(open_token_store(files, std::make_shared<FakeBackend>(FakeBackend::Mode::Failing),
                             std::chrono::seconds(5))
                ->kind(),
            TokenStoreKind::EncryptedFile);
  // The backend never answers, so the short limit is what ends the wait; it also keeps the test
  // quick.
  const auto hanging = open_token_store(files, std::make_shared<FakeBackend>(FakeBackend::Mode::Hanging),
                                        std::chrono::milliseconds(200));
  EXPECT_EQ(hanging->kind(), TokenStoreKind::EncryptedFile);
  EXPECT_EQ(token_store_kind_text(hanging->kind()), "encrypted-file");
  EXPECT_EQ(
      KeychainStore::open(std::make_shared<FakeBackend>(FakeBackend::Mode::Failing), std::chrono::seconds(1))
          .error(),
      "keychain: Cannot autolaunch D-Bus");
}

}  // namespace
}  // namespace tarvel::auth
