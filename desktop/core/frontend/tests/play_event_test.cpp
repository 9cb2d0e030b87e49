/*
 * Checks the exact JSON of sync outcomes, play events and download records. The conflict and its
 * expected text are built by a pair of helpers that both the outcome test and the event test use,
 * so a change to one helper needs the same change in the other. Comparisons are on whole strings,
 * which makes member order and the choice between null and a missing member part of what is
 * checked. The job test also goes the other way and reads the text back.
 */
#include "tarvel/frontend/play_event.hpp"

#include <gtest/gtest.h>

#include "tarvel/frontend/download_records.hpp"

namespace tarvel::frontend {
namespace {

// The revision at the head of the cloud side; conflict() repeats its id, device, size and time in
// the cloud entry.
const records::SaveRevision kHead{"r-2", "main", std::nullopt, "ab12", 2048, "DESK", "2026-01-02T03:04:05Z"};
constexpr std::string_view kHeadJson =
    R"({"id":"r-2","slot":"main","parentId":null,"sha256":"ab12","size":2048,"deviceName":"DESK",)"
    R"("createdAt":"2026-01-02T03:04:05Z"})";

// A conflict whose local side has no revision yet. That absent id is written as null, but the
// absent value at the very end has no member at all in conflict_json().
SaveConflictInfo conflict() {
  return {"main",
          {"2026-01-01T00:00:00.000Z", "LAPTOP", 100, std::nullopt},
          {"2026-01-02T03:04:05Z", "DESK", 2048, "r-2"},
          "2026-01-03T00:00:00.000Z",
          kHead,
          std::nullopt};
}

// Must mirror conflict() value for value; it returns a string because the head's JSON is joined in
// at run time.
std::string conflict_json() {
  return R"({"slot":"main","local":{"time":"2026-01-01T00:00:00.000Z","deviceName":"LAPTOP","size":100,)"
         R"("revisionId":null},"cloud":{"time":"2026-01-02T03:04:05Z","deviceName":"DESK","size":2048,)"
         R"("revisionId":"r-2"},"detectedAt":"2026-01-03T00:00:00.000Z","cloudHead":)" +
         std::string(kHeadJson) + "}";
}

// Calls the writer directly, with no event around it, so the text is the outcome's object alone.
std::string outcome_json(const SyncOutcome& outcome) {
  std::string out;
  json::TextWriter w(out, json::TextWriter::Layout::Compact);
  write_sync_outcome(w, outcome);
  return out;
}

TEST(SaveSyncTest, EveryOutcomeIsTaggedByKindFirst) {
  const SaveBackup backup{"b-1", "2026-01-01T00:00:00.000Z", "before-download", 7};
  const std::string backup_json =
      R"({"id":"b-1","createdAt":"2026-01-01T00:00:00.000Z","reason":"before-download","size":7})";
  // Downloaded appears with and without a backup: the member stays in both, as null or as the
  // nested object.
  const std::pair<SyncOutcome, std::string> cases[] = {
      {outcome::Disabled{}, R"({"kind":"disabled"})"},
      {outcome::Offline{}, R"({"kind":"offline"})"},
      {outcome::UpToDate{}, R"({"kind":"up-to-date"})"},
      {outcome::Downloaded{"r-1", std::nullopt}, R"({"kind":"downloaded","revisionId":"r-1","backup":null})"},
      {outcome::Downloaded{"r-1", backup},
       R"({"kind":"downloaded","revisionId":"r-1","backup":)" + backup_json + "}"},
      {outcome::Uploaded{"r-3"}, R"({"kind":"uploaded","revisionId":"r-3"})"},
      {outcome::Queued{}, R"({"kind":"queued"})"},
      {outcome::Conflict{conflict()}, R"({"kind":"conflict","conflict":)" + conflict_json() + "}"},
      {outcome::KeptBoth{"main-local", "r-9", "r-2", std::nullopt},
       R"({"kind":"kept-both","localSlot":"main-local","localRevisionId":"r-9","revisionId":"r-2","backup":null})"},
  };
  for (const auto& [outcome, expected] : cases) EXPECT_EQ(outcome_json(outcome), expected);
}

TEST(PlayEventTest, PayloadsCarryNoTypeAndNullForAbsentValues) {
  // The expected payload is an owning string, not a view, because the conflict case is
  // concatenated at run time and a view of that temporary would dangle. The saves cases show that
  // outcome and error are independent: both can be null, or both present. The last total,
  // 3000000000, is above the signed 32-bit limit of 2147483647, so the byte counts must be held in
  // something wider.
  const std::tuple<PlayEvent, std::string_view, std::string> cases[] = {
      {PlayStateEvent{"g", PlayState::Failed, "no exe"}, "play:state",
       R"({"gameSlug":"g","state":"failed","error":"no exe"})"},
      {SavesEvent{"g", SyncPhase::AfterExit, std::nullopt, std::nullopt}, "play:saves",
       R"({"gameSlug":"g","phase":"after-exit","outcome":null,"error":null})"},
      {SavesEvent{"g", SyncPhase::BeforeLaunch, outcome::Queued{}, ErrorInfo{"network", "No connection."}},
       "play:saves",
       R"({"gameSlug":"g","phase":"before-launch","outcome":{"kind":"queued"},)"
       R"("error":{"code":"network","message":"No connection."}})"},
      {SaveConflictEvent{"g", conflict()}, "play:save-conflict",
       R"({"gameSlug":"g","conflict":)" + conflict_json() + "}"},
      {SessionEvent{"g", {"s-1", "id-1", "2026-01-01T00:00:00.000Z", "2026-01-01T01:00:00.000Z", "dev"}},
       "play:session",
       R"({"gameSlug":"g","session":{"id":"s-1","gameId":"id-1","startedAt":"2026-01-01T00:00:00.000Z",)"
       R"("endedAt":"2026-01-01T01:00:00.000Z","deviceId":"dev"}})"},
      {SaveDownloadEvent{"g", 1536, 3000000000}, "play:save-download",
       R"({"gameSlug":"g","bytesDone":1536,"bytesTotal":3000000000})"},
  };
  for (const auto& [event, name, payload] : cases) {
    EXPECT_EQ(play_event_name(event), name);
    EXPECT_EQ(play_event_json(event), payload);
  }
  // The payloads above use the other two phases, so this one's text is checked by itself.
  EXPECT_EQ(json::enum_text(SyncPhase::Queue), "queue");
}

TEST(JobRecordsTest, JobsAndInstalledGamesInTheirMemberOrder) {
  // Members not assigned here, such as error and owner, must still appear in the text as null.
  Job job;
  job.id = 3;
  job.kind = JobKind::Repair;
  job.game_slug = "g";
  job.library = "/lib";
  job.channel = records::GameChannel::Beta;
  job.platform = contracts::Platform::LinuxX64;
  job.status = JobStatus::Queued;
  job.build_id = "b-1";
  EXPECT_EQ(
      checked_json(job).value(),
      R"({"id":3,"kind":"repair","gameSlug":"g","library":"/lib","channel":"beta","platform":"linux-x64",)"
      R"("status":"queued","buildId":"b-1","error":null,"report":null,"progress":null,"owner":null})");
  // The same job with its optional members filled, so the second text differs from the first only
  // in the status and in those members.
  job.status = JobStatus::Failed;
  job.error = errors::CommandError{"chunk-corrupt", "chunk x is corrupt"};
  // The keys are given as z, then a, but expected as a, then z: nlohmann::json keeps object keys
  // sorted. Array order is kept, and the mix of negative, fractional, text, boolean and null
  // values checks that a free-form report passes through unchanged.
  job.report = nlohmann::json::parse(R"({"z":[1,-2,1.5,"s",true,null],"a":{}})");
  job.progress = ProgressSnapshot{ProgressPhase::Downloading, 1, 2, 3, 4};
  job.owner = "user-1";
  const auto text = checked_json(job).value();
  EXPECT_EQ(
      text,
      R"({"id":3,"kind":"repair","gameSlug":"g","library":"/lib","channel":"beta","platform":"linux-x64",)"
      R"("status":"failed","buildId":"b-1","error":{"code":"chunk-corrupt","message":"chunk x is corrupt"},)"
      R"("report":{"a":{},"z":[1,-2,1.5,"s",true,null]},"progress":{"phase":"downloading","bytesDone":1,)"
      R"("bytesTotal":2,"bytesPerSecond":3,"etaSeconds":4},"owner":"user-1"})");
  // The queue keeps jobs in the same form, so the text reads back as the same job.
  EXPECT_EQ(json::from_json_text<Job>(text).value(), job);

  // Filled by position, so the values must stay in the order of InstalledGame's members.
  const InstalledGame game{"g",
                           "/lib",
                           "/lib/g",
                           "b-1",
                           "1.2.0",
                           records::GameChannel::Internal,
                           contracts::Platform::WindowsX64,
                           1700000000000,
                           42,
                           "bin/g.exe"};
  EXPECT_EQ(checked_json(game).value(),
            R"({"gameSlug":"g","library":"/lib","dir":"/lib/g","buildId":"b-1","version":"1.2.0",)"
            R"("channel":"internal","platform":"windows-x64","installedAt":1700000000000,"sizeBytes":42,)"
            R"("launchExe":"bin/g.exe"})");
  InstalledGame bad = game;
  // The byte 0xC3 opens a two-byte UTF-8 sequence, and the text ends before its second byte. Such
  // a path must give an error instead of JSON with a replaced or dropped byte.
  bad.dir = std::string("/lib/\xc3");
  EXPECT_EQ(checked_json(bad).error(), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace tarvel::frontend
