/*
 * Checks how the download queue's JSON text is read and written, plus two small types that go with
 * its jobs. The queue tests start from one compact fixture, either whole or with one piece swapped
 * by a helper, and pass it through read_queue_text and queue_text. Reading accepts several
 * layouts, while writing gives a single one, so the written text must read back as an equal value.
 * The last tests cover the error a job stores and the precedence between its stop requests.
 */
#include <gtest/gtest.h>

#include <string>

#include "tarvel/download/queue_file.hpp"

namespace tarvel::download {
namespace {

// Differs from the written form on purpose: jobs come before nextId, the status is an object with
// a null value, "extra" is unknown, and report, progress and owner are absent.
constexpr std::string_view kFixture = R"({
  "jobs": [
    {"id": 7, "kind": "install", "gameSlug": "demo", "library": "/x/games", "channel": "stable",
     "platform": "linux-x64", "status": {"paused": null}, "buildId": "b1", "error": null, "extra": [1]}
  ],
  "nextId": 8
})";

// Compared as a whole string, so member order, indentation and the explicit nulls all count.
constexpr std::string_view kWritten = R"({
  "nextId": 8,
  "jobs": [
    {
      "id": 7,
      "kind": "install",
      "gameSlug": "demo",
      "library": "/x/games",
      "channel": "stable",
      "platform": "linux-x64",
      "status": "paused",
      "buildId": "b1",
      "error": null,
      "report": null,
      "progress": null,
      "owner": null
    }
  ]
})";

// Replaces the first match only. If the piece is absent, replace throws std::out_of_range at npos,
// so a stale case can't pass on unchanged text.
std::string with(std::string_view from, std::string_view to) {
  std::string text(kFixture);
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
  return text;
}

TEST(QueueFile, ReadsAnyMemberOrderAndWritesTheFixedForm) {
  const auto file = read_queue_text(kFixture);
  ASSERT_TRUE(file);
  ASSERT_EQ(file->jobs.size(), 1U);
  EXPECT_EQ(file->jobs[0].status, JobStatus::Paused);
  EXPECT_EQ(queue_text(*file), kWritten);
  EXPECT_EQ(read_queue_text(kWritten), file);
}

// A job kept before jobs had owners is nobody's in particular; one with an owner keeps it.
TEST(QueueFile, TheOwnerIsKeptAndAnOldJobHasNone) {
  EXPECT_EQ(read_queue_text(kFixture)->jobs.at(0).owner, std::nullopt);
  const auto owned = read_queue_text(with(R"("extra": [1])", R"("owner": "user-1")"));
  ASSERT_TRUE(owned);
  EXPECT_EQ(owned->jobs.at(0).owner, "user-1");
  EXPECT_NE(queue_text(*owned).find(R"("owner": "user-1")"), std::string::npos);
  EXPECT_EQ(read_queue_text(queue_text(*owned)), owned);
}

TEST(QueueFile, AnyViolationGivesNothing) {
  // Each pair breaks one rule: 1.0 is whole but not an integer, and 18446744073709551616 is 2^64,
  // one past the largest 64-bit id.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"("id": 7)", R"("id": 1.0)"},
      {R"("id": 7)", R"("id": -7)"},
      {R"("id": 7)", R"("id": 7, "id": 7)"},
      {R"("buildId": "b1", )", ""},
      {R"("kind": "install")", R"("kind": "Install")"},
      {R"("nextId": 8)", R"("nextId": 18446744073709551616)"},
      {R"("error": null)", R"("error": {"code": "io"})"},
  };
  for (const auto& [from, to] : cases) EXPECT_EQ(read_queue_text(with(from, to)), std::nullopt) << to;
}

TEST(QueueFile, AcceptsThePositionalForms) {
  // Arrays stand for objects, with values in the written member order; the trailing owner is left
  // out.
  const auto file = read_queue_text(
      R"([[[3, "repair", "demo", "/g", "beta", "linux-x64", "failed", "", ["io", "io: broken"], {"b": 1, "a": [2]},
          {"phase": "verifying", "bytesDone": 1, "bytesTotal": 2, "bytesPerSecond": 0}]], 4])");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->next_id, 4U);
  const Job& job = file->jobs.at(0);
  EXPECT_EQ(job.kind, JobKind::Repair);
  EXPECT_EQ(job.error, (errors::CommandError{"io", "io: broken"}));
  EXPECT_EQ(job.progress->eta_seconds, std::nullopt);
  // The report went in with "b" first and comes out sorted by key.
  EXPECT_NE(
      queue_text(*file).find("\"report\": {\n        \"a\": [\n          2\n        ],\n        \"b\": 1\n"),
      std::string::npos)
      << queue_text(*file);
}

TEST(JobError, FromCoreErrorUsesTheTable) {
  const auto busy = errors::CoreError::server(503, "storage", "chunk abc");
  EXPECT_EQ(JobError::from_error(busy), (errors::CommandError{"server", busy.sentence()}));
  const auto library = errors::CoreError::library("not a library");
  EXPECT_EQ(JobError::from_error(library), (errors::CommandError{"library", library.sentence()}));
}

TEST(JobControl, CancelIsNeverTurnedBackIntoAPause) {
  JobControl control;
  EXPECT_TRUE(control.request_pause());
  // The cancel replaces the pause already requested; a later pause is refused and the stop reason
  // stays cancelled.
  control.request_cancel();
  EXPECT_FALSE(control.request_pause());
  EXPECT_EQ(control.stop_error(), errors::CoreError::cancelled());
}

}  // namespace
}  // namespace tarvel::download
