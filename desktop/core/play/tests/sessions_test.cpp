// The sessions file: pieces, reports, totals, the playtime view, damaged files and two writers at once.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "tarvel/clock/time_text.hpp"
#include "tarvel/play/sessions.hpp"
#include "tarvel/testing/temp_dir.hpp"
#include "test_clock.hpp"

// Drives a session store over a real temporary folder and a clock moved by hand, then compares
// what the store returns with what it left on disk. A play goes in as a running session, is moved
// on by heartbeats and leaves as one or more finished pieces; the playtime view adds those pieces,
// the server's figures and the running play together. The view is also computed straight from file
// values built in memory, with no disk involved. The last two tests use real child processes,
// because a lock kept too long or an update lost between processes can't be seen from within one.
extern char** environ;

namespace tarvel::play::sessions {
namespace {

using test::SharedFakeClock;

// Start and last heartbeat are the same instant, as for a play just begun. The trailing optionals
// stay empty, so a test that needs a monotonic start, a boot id or an account sets it afterwards.
RunningSession running(std::string id, std::string slug, std::int64_t started_ms) {
  return {std::move(id), std::move(slug), "g-1", "dev-1",      42,          7,
          started_ms,    started_ms,      false, std::nullopt, std::nullopt};
}

// Without `synced` the piece counts as not yet reported to the server; a value is the time at
// which the server accepted it.
LocalSession piece(std::string id, std::string slug, std::int64_t start, std::int64_t end,
                   std::optional<std::int64_t> synced = std::nullopt) {
  return {std::move(id), std::move(slug), "g-1", "dev-1", start, end, synced, std::nullopt};
}

// The store is declared last because it is built from the folder and the clock, and members are
// initialised in order of declaration. The wall clock starts at 5000 ms, a figure that some
// expected values below rest on.
struct SessionsTest : ::testing::Test {
  testing::TempDir dir;
  std::shared_ptr<SharedFakeClock> clock = std::make_shared<SharedFakeClock>(5'000);
  SessionStore store{dir / "play", clock};
};

// A play of 259,205,000 ms is three days of 86,400,000 ms and 5 seconds, so it gives three full
// pieces and a last one of 5000 ms. The later pieces need ids of their own, since pieces are
// reported by id.
TEST_F(SessionsTest, EndCutsTheSessionIntoDayPiecesAndOnlyTheFirstKeepsTheId) {
  ASSERT_TRUE(store.start_session(running("s-1", "demo", 0)));
  EXPECT_TRUE(dir.exists("play/sessions.json.lock"));
  auto pieces = store.end_session("s-1", 259'205'000);
  ASSERT_TRUE(pieces);
  ASSERT_EQ(pieces->size(), 4U);
  const std::int64_t ends[] = {86'400'000, 172'800'000, 259'200'000, 259'205'000};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*pieces)[i].ended_ms, ends[i]);
    EXPECT_EQ((*pieces)[i].started_ms, static_cast<std::int64_t>(i) * 86'400'000);
    EXPECT_EQ((*pieces)[i].id == "s-1", i == 0);
  }
  EXPECT_NE((*pieces)[1].id, (*pieces)[2].id);
  auto file = store.load_store();
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->running.empty());
  // The pieces handed back are the very ones stored, new ids included, so a caller may report them
  // without reading the file again.
  EXPECT_EQ(file->sessions, *pieces);

  ASSERT_TRUE(store.start_session(running("s-2", "demo", 1000)));
  // An end before the start, 10 against 1000, is raised to the start: the play leaves one piece of
  // no length, not a negative one.
  pieces = store.end_session("s-2", 10);
  ASSERT_EQ(pieces->size(), 1U);
  EXPECT_EQ((*pieces)[0].ended_ms, 1000);

  ASSERT_TRUE(store.start_session(running("s-3", "demo", 0)));
  // One millisecond past the day's end is enough for a second piece, from 86,400,000 to
  // 86,400,001.
  pieces = store.end_session("s-3", 86'400'001);
  EXPECT_EQ(pieces->size(), 2U);
}

