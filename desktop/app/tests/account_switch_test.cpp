// One person's store requests while they sign out and another person signs in: a claim, a download's
// link requests and a queued install through the application's own roads, against the fake identity
// service and store API.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "account_plugin_fixture.hpp"
#include "tarvel/app/commands/downloads.hpp"
#include "tarvel/app/commands/play.hpp"
#include "tarvel/download/chunk_source.hpp"
#include "tarvel/folders/read_file.hpp"
#include "tarvel/frontend/core_event.hpp"
#include "tarvel/testing/build_maker.hpp"
#include "tarvel/testing/ed25519.hpp"
#include "tarvel/testing/fake_storage.hpp"
#include "tarvel/testing/fake_store_api.hpp"
#include "tarvel/testing/held_gate.hpp"

namespace tarvel::app::test {
namespace {

using testing::Answer;

// Only a safety net: each step waits on what it needs to have happened.
constexpr auto kSwitchBound = std::chrono::minutes(1);

const std::string kClaimedAlpha =
    R"({"game":{"id":"g1","slug":"alpha","title":"Alpha"},"source":"claim","acquiredAt":"2026-01-01T00:00:00Z"})";
constexpr std::string_view kLinkPath = "/api/v1/builds/b1/chunk-urls";

struct AccountSwitch : AccountPluginFixture {
  // user-1 signs out and user-2 signs in through the browser; user-2's access token.
  std::string switch_to_user_2() {
    EXPECT_EQ(json_of(invoke("sign_out")), "null");
    provider.set_user({"user-2", "Bo", std::nullopt});
    EXPECT_TRUE(json_of(invoke("sign_in")).starts_with(R"({"sub":"user-2")"));
    return provider.issued_access_tokens().back();
  }
  // The bearers the store saw on `path`, in order.
  std::vector<std::string> bearers(std::string_view path) const {
    std::vector<std::string> out;
    for (const auto& request : api.requests_to(path))
      out.push_back(request.header("authorization").value_or(""));
    return out;
  }
};

// user-1 claims a game with a token that is due; the identity service holds the renewal while user-1 signs
// out and user-2 signs in, then answers it. The claim was user-1's: it never reaches the store under
// user-2's token, so the game never lands in user-2's library.
TEST_F(AccountSwitch, AClaimWhoseRenewalIsOvertakenBySomeoneElsesSignInNeverCarriesTheirToken) {
  stored_sign_in(clock->ms.load() / 1000);  // the access token is due
  api.set_default("POST", "/api/v1/games/alpha/claim", Answer::json(kClaimedAlpha));
  const testing::HeldGate renewal;
  provider.server().set_observer([renewal](const testing::Request& request, int) {
    if (request.path() == "/token" && request.body.find("grant_type=refresh_token") != std::string::npos)
      renewal.arrive(kSwitchBound);
  });
  ASSERT_NE(service(), nullptr);
  auto claim =
      std::async(std::launch::async, [&] { return json_of(invoke("claim", R"({"slug":"alpha"})")); });
  ASSERT_TRUE(renewal.wait_arrived(1, kSwitchBound));

  const std::string b_token = switch_to_user_2();
  renewal.release();

  ASSERT_EQ(claim.wait_for(kSwitchBound), std::future_status::ready);
  EXPECT_TRUE(claim.get().starts_with("error not-signed-in")) << "the claim went to the store";
  EXPECT_EQ(bearers("/api/v1/games/alpha/claim"), std::vector<std::string>{}) << "user-2 holds " << b_token;
}

// A download's run starts under user-1, who signs out; user-2 signs in before its next batch of links. The
// run asks for no link under user-2's token: it fails signed out, as after a plain sign-out. A run started
// under user-2 asks under theirs.
TEST_F(AccountSwitch, ADownloadStartedUnderOnePersonNeverAsksForLinksUnderTheNext) {
  stored_sign_in();  // user-1, access token A1
  api.set_default("POST", std::string(kLinkPath),
                  Answer::json(R"({"urls":{},"expiresAt":"2030-01-01T00:00:00Z"})"));
  download::ChunkSourceSlot slot;
  download::set_chunk_source(slot, commands::play::chunk_source_provider(fx.app.handle()));
  const auto run = download::chunk_source(slot);  // what a job takes at its start
  ASSERT_TRUE(run);
  const std::vector<std::string> none;
  ASSERT_TRUE((*run)->chunk_urls("b1", none));

  const std::string b_token = switch_to_user_2();
  const auto after = (*run)->chunk_urls("b1", none);
  EXPECT_EQ(bearers(kLinkPath), std::vector<std::string>{"Bearer A1"}) << "user-2 holds " << b_token;
  ASSERT_FALSE(after) << "links asked for under user-2";
  EXPECT_EQ(after.error().kind(), errors::CoreErrorKind::NotSignedIn);

  const auto next = download::chunk_source(slot);
  ASSERT_TRUE(next);
  ASSERT_TRUE((*next)->chunk_urls("b1", none));
  EXPECT_EQ(bearers(kLinkPath), (std::vector<std::string>{"Bearer A1", "Bearer " + b_token}));
}

// Ada queues an install and signs out while its first chunk comes in; Bo signs in, and the storage has
// meanwhile moved past the links Ada's run holds, so the install needs new ones; then Ada signs in again.
// The install is Ada's: it waits while Bo is signed in (never failed, never in Bo's list, nothing said
// to Bo), goes on by itself when Ada is back, and no request of it carries Bo's token.
struct DownloadOwner : AccountSwitch {
  testing::FakeStorage storage;
  testing::FakeStoreApi store{storage, testing::TestAuthority::shared(), "A1"};
  testing::Ed25519KeyPair key = testing::generate_ed25519_key_pair();
  host::Plugin downloads = commands::downloads::init().value();

