// Reporting finished sessions to a loopback store and the playtime view that follows.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include <mutex>
#include <optional>
#include <thread>

#include "fake_backend.hpp"
#include "recording_sink.hpp"
#include "tarvel/api/client.hpp"
#include "tarvel/folders/atomic_file.hpp"
#include "tarvel/json/codec.hpp"
#include "tarvel/play/background.hpp"
#include "tarvel/play/playtime.hpp"
#include "tarvel/play/service.hpp"
#include "tarvel/testing/http_server.hpp"
#include "tarvel/testing/temp_dir.hpp"
#include "test_clock.hpp"

namespace tarvel::play {
namespace {

class Tokens final : public api::TokenSource {
 public:
  std::expected<std::optional<std::string>, api::RequestError> access_token() override { return "tok"; }
  std::expected<std::optional<std::string>, api::RequestError> token_rejected(std::string_view) override {
    return std::nullopt;
  }
};

class NoSleep final : public api::Sleeper {
 public:
  void sleep_for(std::chrono::nanoseconds) override {}
};

struct PlaytimeTest : ::testing::Test {
  testing::TempDir dir;
  testing::HttpServer server;
  std::shared_ptr<test::SharedFakeClock> clock = std::make_shared<test::SharedFakeClock>(1'000'000);
  std::shared_ptr<test::FakeBackend> backend = std::make_shared<test::FakeBackend>();
  std::shared_ptr<PlayService> service = PlayService::create(
      {dir.path(), backend, std::make_shared<test::RecordingSink>(), clock, config(), nullptr});

  // The command waits for fresh totals longer than a loaded machine takes to hand them over.
  static PlayConfig config() {
    PlayConfig c;
    c.fresh_wait = std::chrono::minutes(1);
    return c;
  }

  void SetUp() override {
    api::ApiConfig config;
    config.base_url = server.base_url();
    config.allow_http_loopback = true;
    backend->client =
        api::build_api_client(config, std::make_shared<Tokens>(), std::make_shared<NoSleep>()).value();
  }

  void add_pieces(int n) {
    sessions::StoreFile file;
    for (int i = 0; i < n; ++i) {
      std::string id = "p";
      id += std::to_string(i);
      file.sessions.push_back(
          {id, "demo", "g-1", "dev", i * 1000, i * 1000 + 5000, std::nullopt, std::nullopt});
    }
    ASSERT_TRUE(service->sessions().save_store(file));
  }

  std::vector<std::string> sent_ids(std::size_t request) const {
    const auto body = server.requests_to("/api/v1/playtime").at(request).body;
    auto report = json::from_json_text<records::PlaytimeReport>(body).value();
    std::vector<std::string> ids;
    for (const auto& s : report.sessions) ids.push_back(s.id);
    return ids;
  }
};

TEST_F(PlaytimeTest, SendsBatchesOfAHundredInStoreOrderMarkedWithOneTime) {
  add_pieces(250);
  server.set_default("POST", "/api/v1/playtime", testing::Answer::json(R"({"accepted":1})"));
  auto sent = report_playtime(*service);
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ(*sent, 250U);
  const auto requests = server.requests_to("/api/v1/playtime");
  ASSERT_EQ(requests.size(), 3U);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer tok");
  EXPECT_EQ(sent_ids(0).size(), 100U);
  EXPECT_EQ(sent_ids(1).front(), "p100");
  EXPECT_EQ(sent_ids(2).size(), 50U);
  EXPECT_EQ(sent_ids(2).back(), "p249");
  const auto file = service->sessions().load_store().value();
  for (const auto& p : file.sessions) EXPECT_EQ(p.synced_ms, 1'000'000);
  EXPECT_EQ(
      json::from_json_text<records::PlaytimeReport>(requests[0].body)->sessions[0],
      (records::ReportedSession{"p0", "g-1", "1970-01-01T00:00:00.000Z", "1970-01-01T00:00:05.000Z", "dev"}));
}

// A session goes up only under the account that played it; another's waits, unmarked, until they sign in
// again. Sessions that name nobody (recorded before accounts were) go with whoever is signed in.
TEST_F(PlaytimeTest, EachSessionGoesUpOnlyUnderTheAccountThatPlayedIt) {
  sessions::StoreFile file;
  for (const auto* who : {"alice", "bob", ""}) {
    sessions::LocalSession piece{
        who[0] ? who : "nobody", "demo", "g-1", "dev", 0, 5000, std::nullopt, std::nullopt};
    if (who[0]) piece.account = who;
    file.sessions.push_back(piece);
  }
  ASSERT_TRUE(service->sessions().save_store(file));
  server.set_default("POST", "/api/v1/playtime", testing::Answer::json(R"({"accepted":1})"));
  backend->set_account(backend->client, "bob");
  ASSERT_EQ(report_playtime(*service).value(), 2U);
  EXPECT_EQ(sent_ids(0), (std::vector<std::string>{"bob", "nobody"}));
  backend->set_account(backend->client, "carol");
  ASSERT_EQ(report_playtime(*service).value(), 0U);
  EXPECT_EQ(server.requests_to("/api/v1/playtime").size(), 1U);
  backend->set_account(backend->client, "alice");
  ASSERT_EQ(report_playtime(*service).value(), 1U);
  EXPECT_EQ(sent_ids(1), (std::vector<std::string>{"alice"}));
}

TEST_F(PlaytimeTest, StopsAtTheFirstFailureKeepingEarlierMarks) {
  add_pieces(250);
  server.enqueue("POST", "/api/v1/playtime", testing::Answer::json(R"({"accepted":100})"));
  server.enqueue("POST", "/api/v1/playtime",
                 testing::Answer::json(R"({"error":{"code":"bad","message":"No."}})", 400));
  auto sent = report_playtime(*service);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().code, "bad");
  EXPECT_EQ(server.requests_to("/api/v1/playtime").size(), 2U);
  EXPECT_EQ(service->sessions().unsynced_sessions()->size(), 150U);