// An unknown id is a success with no pieces, not an error, so ending a play twice does no harm.
TEST_F(SessionsTest, EndingAnUnknownIdLeavesTheFileAsItWas) {
  ASSERT_TRUE(store.start_session(running("s-1", "demo", 0)));
  const auto before = dir.read("play/sessions.json");
  auto pieces = store.end_session("nope", 100);
  ASSERT_TRUE(pieces);
  EXPECT_TRUE(pieces->empty());
  EXPECT_EQ(dir.read("play/sessions.json"), before);
}

// The duty to send a play's saves is noted in the very change that ends its session, and the file
// carries no trace of it once it is done (nor ever, for plays that skipped cloud saves).
TEST_F(SessionsTest, APlaysSavesAreNotedDueAsItsSessionEndsUntilSent) {
  // Only this play has an account; it must reach the duty, because the running entry that held it
  // is gone once the session ends.
  RunningSession alices = running("s-1", "demo", 0);
  alices.account = "alice";
  ASSERT_TRUE(store.start_session(alices));
  ASSERT_TRUE(store.start_session(running("s-2", "other", 0)));
  const auto no_duty = dir.read("play/sessions.json");
  // The last argument asks for the duty to be noted. It has no effect here because there is no
  // running session to take the game and account from.
  ASSERT_TRUE(store.end_session("nope", PlayMoment{100}, true));
  EXPECT_EQ(dir.read("play/sessions.json"), no_duty) << "a play that wasn't running left a duty";

  ASSERT_TRUE(store.end_session("s-1", PlayMoment{100}, true));
  ASSERT_TRUE(store.end_session("s-2", PlayMoment{100}, false));
  const auto file = store.load_store();
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->running.empty());
  EXPECT_EQ(file->saves_due, std::vector<SavesDue>({{"s-1", "demo", "alice"}}));
  EXPECT_EQ(store.saves_due(), std::vector<SavesDue>({{"s-1", "demo", "alice"}}));

  ASSERT_TRUE(store.saves_sent("s-1"));
  EXPECT_EQ(store.saves_due(), std::vector<SavesDue>{});
  // An empty list of duties is left out of the text altogether, key included.
  EXPECT_EQ(dir.read("play/sessions.json")->find("savesDue"), std::string::npos);
}

TEST_F(SessionsTest, HeartbeatsOnlyMoveForwardAndStartReplacesTheSameId) {
  ASSERT_TRUE(store.start_session(running("s-1", "demo", 1000)));
  ASSERT_TRUE(store.heartbeat("s-1", 5000));
  // A late heartbeat with an older time succeeds but changes nothing: 3000 after 5000 leaves 5000.
  ASSERT_TRUE(store.heartbeat("s-1", 3000));
  auto list = store.running_sessions();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1U);
  EXPECT_EQ((*list)[0].last_seen_ms, 5000);
  // Starting under an id already listed puts the new session in the old one's place, so the list
  // stays at one entry, now with start 2000.
  ASSERT_TRUE(store.start_session(running("s-1", "demo", 2000)));
  list = store.running_sessions();
  ASSERT_EQ(list->size(), 1U);
  EXPECT_EQ((*list)[0].started_ms, 2000);
}

