#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "fake_secret_backend.hpp"
#include "tarvel/api/endpoints.hpp"
#include "tarvel/api/request.hpp"
#include "tarvel/auth/auth_client.hpp"
#include "tarvel/testing/fake_openid_provider.hpp"
#include "tarvel/testing/http_server.hpp"
#include "tarvel/testing/temp_dir.hpp"
#include "tarvel/testing/test_authority.hpp"

namespace tarvel::auth {
namespace {

using testing::Answer;
using testing::connect_refused;

// The computer's clocks: time passes for all of them, while someone setting the clock moves only the wall.
class TestClock final : public clock::Clock {
 public:
  std::int64_t now_ms() const override { return now_ms_.load(); }
  std::int64_t monotonic_ms() const override { return boot_ms_.load(); }
  std::int64_t since_boot_ms() const override { return boot_ms_.load(); }
  void pass(std::chrono::milliseconds span) {
    now_ms_ += span.count();
    boot_ms_ += span.count();
  }
  void jump(std::chrono::milliseconds by) { now_ms_ += by.count(); }

 private:
  std::atomic<std::int64_t> now_ms_{1'700'000'000'000};
  std::atomic<std::int64_t> boot_ms_{5'000'000};
};

// A browser that follows the authorize redirect to the loopback listener, on a thread of its own.
class FollowingBrowser {
 public:
  OpenPage opener() {
    return [this](std::string_view url) -> std::expected<void, std::string> {
      opened_.emplace_back(url);
      if (!follow_) return {};
      threads_.emplace_back([this, target = std::string(url)] {
        const auto http = api::build_http_client(std::chrono::seconds(10), true);
        if (stray_first_) {
          // Another local program finds the sign-in's port first and answers in the browser's place.
          const auto query = *net::parse_url(target)->query;
          const auto at = query.find("127.0.0.1%3A") + 12;
          net::HttpRequest stray;
          stray.url = "http://127.0.0.1:" + query.substr(at, query.find('%', at) - at) +
                      "/callback?state=guessed&code=stolen";
          const auto answer = http->send(stray);
          stray_status_ = answer ? answer->status : 0;
        }
        net::HttpRequest first;
        first.url = target;
        const auto redirect = http->send(first);
        if (!redirect || !redirect->header("location")) return;
        net::HttpRequest second;
        second.url = std::string(*redirect->header("location"));
        const auto final_answer = http->send(second);
        last_status_ = final_answer ? final_answer->status : 0;
      });
      return {};
    };
  }
  void follow(bool on) { follow_ = on; }
  void stray_first(bool on) { stray_first_ = on; }
  std::vector<std::string> opened_;
  std::atomic<std::uint16_t> last_status_{0};
  std::atomic<std::uint16_t> stray_status_{0};

 private:
  bool follow_ = true;
  bool stray_first_ = false;
  std::vector<std::jthread> threads_;
};

class SignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("SSL_CERT_FILE", testing::TestAuthority::shared().ca_file().c_str(), 1);
    provider_.set_token_time(clock_->now_secs());  // ID tokens are checked against the test's clock
  }

  AuthClientConfig config() const {
    AuthClientConfig c;
    c.issuer = provider_.issuer();
    c.client_id = "cid";
    c.desktop_settings_url = api_.url("/auth/desktop");
    // The refreshes here are checked for what they do, not for how long their callers wait.
    c.refresh_wait = std::chrono::seconds(60);
    return c;
  }
  std::shared_ptr<AuthClient> client(AuthClientConfig c) {
    return AuthClient::make(std::move(c), files_, files_, clock_);
  }
  std::shared_ptr<AuthClient> client() { return client(config()); }

  testing::FakeOpenIdProvider provider_{testing::TestAuthority::shared(), "cid"};
  testing::HttpServer api_{testing::TestAuthority::shared()};
  testing::TempDir dir_;
  std::shared_ptr<EncryptedFileStore> files_ = EncryptedFileStore::make(dir_ / "data", {});
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  FollowingBrowser browser_;
};