  server.enqueue("POST", "/api/v1/playtime", testing::Answer::json(R"({"accepted":1} x)"));
  EXPECT_FALSE(report_playtime(*service));
  EXPECT_EQ(service->sessions().unsynced_sessions()->size(), 150U);
}

TEST_F(PlaytimeTest, ReportsThatOverlapSendEachSessionOnce) {
  add_pieces(3);
  std::mutex mu;
  std::optional<std::jthread> second;
  std::optional<std::expected<std::uint64_t, errors::CommandError>> second_sent;
  bool held_during_request = false;
  // While the first report waits for its answer, a second one starts (as after play and the page's
  // play-time refresh do).
  server.set_handler("POST", "/api/v1/playtime", [&](const testing::Request&) {
    const std::lock_guard hold(mu);
    if (!second) {
      held_during_request = !service->report_lock().try_lock();
      if (!held_during_request) service->report_lock().unlock();
      second.emplace([&] {
        auto sent = report_playtime(*service);
        const std::lock_guard done(mu);
        second_sent = std::move(sent);
      });
    }
    return testing::Answer::json(R"({"accepted":3})");
  });
  const auto first_sent = report_playtime(*service);
  {
    std::optional<std::jthread> joined;
    {
      const std::lock_guard hold(mu);
      joined = std::move(second);
    }
  }
  EXPECT_TRUE(held_during_request);
  ASSERT_TRUE(first_sent);
  EXPECT_EQ(*first_sent, 3U);
  ASSERT_TRUE(second_sent && *second_sent);
  EXPECT_EQ(**second_sent, 0U);  // it found every session marked
  EXPECT_EQ(server.requests_to("/api/v1/playtime").size(), 1U);
}

TEST_F(PlaytimeTest, OfflineSendsNothingAndTheCommandStoresFreshTotalsAfterTheReport) {
  add_pieces(2);
  auto client = backend->client;
  backend->client = nullptr;
  EXPECT_EQ(report_playtime(*service), 0U);
  background_pass(*service);
  EXPECT_EQ(server.request_count(), 0U);

  backend->client = client;
  server.set_default("POST", "/api/v1/playtime", testing::Answer::json(R"({"accepted":2})"));
  records::LibraryEntry entry;
  entry.game.slug = "demo";
  entry.playtime = {10, "2025-01-01T00:00:00.000Z"};  // the server's total already holds both pieces
  backend->library_answer = records::Cached<records::LibraryResponse>{{{entry}}, false, {}};
  auto view = playtime(*service, "demo");
  ASSERT_TRUE(view);
  EXPECT_EQ(server.requests_to("/api/v1/playtime").size(), 1U);
  EXPECT_EQ(view->total_seconds, 10U);
  EXPECT_EQ(view->unsynced_sessions, 0U);
  const auto file = service->sessions().load_store().value();
  EXPECT_GE(file.server.at("demo").fetched_ms, *file.sessions[0].synced_ms);

  // A cached library answer, asked for once the totals have stood their time, leaves them alone.
  entry.playtime = {99, std::nullopt};
  clock->advance(service->config().totals_life);
  backend->library_answer = records::Cached<records::LibraryResponse>{{{entry}}, true, "t"};
  EXPECT_EQ(playtime(*service, "demo")->total_seconds, 10U);
}

// The card's total is the store's figure plus the plays the store has not counted yet. Which it has is
// known by the order of what happened here (a report accepted before the figures were asked for is in
// them), so no play is counted twice or left out whatever the computer's clock does between the report and
// the figures: set back a day or three, ahead at the report and put right after, back and put right.
TEST_F(PlaytimeTest, TheStoresFigureCountsEachPlayOnceWhateverTheClockDoes) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::chrono::milliseconds at_report;  // the clock set as the play goes up
    std::chrono::milliseconds at_fetch;   // and again before the store's figures are asked for
  };
  const Case cases[] = {
      {"set back a day after the report", 0ms, -24h},
      {"set back three days after the report", 0ms, -72h},
      {"four days ahead at the report, put right after", 96h, -96h},
      {"a day back at the report, put right after", -24h, 24h},
  };
  server.set_default("POST", "/api/v1/playtime", testing::Answer::json(R"({"accepted":1})"));
  const auto store_says = [&](std::uint64_t total) {
    records::LibraryEntry entry;
    entry.game.slug = "demo";
    entry.playtime = {total, std::nullopt};
    backend->library_answer = records::Cached<records::LibraryResponse>{{{entry}}, false, {}};
  };
  const auto play = [&](const std::string& id, std::chrono::seconds length) {
    sessions::RunningSession session{id,
                                     "demo",
                                     "g-1",
                                     "dev",
                                     1,
                                     0,
                                     clock->now_ms(),
                                     clock->now_ms(),
                                     true,
                                     std::nullopt,
                                     clock->monotonic_ms()};
    session.boot_id = clock->boot_id();
    ASSERT_TRUE(service->sessions().start_session(session));
    clock->advance(length);
    ASSERT_TRUE(service->sessions().end_session(id, sessions::play_moment_now(session, *clock)));
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service = PlayService::create({dir / std::to_string(++round), backend,
                                   std::make_shared<test::RecordingSink>(), clock, config(), nullptr});
    play("first", 65s);
    clock->jump(c.at_report);
    ASSERT_EQ(report_playtime(*service).value(), 1U);
    clock->advance(30s);
    clock->jump(c.at_fetch);
    store_says(66);  // the play and a second from elsewhere
    EXPECT_EQ(playtime(*service, "demo")->total_seconds, 66U);

    // A play reported after the figures were fetched is added to them, once.
    clock->advance(30s);
    play("second", 10s);
    EXPECT_EQ(playtime(*service, "demo")->total_seconds, 76U);
    store_says(76);
    clock->advance(service->config().totals_life);
    EXPECT_EQ(playtime(*service, "demo")->total_seconds, 76U);
  }
}