TEST_F(SessionsTest, FileFormAndReadingRules) {
  StoreFile file;
  file.running.push_back(running("s-1", "demo", 1));
  file.sessions.push_back(piece("p-1", "demo", 1, 2));
  // "b" goes in before "a", yet the text lists "a" first: server entries are written in key order.
  // The empty last member of each leaves no key, while an empty last-played time is written as
  // null.
  file.server["b"] = {3, std::nullopt, 4, std::nullopt};
  file.server["a"] = {5, "2024-01-01T00:00:00.000Z", 6, std::nullopt};
  EXPECT_EQ(
      store_text(file),
      "{\n  \"running\": [\n    {\n      \"id\": \"s-1\",\n      \"gameSlug\": \"demo\",\n      \"gameId\": "
      "\"g-1\",\n      \"deviceId\": \"dev-1\",\n      \"pid\": 42,\n      \"processStart\": 7,\n      "
      "\"startedMs\": 1,\n      \"lastSeenMs\": 1,\n      \"skipCloudSaves\": false\n    }\n  ],\n  "
      "\"sessions\": [\n    {\n      \"id\": \"p-1\",\n      \"gameSlug\": \"demo\",\n      \"gameId\": "
      "\"g-1\",\n      \"deviceId\": \"dev-1\",\n      \"startedMs\": 1,\n      \"endedMs\": 2,\n      "
      "\"syncedMs\": null\n    }\n  ],\n  \"server\": {\n    \"a\": {\n      \"totalSeconds\": 5,\n      "
      "\"lastPlayedAt\": \"2024-01-01T00:00:00.000Z\",\n      \"fetchedMs\": 6\n    },\n    \"b\": {\n      "
      "\"totalSeconds\": 3,\n      \"lastPlayedAt\": null,\n      \"fetchedMs\": 4\n    }\n  }\n}");

  // The running entry is a bare array, read by field position, and stops before the cloud save
  // flag, which then reads as false. Unknown keys are passed over, and a missing `syncedMs` or
  // `server` reads as empty.
  dir.write("play/sessions.json",
            R"({"extra":1,"running":[["s","demo","g","d",1,2,3,4]],"sessions":[{"id":"p","gameSlug":"demo",)"
            R"("gameId":"g","deviceId":"d","startedMs":1,"endedMs":2}]})");
  auto read = store.load_store();
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->running.at(0).skip_cloud_saves);
  EXPECT_FALSE(read->sessions.at(0).synced_ms);
  EXPECT_TRUE(read->server.empty());
  EXPECT_TRUE(any_running(dir / "play"));

  // Refused in turn: a key given twice, an entry with a negative process id, text after the
  // closing brace, and an array with numbers after the three collections.
  for (const char* bad : {R"({"running":[],"running":[]})", R"({"running":[{"id":"s","pid":-1}]})",
                          R"({"sessions":[]} x)", R"([[],[],{},1,2])"}) {
    dir.write("play/sessions.json", bad);
    EXPECT_FALSE(store.load_store()) << bad;
  }
}

TEST_F(SessionsTest, ADamagedFileIsSetAsideBeforeTheNextChangeAndReadsFailUntilThen) {
  dir.write("play/sessions.json", "x");
  // This quick question has no error to give: a file that can't be parsed simply answers no.
  EXPECT_FALSE(any_running(dir / "play"));
  auto view = store.playtime_view("demo", 0);
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().code, "io");
  EXPECT_FALSE(store.running_sessions());

  // The clock stands at 5000, so this takes the very name the store would choose. The store must
  // then add "-1" and not overwrite the older copy.
  dir.write("play/sessions.json.bad-5000", "older");
  ASSERT_TRUE(store.start_session(running("s-1", "demo", 0)));
  EXPECT_EQ(dir.read("play/sessions.json.bad-5000"), "older");
  EXPECT_EQ(dir.read("play/sessions.json.bad-5000-1"), "x");
  EXPECT_TRUE(store.playtime_view("demo", 0));
  EXPECT_EQ(store.running_sessions()->size(), 1U);
}

// A directory in the file's place makes the read itself fail. That is neither a missing file,
// which would start empty, nor a damaged one, which would be set aside, so the change has to stop.
TEST_F(SessionsTest, AFileThatCannotBeReadFailsTheChangeAndWritesNothing) {
  dir.make_dir("play/sessions.json");
  EXPECT_FALSE(store.start_session(running("s-1", "demo", 0)));
  EXPECT_FALSE(store.running_sessions());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "play/sessions.json"));
}

TEST_F(SessionsTest, MarkingKeepsAtMostAThousandReportedPiecesDroppingTheEarliest) {
  StoreFile file;
  // This starts before every other piece, so dropping by age alone would take it first. It has to
  // stay, because the server hasn't been told of it.
  file.sessions.push_back(piece("early-unreported", "demo", 0, 1));
  for (int i = 0; i < 1000; ++i)
    file.sessions.push_back(piece(std::string("r").append(std::to_string(i)), "demo", 1000 + i, 2000 + i, 1));
  file.sessions.push_back(piece("new", "demo", 500, 600));
  ASSERT_TRUE(store.save_store(file));
  // Marking "new" makes 1001 reported pieces, one over the limit. It starts at 500 and r0 at 1000,
  // so the piece just marked is the one dropped. The id that isn't in the file is ignored.
  ASSERT_TRUE(store.mark_reported({"new", "absent"}, 9));
  auto after = store.load_store();
  ASSERT_TRUE(after);
  ASSERT_EQ(after->sessions.size(), 1001U);
  EXPECT_EQ(after->sessions[0].id, "early-unreported");
  EXPECT_EQ(after->sessions[1].id, "r0");  // "new" started earliest of the reported, so it went
  EXPECT_EQ(std::ranges::count_if(after->sessions, [](const auto& p) { return p.synced_ms.has_value(); }),
            1000);
  auto unsynced = store.unsynced_sessions();
  ASSERT_EQ(unsynced->size(), 1U);
  EXPECT_EQ((*unsynced)[0].id, "early-unreported");
}

