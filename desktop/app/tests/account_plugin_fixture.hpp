#pragma once
// The "account" plugin over a temp data folder whose settings name a TLS fake identity service and a
// TLS fake store API, with a stand-in keyring, a clock the test sets and back-off waits that return at
// once. Commands run through the plugin's own handlers, as the layer's dispatcher runs them.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app_fixture.hpp"
#include "fake_secret_backend.hpp"
#include "tarvel/app/cells.hpp"
#include "tarvel/app/commands/account.hpp"
#include "tarvel/auth/session.hpp"
#include "tarvel/host/opener.hpp"
#include "tarvel/testing/fake_clock.hpp"
#include "tarvel/testing/fake_openid_provider.hpp"
#include "tarvel/testing/http_server.hpp"
#include "tarvel/testing/temp_dir.hpp"
#include "tarvel/testing/test_authority.hpp"
#include "tarvel/testing/test_clocks.hpp"

namespace tarvel::app::test {

inline std::string json_of(const host::Reply& reply) {
  if (const auto* json = std::get_if<host::JsonReply>(&reply)) return json->text;
  if (const auto* error = std::get_if<host::ErrorReply>(&reply))
    return "error " + error->code + ": " + error->message;
  return "text " + std::get<host::TextReply>(reply).text;
}

using SetClock = testing::SetClock;

class NoWait final : public api::Sleeper {
 public:
  void sleep_for(std::chrono::nanoseconds) override {}
};

// The user's browser: records every address and, while `follow` is on, follows the sign-in page's
// redirect to the loopback listener on a thread of its own.
class Browser final : public host::LinkOpener {
 public:
  std::expected<void, std::string> open_url(std::string_view url) override {
    {
      const std::lock_guard lock(mu_);
      opened_.emplace_back(url);
    }
    count_ += 1;
    count_.notify_all();
    if (!follow) return {};
    const std::lock_guard lock(mu_);
    threads_.emplace_back([target = std::string(url)] {
      const auto http = api::build_http_client(std::chrono::seconds(10), true);
      net::HttpRequest first;
      first.url = target;
      const auto redirect = http->send(first);
      if (!redirect || !redirect->header("location")) return;
      net::HttpRequest second;
      second.url = std::string(*redirect->header("location"));
      (void)http->send(second);
    });
    return {};
  }
  std::vector<std::string> opened() const {
    const std::lock_guard lock(mu_);
    return opened_;
  }
  /// Waits until `n` addresses were handed over.
  void wait_for(int n) const {
    for (int seen = count_.load(); seen < n; seen = count_.load()) count_.wait(seen);
  }
  std::atomic<bool> follow{true};

 private:
  mutable std::mutex mu_;
  std::vector<std::string> opened_;
  std::atomic<int> count_{0};
  std::vector<std::jthread> threads_;
};

struct AccountPluginFixture : ::testing::Test {
  testing::FakeOpenIdProvider provider{testing::TestAuthority::shared(), "cid"};
  testing::HttpServer api{testing::TestAuthority::shared()};
  AppFixture fx;
  testing::TempDir outside;
  std::filesystem::path machine_id = outside.write("machine-id", "0123456789abcdef");
  std::shared_ptr<auth::FakeBackend> keyring =
      std::make_shared<auth::FakeBackend>(auth::FakeBackend::Mode::Usable);
  std::shared_ptr<SetClock> clock = std::make_shared<SetClock>();
  host::Plugin plugin = commands::account::init().value();
  std::shared_ptr<Browser> browser = std::make_shared<Browser>();

  void SetUp() override {
    fx.app.handle().manage<host::LinkOpener>(browser);
    ::setenv("SSL_CERT_FILE", testing::TestAuthority::shared().ca_file().c_str(), 1);
    provider.set_token_time(clock->ms.load() / 1000);
    write_settings(R"({"account":{"issuer":")" + provider.issuer() + R"(","clientId":"cid","apiUrl":")" +
                   api.base_url() + R"("}})");
    fx.place_state();
    ASSERT_TRUE(plugin.setup(fx.app.handle()));
    auto seams = std::make_shared<commands::account::AccountSeams>();
    seams->seams.clock = clock;
    seams->seams.secret_backend = keyring;
    seams->seams.machine_id_path = machine_id;
    seams->seams.sign_in_wait = std::chrono::seconds(60);
    // No machine is so slow that it passes these; a test whose subject is one of them sets it anew.
    seams->seams.saved_copy_wait = std::chrono::minutes(1);
    seams->seams.refresh_wait = std::chrono::minutes(1);
    seams->seams.sleeper = std::make_shared<NoWait>();
    fx.app.handle().manage(seams);
  }

  void write_settings(const std::string& text) const {
    std::ofstream(fx.folder.path() / "settings.json", std::ios::binary | std::ios::trunc) << text;
  }

  host::Reply invoke(const std::string& name, const std::string& args = "{}") const {
    for (const auto& c : plugin.commands) {
      if (c.name == name) return c.handler(fx.call("account", name, args));
    }
    ADD_FAILURE() << "no command " << name;
    return host::TextReply{};
  }

  std::shared_ptr<offline::OfflineAccount> service() const {
    auto got = commands::account::account_service(fx.app.handle());
    if (!got) ADD_FAILURE() << got.error().code << ": " << got.error().message;
    return got ? *got : nullptr;
  }

  /// Signed in by an earlier run as user-1 (keyring), with refresh token R and access token A1.
  void stored_sign_in(std::optional<std::int64_t> expires_at = std::nullopt) {
    auth::Session session;
    session.person.sub = "user-1";
    session.person.name = "Ada";
    session.client_id = "cid";
    session.refresh_token = "R";
    session.access_token = "A1";
    session.access_expires_at = expires_at.value_or(clock->ms.load() / 1000 + 3600);
    keyring->set_value(session.stored_text());
    provider.add_refresh_token("R");
  }

  std::vector<frontend::CoreEvent> events() const { return fx.sink->events(); }
  std::vector<frontend::AccountStateEvent> account_events() const {
    std::vector<frontend::AccountStateEvent> out;
    for (const auto& event : events()) {
      if (const auto* state = std::get_if<frontend::AccountStateEvent>(&event)) out.push_back(*state);
    }
    return out;
  }
};

}  // namespace tarvel::app::test
