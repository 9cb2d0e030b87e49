// The "account" plugin through its handlers, with the account service built over a temp data folder by
// the real set-up and a stand-in keyring.

#include <gtest/gtest.h>

#include <fstream>

#include "app_fixture.hpp"
#include "fake_secret_backend.hpp"
#include "tarvel/app/cells.hpp"
#include "tarvel/app/commands/account.hpp"
#include "tarvel/auth/session.hpp"
#include "tarvel/testing/temp_dir.hpp"

namespace tarvel::app::test {
namespace {

// Flattens a reply to one string, so that a test expecting JSON shows the error's code and message
// when it fails.
std::string json_of(const host::Reply& reply) {
  if (const auto* json = std::get_if<host::JsonReply>(&reply)) return json->text;
  if (const auto* error = std::get_if<host::ErrorReply>(&reply))
    return "error " + error->code + ": " + error->message;
  return "text " + std::get<host::TextReply>(reply).text;
}

// Members are initialised in the order they stand, so outside must come before machine_id, which
// writes a file into it. That file is kept apart from the data folder, which the tests need fresh.
struct AccountPlugin : ::testing::Test {
  AppFixture fx;
  testing::TempDir outside;
  std::filesystem::path machine_id = outside.write("machine-id", "0123456789abcdef");
  // With the keyring failing, the tokens go to the encrypted file in the data folder, as the
  // status test expects.
  std::shared_ptr<auth::FakeBackend> keyring =
      std::make_shared<auth::FakeBackend>(auth::FakeBackend::Mode::Failing);
  host::Plugin plugin = commands::account::init().value();

  void SetUp() override {
    fx.place_state();
    ASSERT_TRUE(plugin.setup(fx.app.handle()));
    // Early enough although set-up has run: the service is built by the first command that needs
    // it, not by the plugin's set-up.
    auto seams = std::make_shared<commands::account::AccountSeams>();
    seams->seams.secret_backend = keyring;
    seams->seams.machine_id_path = machine_id;
    fx.app.handle().manage(seams);
  }

