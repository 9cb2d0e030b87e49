// One person signs out and another signs in while the first one's save is on its way up: through the play
// side's client of the account service, over the real OpenID client, the fake identity service and the
// fake save store.

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "computer.hpp"
#include "fake_store.hpp"
#include "tarvel/auth/auth_client.hpp"
#include "tarvel/auth/token_store.hpp"
#include "tarvel/net/worker_pool.hpp"
#include "tarvel/offline/account.hpp"
#include "tarvel/saves/sync_run.hpp"
#include "tarvel/testing/fake_clock.hpp"
#include "tarvel/testing/fake_openid_provider.hpp"
#include "tarvel/testing/held_gate.hpp"
#include "tarvel/testing/temp_dir.hpp"
#include "tarvel/testing/test_authority.hpp"

namespace tarvel::offline {
namespace {

// Only a safety net: each step waits on what it needs to have happened.
constexpr auto kBound = std::chrono::minutes(1);

class NoWait final : public api::Sleeper {
 public:
  void sleep_for(std::chrono::nanoseconds) override {}
};

// The browser: follows the sign-in page's redirect to the loopback listener, on a thread of its own.
class Browser {
 public:
  auth::OpenPage opener() {
    return [this](std::string_view url) -> std::expected<void, std::string> {
      threads_.emplace_back([target = std::string(url)] {
        const auto http = api::build_http_client(std::chrono::seconds(30), true);
        net::HttpRequest first;
        first.url = target;
        const auto redirect = http->send(first);
        if (!redirect || !redirect->header("location")) return;
        net::HttpRequest back;
        back.url = std::string(*redirect->header("location"));
        (void)http->send(back);
      });
      return {};
    };
  }

 private:
  std::vector<std::jthread> threads_;
};

// A signed in earlier; the play side and the account's views reach the store through the account service.
class AccountSwitch : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("SSL_CERT_FILE", testing::TestAuthority::shared().ca_file().c_str(), 1); }
  // A's stored access token expires at `a_expires_at` (none: never).
  void start(std::optional<std::int64_t> a_expires_at) {
    // Set field by field: GCC 12 at -O3 warns falsely (-Wmaybe-uninitialized) on the braced form here.
    auth::Session a;
    a.person.sub = "user-a";
    a.person.name = "Ada";
    a.client_id = "cid";
    a.refresh_token = "RA";
    a.access_token = "token-a";
    a.access_expires_at = a_expires_at;
    ASSERT_TRUE(files->save(a.stored_text()));
    provider.add_refresh_token("RA");
    auth::AuthClientConfig config;
    config.issuer = provider.issuer();
    config.client_id = "cid";
    config.refresh_wait = kBound;
    auth = auth::AuthClient::make(config, files, files, clock::system_clock());
    api::ApiConfig api_config;
    api_config.base_url = store.server().base_url();
    api_config.allow_http_loopback = true;
    const auto api = api::build_api_client(api_config, auth, std::make_shared<NoWait>());
    ASSERT_TRUE(api);
    OfflineAccountParts parts{.cache_folder = dir / "cache",
                              .image_cache_mib = 200,
                              .people = people_signed_in_with(auth),
                              .api = *api,
                              .events = nullptr,
                              .clock = clock::system_clock(),
                              .workers = std::make_shared<net::WorkerPool>(1),
                              .device_id = "device-1",
                              .offline_mode = false,
                              .auth = auth,
                              .settings_path = dir / "settings.json",
                              .saved_copy_wait = kBound,
                              .probe_waits = std::nullopt};
    account = std::make_shared<OfflineAccount>(std::move(parts));
  }
  // A signs out and `sub` signs in through the browser.
  void switch_to(const std::string& sub) {
    ASSERT_TRUE(auth->sign_out());
    provider.set_user({sub, "Someone", std::nullopt});
    const auto signed_in = auth->run_sign_in(browser.opener());
    ASSERT_TRUE(signed_in) << signed_in.error().fmt();
    ASSERT_EQ(signed_in->sub, sub);
  }
  // The bearer of every store request carrying the token handed out last.
  std::vector<std::string> sent_with_last_token() {
    const std::string last = "Bearer " + provider.issued_access_tokens().back();
    std::vector<std::string> out;
    for (const auto& request : store.server().requests()) {
      if (request.header("authorization") == last) out.push_back(request.method + " " + request.target);
    }
    return out;
  }