// Each piece is rounded down to seconds before adding: three of 999 ms give 0, where rounding
// their sum of 2997 ms would give 2. A reported piece is left out only if its accepted time is no
// later than the fetch of the totals: 100 against 100 keeps the server's 10, while 101 makes it 10
// + 5 = 15.
TEST(PlaytimeView, CountsWholeSecondsOfWhatTheServerDoesNotKnow) {
  struct Case {
    const char* name;
    StoreFile file;
    std::uint64_t total;
  };
  const Case cases[] = {
      {"1999 ms adds a second", {{}, {piece("a", "demo", 0, 1999)}, {}}, 1},
      {"999 ms three times adds nothing",
       {{}, {piece("a", "demo", 0, 999), piece("b", "demo", 0, 999), piece("c", "demo", 0, 999)}, {}},
       0},
      {"accepted when the totals were fetched",
       {{}, {piece("a", "demo", 0, 5000, 100)}, {{"demo", {10, {}, 100, {}}}}},
       10},
      {"accepted after the totals",
       {{}, {piece("a", "demo", 0, 5000, 101)}, {{"demo", {10, {}, 100, {}}}}},
       15},
      {"reported and no totals", {{}, {piece("a", "demo", 0, 5000, 1)}, {}}, 5},
      {"other games and negative spans",
       {{}, {piece("a", "other", 0, 9000), piece("b", "demo", 10, 0)}, {}},
       0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(compute_playtime_view(c.file, "demo", 0).total_seconds, c.total) << c.name;
}

TEST(PlaytimeView, LastPlayedRunningAndRecent) {
  StoreFile file;
  // This time lacks milliseconds and isn't taken as a timestamp, so the local piece that ended at
  // 1000 ms gives the last play, although 2024 is later. The same time with ".000Z", set below,
  // wins.
  file.server["demo"] = {0, "2024-01-01T00:00:00Z", 0, std::nullopt};
  file.sessions.push_back(piece("a", "demo", 0, 1000));
  constexpr std::int64_t kNow = 1'800'000'000'000;  // 2027
  auto view = compute_playtime_view(file, "demo", kNow);
  EXPECT_EQ(view.last_played_at, "1970-01-01T00:00:01.000Z");
  EXPECT_EQ(view.unsynced_seconds, 1U);
  EXPECT_EQ(view.unsynced_sessions, 1U);
  EXPECT_FALSE(view.running_since);

  file.server["demo"].last_played_at = "2024-01-01T00:00:00.000Z";
  EXPECT_EQ(compute_playtime_view(file, "demo", kNow).last_played_at, "2024-01-01T00:00:00.000Z");

  file.running.push_back(running("s", "demo", 2'000'000'000'000));
  // With no monotonic start the running play is measured by the wall clock: 3500 ms count as 3
  // seconds, on top of 1 second from the finished piece.
  view = compute_playtime_view(file, "demo", 2'000'000'003'500);
  EXPECT_EQ(view.running_since, "2033-05-18T03:33:20.000Z");
  EXPECT_EQ(view.last_played_at, "2033-05-18T03:33:23.500Z");
  EXPECT_EQ(view.total_seconds, 1U + 3U);

  StoreFile many;
  // Starts run from 0 to 4, five pieces each. The latest start comes first and equal starts keep
  // the file's order: p4, p9, p14, p19, p24, then p3 and so on. The twentieth is p21, the last
  // with start 1, and those with start 0 fall off.
  for (int i = 0; i < 25; ++i) many.sessions.push_back(piece("p" + std::to_string(i), "demo", i % 5, 10));
  view = compute_playtime_view(many, "demo", 0);
  ASSERT_EQ(view.recent.size(), 20U);
  EXPECT_EQ(view.recent[0].id, "p4");
  EXPECT_EQ(view.recent[1].id, "p9");
  EXPECT_EQ(view.recent[19].id, "p21");
  EXPECT_EQ(view.recent[0].started_at, "1970-01-01T00:00:00.004Z");
  // Empty values are written out as null or an empty list here, so a reader finds the same keys
  // whatever was played.
  EXPECT_EQ(json::to_compact_text(compute_playtime_view({}, "demo", 0)),
            R"({"totalSeconds":0,"lastPlayedAt":null,"unsyncedSeconds":0,"unsyncedSessions":0,)"
            R"("runningSince":null,"recent":[]})");
}

// The page's figure for a game that runs now counts the time it has run, not what the computer's clock
// shows since its start nor the time the computer slept; it was last played now, as the clock shows.
TEST_F(SessionsTest, ARunningGameCountsTheTimeItRanWhateverTheClockShows) {
  const std::pair<const char*, std::function<void()>> changes[] = {
      {"ahead", [this] { clock->jump(std::chrono::hours(3)); }},
      {"back", [this] { clock->jump(std::chrono::hours(-3)); }},
      {"asleep", [this] { clock->sleep(std::chrono::hours(3)); }},
  };
  // Sessions of earlier rounds are still running, so each round uses a slug of its own to keep
  // their time out of its total.
  for (const auto& [slug, change] : changes) {
    auto session = running(std::string("s-") + slug, slug, clock->now_ms());
    session.started_monotonic_ms = clock->monotonic_ms();
    session.boot_id = clock->boot_id();
    ASSERT_TRUE(store.start_session(session));
    clock->advance(std::chrono::seconds(2));
    change();
    const auto view = store.playtime_view(slug, clock->now_ms());
    ASSERT_TRUE(view);
    EXPECT_EQ(view->total_seconds, 2U) << slug;
    // The start is shown as it was recorded, even when the clock was set back and now reads
    // earlier than that.
    EXPECT_EQ(view->running_since, clock::format_timestamp(session.started_ms)) << slug;
    EXPECT_EQ(view->last_played_at, clock::format_timestamp(clock->now_ms())) << slug;
  }
}

// The monotonic clock counts from the computer's start: a session's monotonic start is only compared
// with it under the same start (its boot id). Under another one, or when either can't tell, the play's
// length comes from the wall clock; sessions of earlier versions, without a boot id, keep loading and
// are trusted while their start lies behind the clock.
TEST_F(SessionsTest, TheMonotonicStartCountsOnlyUnderTheBootItCameFrom) {
  const std::int64_t start_mono = clock->monotonic_ms();
  const struct {
    const char* name;
    std::optional<std::string> recorded;
    std::string now_boot;
    std::int64_t now_mono;
    std::optional<std::int64_t> ran;
  } cases[] = {
      {"same boot", "b1", "b1", start_mono + 2000, 2000},
      {"another boot, up longer", "b1", "b2", start_mono + 9 * 3'600'000, std::nullopt},
      {"another boot, up shorter", "b1", "b2", 1000, std::nullopt},
      {"boot not told now", "b1", "", start_mono + 2000, std::nullopt},
      {"earlier version", std::nullopt, "b2", start_mono + 2000, 2000},
      {"earlier version, started again", std::nullopt, "b2", 1000, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SharedFakeClock now(clock->now_ms());
    // The wall time moves on by the minute off plus the uptime, so it is well apart from the 2000
    // ms that the monotonic clock gives in the same-boot case.
    now.restart(c.now_boot, std::chrono::milliseconds(c.now_mono), std::chrono::minutes(1));
    auto session = running("s", "demo", clock->now_ms());
    session.started_monotonic_ms = start_mono;
    session.boot_id = c.recorded;
    EXPECT_EQ(awake_ms(session, now), c.ran);
    // Without it the play runs from its recorded start to the wall time at its end.
    const auto pieces = cut_pieces(session, play_moment_now(session, now));
    // Even the longest case ends at 5000 + 60,000 + 36,000,000 ms, within the first day, so no day
    // cut splits the piece.
    ASSERT_EQ(pieces.size(), 1U);
    EXPECT_EQ(pieces[0].ended_ms, now.now_ms());
    // When the time run is known the piece is laid back from its end, so its start may differ from
    // the recorded one: with 2000 ms run it starts 2000 ms before now.
    EXPECT_EQ(pieces[0].ended_ms - pieces[0].started_ms, c.ran.value_or(now.now_ms() - session.started_ms));
  }

  // A file of an earlier version, without boot id or time run, loads and ends at its last heartbeat.
  dir.write("play/sessions.json",
            R"({"running":[{"id":"s","gameSlug":"demo","gameId":"g","deviceId":"d","pid":1,)"
            R"("processStart":2,"startedMs":1000,"lastSeenMs":61000,"startedMonotonicMs":500}]})");
  const auto listed = store.running_sessions();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1U);
  EXPECT_EQ((*listed)[0].boot_id, std::nullopt);
  // The end is taken from the stored heartbeat and not from the clock, which reads 5000 here. With
  // no time run on file, the recorded start of 1000 stands.
  const auto pieces = store.end_session("s", play_moment_last_seen((*listed)[0]));
  ASSERT_TRUE(pieces);
  EXPECT_EQ((*pieces)[0].started_ms, 1000);
  EXPECT_EQ((*pieces)[0].ended_ms, 61000);
}

// A heartbeat keeps the wall time the game was seen at and how long it had run awake then, so a game
// that ends while no launcher runs ends at that wall time, as long as it ran awake.
TEST_F(SessionsTest, AGameSeenLastBeforeASleepEndsAtTheWallTimeItWasSeen) {
  auto session = running("s-1", "demo", clock->now_ms());
  session.started_monotonic_ms = clock->monotonic_ms();
  session.boot_id = clock->boot_id();
  ASSERT_TRUE(store.start_session(session));
  clock->advance(std::chrono::seconds(5));
  clock->sleep(std::chrono::hours(3));
  clock->advance(std::chrono::seconds(5));
  const PlayMoment seen = play_moment_now(session, *clock);
  ASSERT_TRUE(store.heartbeat("s-1", seen));
  // Both parts of the moment are older, and neither may replace what is stored: the wall time and
  // the time run stay a matching pair.
  ASSERT_TRUE(store.heartbeat("s-1", PlayMoment{seen.at_ms - 1000, 3000}));  // never back
  const auto listed = store.running_sessions().value();
  EXPECT_EQ(listed[0].last_seen_ms, seen.at_ms);
  EXPECT_EQ(listed[0].ran_ms, 10'000);
  const auto pieces = store.end_session("s-1", play_moment_last_seen(listed[0])).value();
  ASSERT_EQ(pieces.size(), 1U);
  EXPECT_EQ(pieces[0].ended_ms, seen.at_ms);
  // Awake for 5 + 5 seconds around three hours of sleep, the play becomes a piece of 10 seconds
  // set against its end. Its start is therefore three hours later than the recorded one.
  EXPECT_EQ(pieces[0].started_ms, seen.at_ms - 10'000);
}

// Plays stamped by a clock set back, and by one that ran ahead and was put right since: "last played" is as
// long ago as the last of them ended by the boot clock, the store's figure stamped ahead of now says
// nothing, and the recent plays come in the order they were played. After the computer starts again, a
// play of its earlier start ended before this one began.
TEST_F(SessionsTest, LastPlayedAndTheOrderOfPlaysFollowWhatHappenedNotTheClock) {
  using namespace std::chrono_literals;
  const auto play = [&](const std::string& id) {
    auto session = running(id, "demo", clock->now_ms());
    session.started_monotonic_ms = clock->monotonic_ms();
    session.boot_id = clock->boot_id();
    ASSERT_TRUE(store.start_session(session));
    clock->advance(60s);
    ASSERT_TRUE(store.end_session(id, play_moment_now(session, *clock)));
  };
  play("first");
  clock->jump(-24h);
  play("while-back");
  // The first 24 hours undo the earlier setting back; the other 96 put the clock ahead, until the
  // later jump takes them off again.
  clock->jump(24h + 96h);
  play("while-ahead");
  const std::int64_t stamped = clock->now_ms();
  records::LibraryEntry entry;
  entry.game.slug = "demo";
  entry.playtime = {180, clock::format_timestamp(stamped)};
  // The server's figure carries a time 96 hours ahead of the corrected clock. Were it believed,
  // the game would seem last played in the future.
  ASSERT_TRUE(store.record_server_totals({entry}, stamped));
  clock->jump(-96h);
  clock->advance(10min);

  auto view = store.playtime_view("demo", clock->now_ms()).value();
  EXPECT_EQ(view.last_played_at, clock::format_timestamp(clock->now_ms() - 600'000));
  std::vector<std::string> order;
  for (const auto& r : view.recent) order.push_back(r.id);
  // By their wall stamps "first" would come before "while-back", which was stamped a day earlier
  // though played after it.
  EXPECT_EQ(order, (std::vector<std::string>{"while-ahead", "while-back", "first"}));

  clock->restart("boot-2", 1h, 1h);
  view = store.playtime_view("demo", clock->now_ms()).value();
  // The monotonic times of the earlier boot can't be measured against the new one, so the latest
  // possible end is the moment this boot began, an hour ago.
  EXPECT_EQ(view.last_played_at, clock::format_timestamp(clock->now_ms() - 3'600'000));
}

TEST_F(SessionsTest, TotalsReplaceEarlierFiguresAndKeepOtherGames) {
  records::LibraryEntry entry;
  entry.game.slug = "demo";
  entry.playtime = {77, "t"};
  ASSERT_TRUE(store.record_server_totals({entry}, 10));
  entry.game.slug = "other";
  ASSERT_TRUE(store.record_server_totals({entry}, 11));
  entry.game.slug = "demo";
  entry.playtime = {78, std::nullopt};
  // The new entry replaces the old as a whole: its empty last-played time wipes the earlier "t"
  // and isn't filled from it.
  ASSERT_TRUE(store.record_server_totals({entry}, 12));
  auto file = store.load_store();
  EXPECT_EQ(file->server.at("demo"), (ServerTotal{78, std::nullopt, 12, std::nullopt}));
  EXPECT_EQ(file->server.at("other"), (ServerTotal{77, "t", 11, std::nullopt}));
}

// A flock belongs to the open file, not to the process, so a child that inherited the descriptor
// would keep the lock held after the parent let go of it.
TEST_F(SessionsTest, AChildStartedWhileTheLockIsHeldDoesNotKeepIt) {
  pid_t child = -1;
  {
    auto lock = store.lock_store();
    ASSERT_TRUE(lock);
    // A plain spawn that closes nothing itself: only close-on-exec keeps the lock out of the child.
    char sh[] = "/bin/sh";
    char c[] = "-c";
    // With exec the shell turns into the sleeping process itself, so the kill below reaches the
    // process that would hold the descriptor.
    char script[] = "exec sleep 600";
    char* argv[] = {sh, c, script, nullptr};
    ASSERT_EQ(::posix_spawn(&child, "/bin/sh", nullptr, nullptr, argv, environ), 0);
  }
  // A fresh open gives a separate open file, whose lock competes with one left in the child.
  // LOCK_NB turns such a conflict into a failure at once, not a long wait.
  const int fd = ::open(store.lock_path().c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST_F(SessionsTest, TwoProcessesChangingAtOnceLoseNothing) {
  constexpr int kEach = 200;
  const auto worker = [&](const std::string& prefix) {
    // Each process opens its own store on the same folder, and the prefixes keep the ids apart,
    // since a start under an equal id would replace the other's entry.
    SessionStore own(dir / "play", clock);
    for (int i = 0; i < kEach; ++i) {
      if (!own.start_session(running(prefix + std::to_string(i), "demo", i))) return 1;
      // Reading between changes catches a file half written by the other process; the separate
      // code tells a failed read from a failed change.
      if (!own.load_store()) return 2;
    }
    return 0;
  };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves here with the worker's result as its exit code, without returning into the
  // test runner or tearing down its copy of the fixture.
  if (child == 0) ::_exit(worker("child-"));
  const int mine = worker("parent-");
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(mine, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto file = store.load_store();
  ASSERT_TRUE(file);
  // Each change reads the file, adds an entry and writes it back. Had two of them overlapped, one
  // entry would be gone and the count would fall short of 400.
  EXPECT_EQ(file->running.size(), 2U * kEach);
}

}  // namespace
}  // namespace tarvel::play::sessions