  void SetUp() override {
    AccountSwitch::SetUp();
    const auto library = std::filesystem::canonical(fx.folder.path()) / "games";
    std::filesystem::create_directories(library);
    {
      auto guard = fx.app.handle().try_state<AppState>()->settings->lock();
      auto next = guard.live();
      next.library_dir = library;
      next.download_connections = 1;
      ASSERT_TRUE(guard.save(next));
    }
    // The account reads its section when it opens: the store is the one with the build routes.
    write_settings(R"({"account":{"issuer":")" + provider.issuer() + R"(","clientId":"cid","apiUrl":")" +
                   store.base_url() + R"("}})");
    fx.app.handle().manage(std::make_shared<contracts::TrustedKeyMap>(testing::trust(key, "k")));
    fx.app.handle().emplace<Activity>();
    ASSERT_TRUE(downloads.setup(fx.app.handle()));
  }
  void TearDown() override { commands::downloads::on_event(fx.app.handle(), host::RunEvent::exit); }

  host::Reply in_downloads(const std::string& name, const std::string& args = "{}") const {
    for (const auto& c : downloads.commands) {
      if (c.name == name) return c.handler(fx.call("downloads", name, args));
    }
    ADD_FAILURE() << "no command " << name;
    return host::TextReply{};
  }
  nlohmann::json queue() const { return nlohmann::json::parse(json_of(in_downloads("queue"))); }
  void publish() {
    testing::BuildRecipe recipe;
    recipe.chunk_size = 1000;
    std::string content;
    for (std::size_t i = 0; i < 6000; ++i) content.push_back(static_cast<char>('a' + i % 26 + i / 1000));
    recipe.files = {{"game.bin", content, true}};
    const auto made = testing::make_build(recipe, key, "k");
    for (const auto& [sha, bytes] : made.chunks) storage.add_chunk(sha, bytes);
    // The first chunk the install fetches stops halfway until the storage is released.
    testing::StorageFault held;
    held.hold_after = 500;
    storage.script(made.manifest.at("files").at(0).at("chunks").at(0).at("sha256").get<std::string>(),
                   {held});
    store.set_current_build("demo", "stable", "linux-x64", recipe.build_id, recipe.version, made.envelope);
  }
  // The bearers of the install's store requests: its current build and its links.
  std::vector<std::string> job_bearers() const {
    std::vector<std::string> out;
    for (const auto& requests : {store.build_requests(), store.link_requests()}) {
      for (const auto& request : requests) out.push_back(request.header("authorization").value_or(""));
    }
    return out;
  }
};

TEST_F(DownloadOwner, AQueuedInstallWaitsForItsPersonAndNeverGoesOutUnderAnotherToken) {
  stored_sign_in();  // Ada, user-1, access token A1
  publish();
  const std::int64_t now = storage.now_secs();
  storage.set_now(now);
  store.set_link_times(600, 0);
  // The store takes every token the identity service issued, Bo's too: only the launcher keeps Ada's job
  // off Bo's.
  store.accept_tokens([this](std::string_view token) {
    const auto issued = provider.issued_access_tokens();
    return std::ranges::find(issued, token) != issued.end();
  });
  ASSERT_NE(service(), nullptr);
  const auto job = nlohmann::json::parse(json_of(in_downloads("enqueue_install", R"({"gameSlug":"demo"})")));
  const auto id = job.at("id").get<std::uint64_t>();
  while (storage.log().empty()) std::this_thread::yield();  // the first chunk is coming in, held

  const std::string b_token = switch_to_user_2();
  storage.set_now(now + 3600);  // every link Ada's run holds is refused from now on
  storage.release();

  // Bo's list holds nothing of Ada's, and no word of her job reaches Bo as a failure.
  EXPECT_EQ(queue(), nlohmann::json::array());
  EXPECT_EQ(json_of(in_downloads("pause", R"({"id":)" + std::to_string(id) + "}")).substr(0, 19),
            "error job-not-found");
  const auto queued = folders::read_file(fx.folder.path() / "downloads" / "queue.json");
  ASSERT_TRUE(queued);
  EXPECT_NE(queued->find(R"("owner": "user-1")"), std::string::npos) << *queued;

  EXPECT_EQ(json_of(invoke("sign_out")), "null");
  provider.set_user({"user-1", "Ada", std::nullopt});
  ASSERT_TRUE(json_of(invoke("sign_in")).starts_with(R"({"sub":"user-1")"));

  nlohmann::json done;
  for (bool finished = false; !finished; std::this_thread::yield()) {
    for (const auto& j : queue()) {
      const auto status = j.at("status").get<std::string>();
      if (j.at("id") == id && status != "queued" && status != "running") {
        done = j;
        finished = true;
      }
    }
  }
  EXPECT_EQ(done.at("status"), "done") << done;
  for (const auto& event : fx.sink->events()) {
    if (const auto* state = std::get_if<frontend::DownloadStateEvent>(&event)) {
      EXPECT_NE(state->state, frontend::DownloadState::Failed) << state->error.value_or("");
    }
  }
  EXPECT_GE(store.link_requests().size(), 2U);
  for (const auto& bearer : job_bearers()) EXPECT_NE(bearer, "Bearer " + b_token);
}

}  // namespace
}  // namespace tarvel::app::test