  testing::FakeOpenIdProvider provider{testing::TestAuthority::shared(), "cid"};
  testing::TempDir dir;
  std::shared_ptr<auth::EncryptedFileStore> files = auth::EncryptedFileStore::make(dir / "data", {});
  std::shared_ptr<auth::AuthClient> auth;
  saves::test::FakeStore store;
  std::shared_ptr<OfflineAccount> account;
  Browser browser;
};

// A's save is on its way up, the store holding the answer to its announce, when A signs out and B signs
// in. Nothing of A's goes up under B: A's requests end with A's sign-out, the save waits on this computer,
// and it goes up under A once A is back.
TEST_F(AccountSwitch, ASaveOnItsWayUpNeverGoesUnderTheNextPersonsAccount) {
  start(std::nullopt);
  testing::FakeClock clock(saves::test::kMarch5);
  saves::test::Computer computer("Ada-PC", clock);
  computer.write("A's progress");
  const testing::HeldGate announce;
  store.server().set_observer([announce](const testing::Request& request, int) {
    if (request.method == "POST" && request.path().ends_with("/uploads")) announce.arrive(kBound);
  });

  const auto for_a = account->online_client_for("user-a");
  ASSERT_NE(for_a, nullptr);
  EXPECT_EQ(account->online_client_for("user-b"), nullptr);
  auto upload = std::async(std::launch::async, [&] {
    return saves::sync::sync_after_exit(computer.sync, saves::test::kGame, for_a);
  });
  ASSERT_TRUE(announce.wait_arrived(1, kBound));

  switch_to("user-b");
  announce.release();

  ASSERT_EQ(upload.wait_for(kBound), std::future_status::ready);
  const saves::SyncResult waited = upload.get();
  ASSERT_TRUE(waited) << waited.error().code << ": " << waited.error().message;
  EXPECT_TRUE(std::holds_alternative<frontend::outcome::Queued>(*waited));
  EXPECT_TRUE(computer.state().queued_at);
  EXPECT_TRUE(store.revisions().empty());
  EXPECT_EQ(sent_with_last_token(), std::vector<std::string>{});
  // No client is taken for A while B is signed in.
  EXPECT_EQ(account->online_client_for("user-a"), nullptr);

  // A is back: the save goes up under A.
  switch_to("user-a");
  const auto results = saves::sync::retry_queued(computer.sync, account->online_client_for("user-a"));
  ASSERT_EQ(results.size(), 1U);
  ASSERT_TRUE(results[0].second) << results[0].second.error().message;
  EXPECT_TRUE(std::holds_alternative<frontend::outcome::Uploaded>(*results[0].second));
  ASSERT_EQ(store.revisions().size(), 1U);
  const auto commits = store.server().requests();
  EXPECT_EQ(commits.back().header("authorization"), "Bearer " + provider.issued_access_tokens().back());
}

// A's library view needs a fresh token; the identity service holds the renewal while A signs out and B
// signs in, then answers it. The view was asked for A: it never goes to the store with B's token, so B's
// library is never kept as A's.
TEST_F(AccountSwitch, AViewWhoseRenewalIsOvertakenBySomeoneElsesSignInNeverCarriesTheirToken) {
  start(std::int64_t{0});  // long stale
  store.server().set_default("GET", "/api/v1/library", testing::Answer::json(R"({"items":[]})"));
  const testing::HeldGate renewal;
  provider.server().set_observer([renewal](const testing::Request& request, int) {
    if (request.path() == "/token" && request.body.find("grant_type=refresh_token") != std::string::npos)
      renewal.arrive(kBound);
  });
  auto view = std::async(std::launch::async, [&] { return account::library(*account); });
  ASSERT_TRUE(renewal.wait_arrived(1, kBound));

  switch_to("user-b");
  renewal.release();

  ASSERT_EQ(view.wait_for(kBound), std::future_status::ready);
  const auto answered = view.get();
  EXPECT_FALSE(answered && !answered->offline) << "A's view answered fresh from the store";
  EXPECT_EQ(sent_with_last_token(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tarvel::offline