TEST_F(SignIn, ThroughTheBrowserAndTheLoopbackRedirect) {
  const auto auth = client();
  const auto person = auth->run_sign_in(browser_.opener());
  ASSERT_TRUE(person) << person.error().fmt();
  EXPECT_EQ(json::to_compact_text(*person), R"({"sub":"user-1","name":"Ada","email":"ada@example.test"})");
  EXPECT_EQ(browser_.last_status_.load(), 200);

  const auto exchange = provider_.log_of("/token").at(0);
  const auto port = net::parse_url(browser_.opened_.at(0))->query->find("127.0.0.1%3A");
  ASSERT_NE(port, std::string::npos);
  std::vector<std::string> names;
  for (const auto& field : exchange.fields) names.push_back(field.first);
  EXPECT_EQ(names,
            (std::vector<std::string>{"grant_type", "code", "redirect_uri", "client_id", "code_verifier"}));
  EXPECT_TRUE(exchange.body.starts_with("grant_type=authorization_code&code="));
  EXPECT_NE(exchange.body.find("&redirect_uri=http%3A%2F%2F127.0.0.1%3A"), std::string::npos);
  EXPECT_FALSE(exchange.headers.has("authorization"));

  // Kept: a new client over the same store is signed in.
  EXPECT_EQ(client()->person(), *person);
  const auto stored = Session::from_json_text(**files_->load());
  EXPECT_EQ(stored->access_expires_at, 1'700'003'600);
}

// A local program sends the listener a callback of its own before the browser comes back: it is refused in
// its own tab, and the browser's answer then signs the person in.
TEST_F(SignIn, AStrayCallbackNeitherEndsNorAnswersTheSignIn) {
  browser_.stray_first(true);
  const auto person = client()->run_sign_in(browser_.opener());
  ASSERT_TRUE(person) << person.error().fmt();
  EXPECT_EQ(person->sub, "user-1");
  EXPECT_EQ(browser_.stray_status_.load(), 400);
  EXPECT_EQ(browser_.last_status_.load(), 200);
  const auto exchanges = provider_.log_of("/token");
  ASSERT_EQ(exchanges.size(), 1U);
  EXPECT_NE(testing::form_field(exchanges[0].fields, "code"), "stolen");
}

TEST_F(SignIn, PlaceholderClientIdAsksTheServerFirst) {
  api_.enqueue("GET", "/auth/desktop", Answer::text("no", 404));
  auto c = config();
  c.client_id = std::string(settings::kPlaceholderClientId);
  const auto failed = client(c)->run_sign_in(browser_.opener());
  ASSERT_FALSE(failed);
  EXPECT_EQ(
      failed.error().into_parts(),
      (api::ErrorParts{"auth-config", "Sign-in isn't set up on the server yet (it answered 404).", false}));
  EXPECT_EQ(api_.requests_to("/auth/desktop").size(), 1U);
  EXPECT_EQ(provider_.server().request_count(), 0U);

  api_.enqueue("GET", "/auth/desktop",
               Answer::json(R"({"issuer":")" + provider_.issuer() +
                            R"(/","clientId":"cid","scopes":["openid",5,"email"]})"));
  const auto signed_in = client(c)->run_sign_in(browser_.opener());
  ASSERT_TRUE(signed_in) << signed_in.error().fmt();
  EXPECT_NE(browser_.opened_.back().find("&scope=openid+email&"), std::string::npos);
}

TEST_F(SignIn, RedirectError) {
  provider_.script_authorize_error("access_denied", "User said no");
  const auto denied = client()->run_sign_in(browser_.opener());
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().into_parts(),
            (api::ErrorParts{"sign-in-denied",
                             "Sign-in failed: Tarvel ID did not sign you in: access_denied (User said no).",
                             false}));
}

