#pragma once
// An offline account over a temp data folder, a loopback store API, a clock the test sets, a person the
// test signs in and out, and a sink that records every event.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tarvel/api/client.hpp"
#include "tarvel/net/worker_pool.hpp"
#include "tarvel/offline/account.hpp"
#include "tarvel/testing/fake_clock.hpp"
#include "tarvel/testing/held_gate.hpp"
#include "tarvel/testing/http_server.hpp"
#include "tarvel/testing/recording_sink.hpp"
#include "tarvel/testing/temp_dir.hpp"
#include "tarvel/testing/test_clocks.hpp"

namespace tarvel::offline::test {

using SetClock = testing::SetClock;

class TestPeople final : public PersonSource {
 public:
  void set(std::optional<SignedInPerson> person) {
    const std::lock_guard lock(mu_);
    person_ = std::move(person);
  }
  std::optional<SignedInPerson> signed_in_person() override {
    const std::lock_guard lock(mu_);
    return person_;
  }

 private:
  std::mutex mu_;
  std::optional<SignedInPerson> person_;
};

/// Hands out the token of the person signed in; a refused token has no successor.
class TestTokens final : public api::TokenSource {
 public:
  std::optional<std::string> token;
  std::expected<std::optional<std::string>, api::RequestError> access_token() override { return token; }
  std::expected<std::optional<std::string>, api::RequestError> token_rejected(std::string_view) override {
    token.reset();
    return std::optional<std::string>{};
  }
};

class NoWait final : public api::Sleeper {
 public:
  void sleep_for(std::chrono::nanoseconds) override {}
};

/// A route that holds every request until released (or the test ends), then answers `body`: a store
/// that reads a request and does not answer, for as long as the test needs, at any speed.
class HeldRoute {
 public:
  HeldRoute(testing::HttpServer& server, const std::string& path, std::string body) {
    server.set_handler("GET", path, [gate = gate_, body = std::move(body)](const testing::Request&) {
      gate.arrive();
      return testing::Answer::json(body);
    });
  }
  HeldRoute(const HeldRoute&) = delete;
  HeldRoute& operator=(const HeldRoute&) = delete;
  ~HeldRoute() { release(); }

  void release() { gate_.release(); }
  bool wait_arrived(int count, std::chrono::milliseconds bound) { return gate_.wait_arrived(count, bound); }
  int arrived() { return gate_.arrived(); }

 private:
  testing::HeldGate gate_;
};

class AccountTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::HttpServer server;
  std::shared_ptr<SetClock> clock = std::make_shared<SetClock>();
  std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>();
  std::shared_ptr<TestPeople> people = std::make_shared<TestPeople>();
  std::shared_ptr<TestTokens> tokens = std::make_shared<TestTokens>();
  std::shared_ptr<net::WorkerPool> workers = std::make_shared<net::WorkerPool>(2);
  std::shared_ptr<OfflineAccount> account = make_account(false);

  // The road's outcomes are checked with a wait no loaded machine runs out of; the held-store tests set
  // the launcher's own.
  std::shared_ptr<OfflineAccount> make_account(
      bool offline_mode, std::uint64_t image_cache_mib = 200,
      std::chrono::milliseconds saved_copy_wait = std::chrono::minutes(1),
      std::optional<ProbeWaits> probe_waits = std::nullopt) {
    api::ApiConfig config;
    config.base_url = server.base_url();
    config.allow_http_loopback = true;
    auto client = api::build_api_client(config, tokens, std::make_shared<NoWait>());
    if (!client) std::abort();
    return std::make_shared<OfflineAccount>(OfflineAccountParts{.cache_folder = dir / "cache",
                                                                .image_cache_mib = image_cache_mib,
                                                                .people = people,
                                                                .api = *client,
                                                                .events = sink,
                                                                .clock = clock,
                                                                .workers = workers,
                                                                .device_id = "device-1",
                                                                .offline_mode = offline_mode,
                                                                .auth = nullptr,
                                                                .settings_path = dir / "settings.json",
                                                                .saved_copy_wait = saved_copy_wait,
                                                                .probe_waits = probe_waits});
  }

  void sign_in(std::string sub, std::optional<std::string> name = "Ada") {
    people->set(SignedInPerson{std::move(sub), std::move(name)});
    tokens->token = "tok";
  }

  std::vector<frontend::AccountStateEvent> account_events() const {
    return sink->of<frontend::AccountStateEvent>();
  }
};

}  // namespace tarvel::offline::test