// A play reported while the store's figures are on their way may be in them or not: figures fetched while
// a report was out are not kept, so the play is counted once on the figures before, and the next fetch,
// nothing out, is kept.
TEST_F(PlaytimeTest, FiguresFetchedWhileAReportWasOutAreNotKept) {
  add_pieces(1);
  server.set_default("POST", "/api/v1/playtime", testing::Answer::json(R"({"accepted":1})"));
  records::LibraryEntry entry;
  entry.game.slug = "demo";
  entry.playtime = {100, std::nullopt};
  backend->library_answer = records::Cached<records::LibraryResponse>{{{entry}}, false, {}};
  backend->hold();
  const auto refresh = service->refresh_totals("");
  while (backend->library_calls.load() == 0) ::usleep(1000);  // waiting for the fetch to go out
  ASSERT_EQ(report_playtime(*service).value(), 1U);
  backend->release();
  refresh.wait();
  EXPECT_TRUE(service->sessions().load_store()->server.empty());
  EXPECT_EQ(service->sessions().playtime_view("demo", clock->now_ms())->total_seconds, 5U);

  entry.playtime = {105, std::nullopt};
  backend->library_answer = records::Cached<records::LibraryResponse>{{{entry}}, false, {}};
  service->refresh_totals("").wait();
  EXPECT_EQ(service->sessions().playtime_view("demo", clock->now_ms())->total_seconds, 105U);
}