TEST_F(SignIn, KeySetIsFetchedAgainOnceForAnUnknownKey) {
  const auto auth = client();
  // The kept set holds only the EC key; the token comes signed by the RSA key.
  provider_.server().enqueue(
      "GET", "/jwks",
      Answer::json(R"({"keys":[)" + provider_.minter().key(testing::JwsAlg::ES256).public_jwk("ec-1") +
                   "]}"));
  const auto signed_in = auth->run_sign_in(browser_.opener());
  ASSERT_TRUE(signed_in) << signed_in.error().fmt();
  EXPECT_EQ(provider_.log_of("/jwks").size(), 2U);

  const std::string ec_only =
      R"({"keys":[)" + provider_.minter().key(testing::JwsAlg::ES256).public_jwk("ec-1") + "]}";
  provider_.set_jwks(ec_only);
  const auto fresh = client();
  provider_.server().enqueue("GET", "/jwks", Answer::json(ec_only));
  const auto failed = fresh->run_sign_in(browser_.opener());
  ASSERT_FALSE(failed);
  EXPECT_EQ(
      failed.error().fmt(),
      "Sign-in failed: Tarvel ID's ID token can't be trusted (no key in the issuer's key set matches the ID "
      "token).");

  provider_.set_jwks(provider_.minter().jwks());
  provider_.set_id_token_maker([&](const testing::TokenContext& context) {
    auto other = context;
    other.nonce = "another";
    return std::optional<std::string>(provider_.default_id_token(other));
  });
  EXPECT_EQ(client()->run_sign_in(browser_.opener()).error().code(), "nonce-mismatch");
}

// An ID token just received is judged by two clocks, this computer's and the Date of the answer that carried
// it, each with leeway: either one that finds it current lets it through, so neither a wrong clock nor an
// odd Date locks anyone out. A token that both find out of date is refused.
TEST_F(SignIn, AnIdTokenIsRefusedOnlyWhenBothClocksRefuseIt) {
  using namespace std::chrono_literals;
  const std::int64_t world_now = clock_->now_secs();
  struct Case {
    const char* name;
    std::chrono::seconds clock_off;            // this computer's clock minus the world's
    std::optional<std::chrono::seconds> date;  // the Date minus the world's time; none: unreadable
    std::chrono::seconds token_made;           // the token's iat minus the world's time
    std::optional<std::string> refused;        // the reason, when the token must be refused
  };
  const Case cases[] = {
      {"clock 3 h ahead, Date right", 3h, 0s, 0s, std::nullopt},
      {"clock 3 h slow, Date right", -3h, 0s, 0s, std::nullopt},
      {"expired by both", 0s, 0s, -2h, "it has expired (is this computer's clock right?)"},
      {"expired by the clock, Date unreadable", 0s, std::nullopt, -2h,
       "it has expired (is this computer's clock right?)"},
      {"expired by both, each 3 h ahead", 3h, 3h, 0s, "it has expired (is this computer's clock right?)"},
      {"issued in the future by both", 0s, 0s, 2h,
       "it was issued in the future (is this computer's clock right?)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_->jump(c.clock_off);
    if (c.date) {
      provider_.set_date_text(testing::http_date(world_now + c.date->count()));
    } else {
      provider_.set_date_text("Yesterday, around noon");
    }
    provider_.set_token_time(world_now + c.token_made.count());
    const auto signed_in = client()->run_sign_in(browser_.opener());
    clock_->jump(-c.clock_off);
    if (c.refused) {
      ASSERT_FALSE(signed_in);
      EXPECT_EQ(signed_in.error().code(), "id-token-invalid");
      EXPECT_NE(signed_in.error().fmt().find(*c.refused), std::string::npos) << signed_in.error().fmt();
    } else {
      ASSERT_TRUE(signed_in) << signed_in.error().fmt();
    }
  }
}

std::uint16_t redirect_port(const std::string& authorization_url) {
  const auto url = net::parse_url(authorization_url);
  const std::string marker = "127.0.0.1%3A";
  const auto at = url->query->find(marker) + marker.size();
  return static_cast<std::uint16_t>(std::stoi(url->query->substr(at, 5)));
}

TEST_F(SignIn, WaitsEndByTimeCancelAndSignOut) {
  browser_.follow(false);
  auto c = config();
  c.sign_in_wait = std::chrono::milliseconds(200);
  const auto timed = client(c)->run_sign_in(browser_.opener());
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().into_parts(),
            (api::ErrorParts{"sign-in-timeout", "Sign-in took too long. Try again.", false}));
  EXPECT_TRUE(connect_refused(redirect_port(browser_.opened_.at(0))));

  const auto auth = client();
  std::atomic<int> opened{0};
  const OpenPage counting = [&](std::string_view) -> std::expected<void, std::string> {
    ++opened;
    opened.notify_all();
    return {};
  };
  auto first = std::async(std::launch::async, [&] { return auth->run_sign_in(counting); });
  opened.wait(0);
  auto second = std::async(std::launch::async, [&] { return auth->run_sign_in(counting); });
  EXPECT_EQ(first.get().error().code(), "sign-in-cancelled");
  opened.wait(1);
  EXPECT_TRUE(auth->sign_out());
  EXPECT_EQ(second.get().error().code(), "sign-in-cancelled");
}