  const host::Command* command(std::string_view name) const {
    for (const auto& c : plugin.commands)
      if (c.name == name) return &c;
    return nullptr;
  }
  // An unknown name fails the test and gives an empty text reply, so the caller can go on without
  // a null command.
  host::Reply invoke(const std::string& name, const std::string& args = "{}") const {
    const auto* c = command(name);
    if (!c) {
      ADD_FAILURE() << "no command " << name;
      return host::TextReply{};
    }
    return c->handler(fx.call("account", name, args));
  }
  // Looks without building, so a test can tell whether a command made the service.
  bool cell_filled() const { return fx.app.handle().try_state<AccountCell>()->service.get().has_value(); }
  // A file that can't be read gives an empty string.
  std::string device_id() const { return testing::read_file(fx.folder.path() / "device-id").value_or(""); }
  // Replaces the whole file. The stream is a temporary, closed at the end of the statement, so the
  // next command finds the full text.
  void write_settings(std::string_view text) const {
    std::ofstream(fx.folder.path() / "settings.json", std::ios::binary | std::ios::trunc) << text;
  }
};

TEST_F(AccountPlugin, PingAnswersAtOnceAndLeavesTheCellEmpty) {
  EXPECT_EQ(command("ping")->runs, host::Runs::sync);
  EXPECT_EQ(json_of(invoke("ping")), R"({"area":"account","version":"0.1.0"})");
  EXPECT_FALSE(cell_filled());
  EXPECT_EQ(command("status")->runs, host::Runs::task);
  // Names are matched byte for byte by the layer: another letter case is no command of the table.
  EXPECT_EQ(command("Status"), nullptr);
}

TEST_F(AccountPlugin, StatusBuildsTheServiceOnAFreshFolder) {
  const std::string status = json_of(invoke("status"));
  EXPECT_EQ(status,
            R"({"signedIn":false,"person":null,"online":true,"offlineMode":false,"serverReachable":true,)"
            R"("tokenStore":"encrypted-file","issuer":"https://id.tarvel.games","deviceId":")" +
                device_id() + R"(","signInReachable":true})");
  // The expected status takes its id from the same file, so two empty ids would match; the length
  // rules that out.
  EXPECT_EQ(device_id().size(), 36U);
  EXPECT_TRUE(cell_filled());
}

TEST_F(AccountPlugin, ASessionStoredByAnEarlierRunShowsSignedIn) {
  auth::Session session;
  session.person = {"s-1", std::nullopt, std::nullopt};
  session.client_id = "cid";
  session.refresh_token = "R";
  // Saved with the folder and machine-id file the plugin itself uses, so that the service can find
  // and decrypt the session.
  ASSERT_TRUE(auth::EncryptedFileStore::make(fx.folder.path(), {machine_id})->save(session.stored_text()));
  EXPECT_TRUE(json_of(invoke("status"))
                  .starts_with(R"({"signedIn":true,"person":{"sub":"s-1","name":null,"email":null},)"));
}

TEST_F(AccountPlugin, AFailedSetUpIsAnsweredAndTriedAgainByTheNextCommand) {
  write_settings(R"({"account":{"apiUrl":"http://api.test"}})");
  // The second round shows that a failure isn't kept: the command tries the set-up again and gets
  // the same answer. Once the address is https, the next command succeeds without a restart.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(json_of(invoke("status")),
              "error network: Couldn't reach the Tarvel Launcher server (the server address must start with "
              "https://).");
  }
  EXPECT_FALSE(cell_filled());
  write_settings(R"({"account":{"apiUrl":"https://api.test"}})");
  EXPECT_TRUE(json_of(invoke("status")).starts_with(R"({"signedIn":false,)"));
  EXPECT_TRUE(cell_filled());
}

TEST_F(AccountPlugin, ADeviceIdThatCannotBeKeptIsRefused) {
  // A folder standing where the id's file belongs keeps the id from being saved.
  std::filesystem::create_directories(fx.folder.path() / "device-id");
  const auto reply = invoke("status");
  const auto* error = std::get_if<host::ErrorReply>(&reply);
  ASSERT_NE(error, nullptr) << json_of(reply);
  EXPECT_EQ(error->code, "device-id");
  EXPECT_TRUE(error->message.starts_with("Couldn't save this computer's id: ")) << error->message;
  EXPECT_FALSE(cell_filled());
}

TEST(AccountCommands, SignInPageOpensOnlyHttpsAddresses) {
  AppFixture fx;
  fx.place_state();
  // Covers another scheme, text that is no URL, https without a host, and a script address. The
  // opener's empty record afterwards shows that refusal comes before anything is opened.
  for (const char* refused : {"http://id.test/authorize", "not a url", "https://", "javascript:alert(1)"}) {
    const auto opened = commands::account::open_sign_in_page(fx.app.handle(), refused);
    ASSERT_FALSE(opened) << refused;
    EXPECT_EQ(opened.error(), "only https links can be opened");
  }
  EXPECT_TRUE(fx.opener->opened.empty());
  // The query and fragment must reach the browser unchanged, as the recorded address shows.
  EXPECT_TRUE(commands::account::open_sign_in_page(fx.app.handle(), "https://id.test/authorize?a=1#f"));
  EXPECT_EQ(fx.opener->opened, std::vector<std::string>{"https://id.test/authorize?a=1#f"});
}

TEST(AccountCommands, SignInPageCarriesTheOpenersFailure) {
  class Failing final : public host::LinkOpener {
   public:
    std::expected<void, std::string> open_url(std::string_view) override {
      return std::unexpected(std::string("no browser"));
    }
  };
  AppFixture fx;
  // No place_state here: open_sign_in_page takes its opener from the app's managed state, and this
  // failing one is all the test puts there. Its text must come back as it was given.
  fx.app.handle().manage<host::LinkOpener>(std::make_shared<Failing>());
  EXPECT_EQ(commands::account::open_sign_in_page(fx.app.handle(), "https://id.test/a").error(), "no browser");
}

}  // namespace
}  // namespace tarvel::app::test