TEST_F(PlaytimeTest, TakeOverEndsGoneSessionsAtTheirLastHeartbeatAndLeavesWatchedGamesAlone) {
  backend->client = nullptr;
  sessions::StoreFile file;
  file.running.push_back({"gone", "a", "g-a", "dev", 1, 0, 1000, 5000, false, std::nullopt, std::nullopt});
  file.running.push_back({"watched", "b", "g-b", "dev", 1, 0, 1000, 5000, false, std::nullopt, std::nullopt});
  ASSERT_TRUE(service->sessions().save_store(file));
  ASSERT_TRUE(service->try_reserve("b"));
  take_over_sessions(*service);
  const auto after = service->sessions().load_store().value();
  ASSERT_EQ(after.running.size(), 1U);
  EXPECT_EQ(after.running[0].id, "watched");
  ASSERT_EQ(after.sessions.size(), 1U);
  EXPECT_EQ(after.sessions[0].ended_ms, 5000);
}

// A launcher that died after storing a session but before letting its game run leaves the session and
// its marker: the game never ran, so nothing is reported. Leftovers of dead writers and cut launches go.
TEST_F(PlaytimeTest, TakeOverForgetsASessionWhoseGameNeverRanAndClearsLeftovers) {
  namespace fs = std::filesystem;
  backend->client = nullptr;
  sessions::StoreFile file;
  file.running.push_back(
      {"never-ran", "a", "g-a", "dev", 1, 0, 1000, 1000, false, std::nullopt, std::nullopt});
  file.running.push_back({"ran", "b", "g-b", "dev", 1, 0, 1000, 5000, false, std::nullopt, std::nullopt});
  ASSERT_TRUE(service->sessions().save_store(file));
  const auto play = service->sessions().path().parent_path();
  ASSERT_TRUE(folders::write_file_atomic(service->sessions().launch_marker("never-ran"), ""));
  ASSERT_TRUE(folders::write_file_atomic(service->sessions().launch_marker("cut-before-storing"), ""));
  // pid 99999999 is above any pid limit, so never a live process; this process is.
  const auto dead_writer = folders::atomic_temporary_path(play / "sessions.json", 99999999, 3);
  const auto live_writer = folders::atomic_temporary_path(play / "sessions.json", ::getpid(), 999);
  ASSERT_TRUE(folders::write_file_atomic(dead_writer, "half"));
  ASSERT_TRUE(folders::write_file_atomic(live_writer, "being written"));

  take_over_sessions(*service);
  const auto after = service->sessions().load_store().value();
  EXPECT_TRUE(after.running.empty());
  ASSERT_EQ(after.sessions.size(), 1U);
  EXPECT_EQ(after.sessions[0].id, "ran");
  EXPECT_FALSE(fs::exists(service->sessions().launch_marker("never-ran")));
  EXPECT_FALSE(fs::exists(service->sessions().launch_marker("cut-before-storing")));
  EXPECT_FALSE(fs::exists(dead_writer));
  EXPECT_TRUE(fs::exists(live_writer));
}

TEST_F(PlaytimeTest, TakeOverEndsASessionWhosePidNowBelongsToAnotherProcessWithoutTouchingIt) {
  backend->client = nullptr;
  auto other = spawn_process({"/bin/sleep", {"600"}, "/", {}}).value();
  const auto pid = static_cast<std::uint32_t>(other.pid());
  ASSERT_NE(process_start_time(pid), 12345U);
  sessions::StoreFile file;
  file.running.push_back(
      {"old", "demo", "g-1", "dev", pid, 12345, 1000, 7000, false, std::nullopt, std::nullopt});
  ASSERT_TRUE(service->sessions().save_store(file));
  auto sink = std::make_shared<test::RecordingSink>();
  service = PlayService::create({dir.path(), backend, sink, clock, {}, nullptr});
  take_over_sessions(*service);

  const auto events = sink->events();
  ASSERT_GE(events.size(), 2U);
  EXPECT_EQ(std::get<frontend::PlayStateEvent>(events[0]),
            (frontend::PlayStateEvent{"demo", frontend::PlayState::Exited, std::nullopt}));
  EXPECT_EQ(std::get<frontend::SessionEvent>(events[1]).session.id, "old");
  EXPECT_FALSE(service->is_running("demo"));
  EXPECT_TRUE(service->sessions().running_sessions()->empty());
  EXPECT_FALSE(other.poll());  // never signalled
  ASSERT_TRUE(terminate_process(pid, *process_start_time(pid)));
}

}  // namespace
}  // namespace tarvel::play