// The store's API, reached through the real API client with this client as its token source.
class Tokens : public SignIn {
 protected:
  void SetUp() override {
    SignIn::SetUp();
    api_.set_default("GET", "/api/v1/library", Answer::json("{}"));
  }
  // Signed in as "cid" earlier; the settings now name another client id, which a refresh must not use.
  std::shared_ptr<AuthClient> signed_in(std::int64_t expires_at) {
    Session session{{"user-1", "Ada", std::nullopt}, "cid", "R", "A1", expires_at};
    EXPECT_TRUE(files_->save(session.stored_text()));
    provider_.add_refresh_token("R");
    auto c = config();
    c.client_id = "configured-now";
    return client(c);
  }
  std::expected<api::ApiResponse, api::RequestError> call(const std::shared_ptr<AuthClient>& auth) {
    api::ApiConfig config;
    config.base_url = api_.base_url();
    const auto built = api::build_api_client(config, auth);
    EXPECT_TRUE(built);
    return api::send_api_request(api::ApiRequest{.client = *built,
                                                 .url = api::api_endpoint_url(**built, {"library"}),
                                                 .token = api::TokenUse::Required});
  }
  std::vector<std::string> bearers() const {
    std::vector<std::string> out;
    for (const auto& request : api_.requests_to("/api/v1/library")) {
      out.push_back(request.header("authorization").value_or(""));
    }
    return out;
  }
  std::vector<testing::ProviderRequest> token_posts() const { return provider_.log_of("/token"); }
  std::optional<Session> stored() const {
    const auto text = files_->load();
    if (!text || !*text) return std::nullopt;
    return *Session::from_json_text(**text);
  }
};

TEST_F(Tokens, FreshTokensAreSentAndStaleOnesRenewedOnce) {
  const std::int64_t now = clock_->now_secs();
  ASSERT_TRUE(call(signed_in(now + 31)));
  EXPECT_EQ(bearers(), std::vector<std::string>{"Bearer A1"});
  EXPECT_TRUE(token_posts().empty());

  const auto stale = signed_in(now + 30);
  auto a = std::async(std::launch::async, [&] { return call(stale); });
  auto b = std::async(std::launch::async, [&] { return call(stale); });
  ASSERT_TRUE(a.get());
  ASSERT_TRUE(b.get());
  ASSERT_EQ(token_posts().size(), 1U);
  EXPECT_EQ(token_posts()[0].body, "grant_type=refresh_token&refresh_token=R&client_id=cid");
  const std::string renewed = "Bearer " + provider_.issued_access_tokens().at(0);
  EXPECT_EQ(bearers(), (std::vector<std::string>{"Bearer A1", renewed, renewed}));
  EXPECT_EQ(stored()->access_token, provider_.issued_access_tokens().at(0));
  EXPECT_EQ(stored()->access_expires_at, now + 3600);
}

