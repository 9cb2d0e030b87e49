// The account service's set-up over a temp data folder with a stand-in keyring.

#include <gtest/gtest.h>

#include "account_fixture.hpp"
#include "fake_secret_backend.hpp"
#include "tarvel/auth/session.hpp"
#include "tarvel/offline/account.hpp"
#include "tarvel/offline/status.hpp"
#include "tarvel/testing/temp_dir.hpp"

namespace tarvel::offline {
namespace {

using auth::FakeBackend;

// Opens an OfflineAccount with open_with over a data folder inside a TempDir, where the seams
// supply the clock, the keyring, the machine-id file and a short probe limit. A test puts its
// files in place first (settings, a stored session, an obstacle), then opens the account and
// checks what it reports against what is on disk. The members depend on their order: data and
// machine_id are built from dir, so dir has to be declared before them.
struct OpenTest : ::testing::Test {
  testing::TempDir dir;
  std::filesystem::path data = dir / "data";
  std::filesystem::path machine_id = dir.write("machine-id", "0123456789abcdef\n");

  OpenSeams seams(FakeBackend::Mode mode) const { return seams(std::make_shared<FakeBackend>(mode)); }
  // Taking the backend itself lets a test keep its own handle and look at what the service stored
  // there; the overload above is for tests that need only a mode.
  OpenSeams seams(std::shared_ptr<const auth::SecretBackend> backend) const {
    OpenSeams s;
    s.clock = std::make_shared<test::SetClock>();
    s.secret_backend = std::move(backend);
    s.machine_id_path = machine_id;
    s.probe_limit = std::chrono::milliseconds(200);
    return s;
  }
  std::shared_ptr<OfflineAccount> open(const OpenSeams& s) const {
    auto opened = OfflineAccount::open_with(data, nullptr, s);
    // ASSERT_ macros need a void function, so a failure is recorded here and null returned.
    // Callers therefore check for null before they use the account.
    if (!opened) ADD_FAILURE() << opened.error().code << ": " << opened.error().message;
    return opened ? *opened : nullptr;
  }
  void save_session_in_files() const {
    auth::Session session;
    session.person = {"s-1", "Ada", std::nullopt};
    session.client_id = "cid";
    session.refresh_token = "R";
    // The same folder and machine-id file that the seams name, so an account opened afterwards can
    // read this session back.
    ASSERT_TRUE(auth::EncryptedFileStore::make(data, {machine_id})->save(session.stored_text()));
  }
};

TEST_F(OpenTest, WithoutSettingsTheServiceHasTheDefaults) {
  const auto account = open(seams(FakeBackend::Mode::Failing));
  ASSERT_NE(account, nullptr);
  const auto device = dir.read("data/device-id");
  ASSERT_TRUE(device);
  // Compared with the file as it stands, so the stored id carries no line break or other wrapping.
  EXPECT_EQ(account->device_id(), *device);
  // The whole text is compared, which fixes the order and spelling of the members as well as their
  // values.
  EXPECT_EQ(account::status_json(*account),
            R"({"signedIn":false,"person":null,"online":true,"offlineMode":false,"serverReachable":true,)"
            R"("tokenStore":"encrypted-file","issuer":"https://id.tarvel.games","deviceId":")" +
                account->device_id() + R"(","signInReachable":true})");
  const auto& config = account->auth()->config();
  EXPECT_EQ(config.client_id, std::optional<std::string>("rof-to-mxfbop-vvlssokv-alroybw"));
  EXPECT_EQ(config.desktop_settings_url, std::optional<std::string>("https://api.tarvel.games/auth/desktop"));
  EXPECT_EQ(config.sign_in_wait, std::chrono::seconds(300));
  EXPECT_FALSE(config.allow_http_loopback);
  EXPECT_EQ(account->api()->config.base_url, "https://api.tarvel.games");
  // The client takes its tokens from the very object that holds the session, not from a second
  // one.
  EXPECT_EQ(account->api()->tokens, account->auth());
  // 200 MiB, that is 209,715,200 bytes.
  EXPECT_EQ(account->images().cap(), 200ULL * 1024 * 1024);
  EXPECT_EQ(account->settings_path(), data / "settings.json");
  // The set-up writes the device id and nothing else; the folder it made is private.
  EXPECT_EQ(std::filesystem::status(data).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_FALSE(std::filesystem::exists(data / "settings.json"));
  EXPECT_FALSE(std::filesystem::exists(data / "cache"));
}

TEST_F(OpenTest, AccountSettingsAreReadAsWritten) {
  dir.write("data/settings.json",
            R"({"account":{"issuer":"https://id.test/","clientId":"desk","scopes":"openid",)"
            R"("apiUrl":"https://api.test//","offlineMode":true,"imageCacheMib":0}})");
  const auto account = open(seams(FakeBackend::Mode::Failing));
  ASSERT_NE(account, nullptr);
  const auto& config = account->auth()->config();
  EXPECT_EQ(config.issuer, "https://id.test/");
  EXPECT_EQ(config.client_id, std::optional<std::string>("desk"));
  EXPECT_EQ(config.scopes, std::optional<std::string>("openid"));
  EXPECT_EQ(config.desktop_settings_url, std::optional<std::string>("https://api.test/auth/desktop"));
  EXPECT_EQ(account->api()->config.base_url, "https://api.test");
  // A zero in the settings is a value of its own and does not fall back to the 200 MiB default.
  EXPECT_EQ(account->images().cap(), 0U);
  const auto status = account::status(*account);
  EXPECT_TRUE(status.offline_mode);
  // Offline mode alone takes the account off line; the server's reachability is kept apart and
  // stays true.
  EXPECT_FALSE(status.online);
  EXPECT_TRUE(status.server_reachable);
  EXPECT_EQ(status.issuer, "https://id.test/");
}

TEST_F(OpenTest, AUsableKeyringTakesOverTheFileKeptSession) {
  save_session_in_files();
  const auto keyring = std::make_shared<FakeBackend>(FakeBackend::Mode::Usable);
  const auto account = open(seams(keyring));
  ASSERT_NE(account, nullptr);
  const auto status = account::status(*account);
  EXPECT_EQ(status.token_store, "keychain");
  EXPECT_TRUE(status.signed_in);
  EXPECT_EQ(status.person, (auth::Person{"s-1", "Ada", std::nullopt}));
  ASSERT_TRUE(keyring->value());
  EXPECT_NE(keyring->value()->find(R"("refreshToken":"R")"), std::string::npos);
  // Once the keyring holds the session, both halves of the file pair are gone, so no second copy
  // of the token stays on disk.
  EXPECT_FALSE(std::filesystem::exists(data / "session.key"));
  EXPECT_FALSE(std::filesystem::exists(data / "session.enc"));
  EXPECT_EQ(account->people()->signed_in_person(), (SignedInPerson{"s-1", "Ada"}));
}

TEST_F(OpenTest, AKeyringThatFailsOrHangsLeavesTheFilePair) {
  save_session_in_files();
  // The second round opens over what the first one left, so it also shows that a failed keyring
  // did not use up the files.
  for (const auto mode : {FakeBackend::Mode::Failing, FakeBackend::Mode::Hanging}) {
    const auto account = open(seams(mode));
    ASSERT_NE(account, nullptr);
    const auto status = account::status(*account);
    EXPECT_EQ(status.token_store, "encrypted-file");
    EXPECT_TRUE(status.signed_in);
  }
  // A stored text that is no session reads as signed out and stays where it is.
  ASSERT_TRUE(auth::EncryptedFileStore::make(data, {machine_id})->save(R"({"person":{"sub":"s"}})"));
  const auto account = open(seams(FakeBackend::Mode::Failing));
  ASSERT_NE(account, nullptr);
  EXPECT_FALSE(account::status(*account).signed_in);
  EXPECT_EQ(auth::EncryptedFileStore::make(data, {machine_id})->load().value(),
            std::optional<std::string>(R"({"person":{"sub":"s"}})"));
}

TEST_F(OpenTest, SetUpFailures) {
  dir.write("data/settings.json", R"({"account":{"apiUrl":"http://127.0.0.1:9"}})");
  auto opened = OfflineAccount::open_with(data, nullptr, seams(FakeBackend::Mode::Failing));
  ASSERT_FALSE(opened);
  // The code is "network" although it is the address's form that is refused: plain http, even to
  // loopback, does not pass with these settings.
  EXPECT_EQ(opened.error(), (api::ErrorParts{"network",
                                             "Couldn't reach the Tarvel Launcher server (the server address "
                                             "must start with https://).",
                                             true}));
  // Without the settings file the address is the default again, so the next failure can come only
  // from the device id.
  std::filesystem::remove(data / "settings.json");
  std::filesystem::remove(data / "device-id");
  // A folder where the file belongs can be neither read nor replaced as a file, whatever rights
  // the test runs with.
  dir.make_dir("data/device-id");
  opened = OfflineAccount::open_with(data, nullptr, seams(FakeBackend::Mode::Failing));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code, "device-id");
  EXPECT_TRUE(opened.error().message.starts_with("Couldn't save this computer's id: "))
      << opened.error().message;
  EXPECT_FALSE(opened.error().network);
}

}  // namespace
}  // namespace tarvel::offline