TEST_F(Tokens, RefusedTokenIsRenewedOnceAndRetried) {
  const auto auth = signed_in(clock_->now_secs() + 3600);
  api_.enqueue("GET", "/api/v1/library", Answer::json(R"({"code":"unauthorized","message":"no"})", 401));
  ASSERT_TRUE(call(auth));
  EXPECT_EQ(token_posts().size(), 1U);
  EXPECT_EQ(bearers(),
            (std::vector<std::string>{"Bearer A1", "Bearer " + provider_.issued_access_tokens().at(0)}));
}

TEST_F(Tokens, RefusedRefreshes) {
  const std::int64_t stale = clock_->now_secs();
  {
    const auto auth = signed_in(stale);
    provider_.server().enqueue("POST", "/token",
                               Answer::json(R"({"error":"invalid_grant","error_description":"gone"})", 400));
    const auto failed = call(auth);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), "not-signed-in");
    EXPECT_TRUE(bearers().empty());
    EXPECT_EQ(auth->person(), std::nullopt);
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "data" / "session.key"));
  }
  {
    const auto auth = signed_in(stale);
    provider_.server().enqueue("POST", "/token", Answer::json(R"({"error":"invalid_request"})", 400));
    auto failed = call(auth);
    ASSERT_FALSE(failed);
    // A refusal that leaves the sign-in: the call falls back as for a server that can't be reached.
    EXPECT_EQ(std::move(failed.error()).into_parts(),
              (api::ErrorParts{"auth", "Tarvel ID refused: invalid_request.", true}));
    EXPECT_TRUE(auth->person());
  }
  {
    const auto auth = signed_in(stale);
    provider_.set_user({"someone-else", std::nullopt, std::nullopt});
    const auto failed = call(auth);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message().find("(it names someone else)"), std::string::npos)
        << failed.error().message();
    EXPECT_EQ(stored()->refresh_token, "R");
    EXPECT_EQ(auth->person()->sub, "user-1");
  }
}

// The computer's clock is set ahead or back while someone is signed in (during a play, say). The
// identity service keeps the right time, rotates refresh tokens and refuses a spent one ("invalid_grant").
// The jump itself costs at most one renewal, and every renewal, the one when the token runs out an hour
// later included, keeps the person signed in; a refresh token is never sent twice.
TEST_F(Tokens, AClockThatJumpsCostsAtMostOneRenewalAndNeverSignsThePersonOut) {
  using namespace std::chrono_literals;
  provider_.set_rotate_refresh_tokens(true);
  const std::int64_t server_start = clock_->now_secs();
  std::chrono::milliseconds passed{0};
  const auto pass = [&](std::chrono::milliseconds span) {
    clock_->pass(span);
    passed += span;
    provider_.set_token_time(server_start + passed.count() / 1000);
  };
  const auto renewals = [&] {
    std::vector<std::string> presented;
    for (const auto& post : token_posts()) {
      if (testing::form_field(post.fields, "grant_type") == "refresh_token")
        presented.push_back(testing::form_field(post.fields, "refresh_token").value_or(""));
    }
    return presented;
  };
  const std::pair<const char*, std::chrono::milliseconds> jumps[] = {
      {"ahead 3 h", 3h}, {"ahead a day", 24h}, {"back 3 h", -3h}};
  for (const bool from_store : {false, true}) {
    for (const auto& [name, by] : jumps) {
      SCOPED_TRACE(std::string(name) + (from_store ? ", session from the store" : ", signed in now"));
      std::shared_ptr<AuthClient> auth;
      if (from_store) {
        auth = signed_in(clock_->now_secs() + 3600);
      } else {
        auth = client();
        ASSERT_TRUE(auth->run_sign_in(browser_.opener()));
      }
      ASSERT_TRUE(call(auth));
      const std::size_t before = renewals().size();

      pass(10min);
      clock_->jump(by);
      for (int i = 0; i < 3; ++i) {
        const auto answered = call(auth);
        ASSERT_TRUE(answered) << answered.error().message();
        pass(2s);  // past any pause after a renewal that failed
      }
      EXPECT_LE(renewals().size(), before + 1) << "renewals for the jump alone";
      const std::size_t after_jump = renewals().size();

      pass(1h);  // the token runs out by the world's time
      for (int i = 0; i < 3; ++i) {
        const auto answered = call(auth);
        ASSERT_TRUE(answered) << answered.error().message();
        pass(2s);
      }
      EXPECT_LE(renewals().size(), after_jump + 1);
      ASSERT_TRUE(auth->person());
      const auto all = renewals();
      const std::vector presented(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
      EXPECT_EQ(std::set<std::string>(presented.begin(), presented.end()).size(), presented.size())
          << "a refresh token was sent again after the service had rotated it";
      if (!presented.empty()) {
        EXPECT_EQ(stored()->refresh_token, provider_.issued_refresh_tokens().back());
      }
      EXPECT_EQ(bearers().back(), "Bearer " + *stored()->access_token);
      clock_->jump(-by);  // the next case starts from the right time again
    }
  }
}

// Signed in in an earlier run; this run starts with the computer's clock hours off. The renewal's ID
// token is judged by the time the identity service's answer carries, so the person stays signed in and the
// service counts as serving: nothing tells the page it can't be reached.
TEST_F(Tokens, ALaterStartWithTheClockHoursOffRenewsByTheServicesTime) {
  using namespace std::chrono_literals;
  provider_.set_rotate_refresh_tokens(true);
  for (const auto off : {3h, -3h}) {
    SCOPED_TRACE(off.count());
    const std::int64_t service_now = clock_->now_secs();
    provider_.set_token_time(service_now);
    clock_->jump(off);
    const auto auth = signed_in(clock_->now_secs());  // stale by this clock: renewed at once
    std::atomic<int> unserved{0};
    auth->listen(AuthListener{[&](bool served) { unserved += served ? 0 : 1; }, nullptr});
    for (int i = 0; i < 3; ++i) {
      const auto answered = call(auth);
      ASSERT_TRUE(answered) << answered.error().message();
    }
    EXPECT_TRUE(auth->renewals_served());
    EXPECT_EQ(unserved.load(), 0);
    EXPECT_TRUE(auth->person());
    EXPECT_EQ(bearers().back(), "Bearer " + provider_.issued_access_tokens().back());
    auth->listen({});
    clock_->jump(-off);
  }
}

// The identity service's front end sends a Date that disagrees with the clock that signs its tokens, while
// the tokens and this computer's clock are right. At each such Date the person signs in and stays signed in
// through renewals, the page is never told the service can't be reached, and no Date judges another answer:
// the next sign-in in the same run, whose answer's Date can't be read, goes by this computer's clock.
TEST_F(Tokens, NoDateOfTheServiceLocksThePersonOut) {
  using namespace std::chrono_literals;
  struct Shape {
    const char* name;
    std::function<std::string(std::int64_t now)> date;
  };
  const Shape shapes[] = {
      {"3 h ahead", [](std::int64_t now) { return testing::http_date(now + 3 * 3600); }},
      {"3 h behind", [](std::int64_t now) { return testing::http_date(now - 3 * 3600); }},
      {"2 min slow", [](std::int64_t now) { return testing::http_date(now - 120); }},
      {"year 9999", [](std::int64_t) { return testing::http_date(253'402'300'799); }},
      {"1970", [](std::int64_t) { return testing::http_date(0); }},
      {"unreadable", [](std::int64_t) { return std::string("Fri, 32 Foo 2026 25:61:00 XYZ"); }},
  };
  provider_.set_rotate_refresh_tokens(true);
  std::atomic<int> unserved{0};
  const auto auth = client();
  auth->listen(AuthListener{[&](bool served) { unserved += served ? 0 : 1; }, nullptr});
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const auto now_at_the_service = [&] {
      provider_.set_token_time(clock_->now_secs());
      provider_.set_date_text(shape.date(clock_->now_secs()));
    };
    now_at_the_service();
    const auto person = auth->run_sign_in(browser_.opener());
    ASSERT_TRUE(person) << person.error().fmt();
    const std::size_t renewed_before = provider_.issued_access_tokens().size();
    for (int i = 0; i < 3; ++i) {
      clock_->pass(1h);  // the access token has run out: the call renews it
      now_at_the_service();
      const auto answered = call(auth);
      ASSERT_TRUE(answered) << answered.error().message();
      EXPECT_EQ(bearers().back(), "Bearer " + provider_.issued_access_tokens().back());
    }
    EXPECT_EQ(provider_.issued_access_tokens().size(), renewed_before + 3);
    EXPECT_TRUE(auth->renewals_served());
    EXPECT_EQ(unserved.load(), 0);

    provider_.set_token_time(clock_->now_secs());
    provider_.set_date_text("not a date");
    const auto later = auth->run_sign_in(browser_.opener());
    ASSERT_TRUE(later) << later.error().fmt();
    EXPECT_EQ(auth->person(), *later);
  }
  auth->listen({});
}

// A service that sends no Date: the computer's clock is all there is to judge by. It is already 3 h
// ahead when the launcher starts, and is put right later. Meanwhile
// the renewed ID token can't be checked, but the refresh token the service rotated with it is kept: the
// next renewal, once the clock is right, sends that one, not the spent one, and the person stays signed in.
TEST_F(Tokens, ARotatedRefreshTokenIsKeptWhenOnlyTheClockStopsTheRenewal) {
  using namespace std::chrono_literals;
  provider_.set_send_date(false);
  provider_.set_rotate_refresh_tokens(true);
  const std::int64_t ran_out = clock_->now_secs();
  clock_->jump(3h);
  const auto auth = signed_in(ran_out);
  const auto refused = call(auth);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("(is this computer's clock right?)"), std::string::npos)
      << refused.error().message();
  ASSERT_EQ(provider_.issued_refresh_tokens().size(), 1U);
  EXPECT_EQ(stored()->refresh_token, provider_.issued_refresh_tokens()[0]);
  EXPECT_EQ(stored()->access_token, "A1");

  clock_->jump(-3h);
  clock_->pass(2s);  // past the pause after the failed renewal
  const auto answered = call(auth);
  ASSERT_TRUE(answered) << answered.error().message();
  const auto posts = token_posts();
  ASSERT_EQ(posts.size(), 2U);
  EXPECT_EQ(testing::form_field(posts[1].fields, "refresh_token"), provider_.issued_refresh_tokens()[0]);
  EXPECT_TRUE(auth->person());
  EXPECT_EQ(stored()->refresh_token, provider_.issued_refresh_tokens()[1]);
}

TEST_F(Tokens, SignOutEndsWithinTheRevocationLimit) {
  const auto auth = signed_in(clock_->now_secs() + 3600);
  provider_.server().enqueue("POST", "/revoke", Answer{.delay = testing::kForever});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(auth->sign_out());
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, std::chrono::seconds(5));
  // Ended by the revocation limit, not by a request's own half-minute time-out; the margin is for a
  // loaded machine.
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_EQ(auth->person(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data" / "session.enc"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data" / "session.key"));
  const auto revoked = provider_.log_of("/revoke");
  ASSERT_EQ(revoked.size(), 1U);
  EXPECT_EQ(revoked[0].body, "token=R&token_type_hint=refresh_token&client_id=cid");
}

TEST_F(Tokens, SignOutClearsTheKeyringAndTheFilePair) {
  const auto keyring = std::make_shared<FakeBackend>(FakeBackend::Mode::Usable);
  const Session session{{"user-1", std::nullopt, std::nullopt}, "cid", std::nullopt, "A1", std::nullopt};
  keyring->set_value(session.stored_text());
  ASSERT_TRUE(files_->save("left behind by an earlier run"));
  const auto store = KeychainStore::open(keyring, std::chrono::seconds(1));
  ASSERT_TRUE(store);
  const auto auth = AuthClient::make(config(), *store, files_, clock_);
  ASSERT_TRUE(auth->person());
  EXPECT_TRUE(auth->sign_out());
  EXPECT_EQ(keyring->value(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data" / "session.enc"));
  // Access token only: one revocation, hinted as such.
  const auto revoked = provider_.log_of("/revoke");
  ASSERT_EQ(revoked.size(), 1U);
  EXPECT_EQ(revoked[0].body, "token=A1&token_type_hint=access_token&client_id=cid");
}

// The identity service holds a refresh (and then a revocation) unanswered: who is signed in is still
// known at once, callers of a token give up after the refresh wait, and closing ends the held requests.
// The held requests never end by themselves, so the bounds below are only safety nets, except the
// closing's, which must stay below the request time-out (20 s) and the revocation limit (60 s).
TEST_F(Tokens, AHeldRefreshBlocksNobodyAndClosingEndsIt) {
  constexpr auto kBound = std::chrono::minutes(1);
  provider_.server().enqueue("POST", "/token", Answer{.delay = testing::kForever});
  auto c = config();
  c.client_id = "configured-now";
  c.refresh_wait = std::chrono::milliseconds(300);
  Session session{{"user-1", "Ada", std::nullopt}, "cid", "R", "A1", clock_->now_secs()};
  ASSERT_TRUE(files_->save(session.stored_text()));
  provider_.add_refresh_token("R");
  const auto auth = client(c);
  auto first = std::async(std::launch::async, [&] { return call(auth); });
  ASSERT_TRUE(provider_.server().wait_for_requests(2));  // discovery, then the held token request
  ASSERT_EQ(token_posts().size(), 1U);
  auto person = std::async(std::launch::async, [&] { return auth->person(); });
  ASSERT_EQ(person.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(person.get()->sub, "user-1");
  ASSERT_EQ(first.wait_for(kBound), std::future_status::ready);
  const auto failed = first.get();
  ASSERT_FALSE(failed);
  // The refresh wait's own answer, not the request's time-out.
  EXPECT_NE(failed.error().message().find("Tarvel ID is taking too long to answer."), std::string::npos)
      << failed.error().message();
  EXPECT_TRUE(failed.error().is_network_class()) << failed.error().message();
  // A second caller joins the refresh under way: no second token request.
  EXPECT_FALSE(call(auth));
  EXPECT_EQ(token_posts().size(), 1U);
  EXPECT_TRUE(bearers().empty());

  const auto closing = std::chrono::steady_clock::now();
  auth->shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::seconds(15));
  EXPECT_EQ(stored()->access_token, "A1");  // the held refresh changed nothing

  // Sign-out's revocation held: closing ends it too, long before the revocation limit.
  const auto other = signed_in(clock_->now_secs() + 3600);
  provider_.server().enqueue("POST", "/revoke", Answer{.delay = testing::kForever});
  auto out = std::async(std::launch::async, [&] { return other->sign_out(std::chrono::seconds(60)); });
  const auto sent_by = std::chrono::steady_clock::now() + kBound;
  while (provider_.log_of("/revoke").empty() && std::chrono::steady_clock::now() < sent_by)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto nobody = std::async(std::launch::async, [&] { return other->person(); });
  ASSERT_EQ(nobody.wait_for(kBound), std::future_status::ready);  // while it waits
  EXPECT_EQ(nobody.get(), std::nullopt);
  const auto revoking = std::chrono::steady_clock::now();
  other->shutdown();
  ASSERT_EQ(out.wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(out.get());
  EXPECT_LT(std::chrono::steady_clock::now() - revoking, std::chrono::seconds(30));
}

}  // namespace
}  // namespace tarvel::auth
