/*
 * Checks how library, progress, game and update records are written, how folder paths turn into
 * keys and back, and how enumerations are read from text. Records with paths go through
 * checked_json, which can fail on a path that is not UTF-8; the others go through compact_json,
 * which returns the text directly. Reading is tested with wrong input too, down to the list of
 * accepted names in the message.
 */
#include <gtest/gtest.h>

#include <vector>

#include "tarvel/frontend/download_records.hpp"
#include "tarvel/frontend/folder_key.hpp"
#include "tarvel/frontend/resolution.hpp"
#include "tarvel/frontend/running_game.hpp"
#include "tarvel/frontend/update_info.hpp"

namespace tarvel::frontend {
namespace {

TEST(RecordsTest, LibraryFolderWritesEveryMemberAndNullsForUnmeasuredVolumes) {
  const LibraryInfo measured{"/games/Tarvel Games", true, 100, 200, 3, "/games/Tarvel Games"};
  EXPECT_EQ(
      checked_json(measured).value(),
      R"({"path":"/games/Tarvel Games","isDefault":true,"availableBytes":100,"totalBytes":200,"games":3,)"
      R"("key":"/games/Tarvel Games"})");
  // Unmeasured sizes are null, while a count of no games stays 0, so a reader can tell unknown
  // from none.
  const LibraryInfo unmeasured{"/mnt/x", false, std::nullopt, std::nullopt, 0, "/mnt/x"};
  EXPECT_EQ(
      checked_json(unmeasured).value(),
      R"({"path":"/mnt/x","isDefault":false,"availableBytes":null,"totalBytes":null,"games":0,"key":"/mnt/x"})");
}

TEST(RecordsTest, PathThatIsNotUtf8FailsTheWholeAnswer) {
  // The second path holds 0xFF and 0xFE, bytes that occur nowhere in UTF-8; its key is plain text,
  // so the path alone causes the failure.
  const std::vector<LibraryInfo> infos = {{"/ok", true, 1, 2, 0, "/ok"},
                                          {std::string("/bad\xff\xfe"), false, 1, 2, 0, "x"}};
  const auto one = checked_json(infos[1]);
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error(), "path contains invalid UTF-8 characters");
  // One bad entry fails the whole list; the good entry before it is not returned as a partial
  // answer.
  const auto list = checked_json(std::span<const LibraryInfo>(infos));
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error(), "path contains invalid UTF-8 characters");
  // A span of length 1 leaves out the bad entry, which shows that the first one is fine by itself.
  EXPECT_EQ(checked_json(std::span<const LibraryInfo>(infos.data(), 1)).value(),
            R"([{"path":"/ok","isDefault":true,"availableBytes":1,"totalBytes":2,"games":0,"key":"/ok"}])");
}

// The page holds only Unicode text: a folder is named back by its key, which keeps every byte of a path
// and is the path's own text whenever that is UTF-8, so what callers sent before still names the folder.
TEST(RecordsTest, AFolderKeyKeepsEveryByteOfThePath) {
  // A UTF-8 path is its own key, with even a percent sign left alone. Otherwise the key starts
  // with "bytes:", each stray byte becomes % and two hex digits, and a real percent sign becomes
  // %25 so that decoding stays unambiguous. In the last case 0xC3 stands before a slash and is
  // escaped as %C3, while the valid pair 0xC3 0xA4 stays as it is.
  const struct {
    std::string path;
    std::string key;
  } cases[] = {
      {"/games/Tarvel Games", "/games/Tarvel Games"},
      {"/spiele/Gr\xc3\xbc\xc3\x9f 100%", "/spiele/Gr\xc3\xbc\xc3\x9f 100%"},
      {"/home/u\xff/Tarvel Games", "bytes:/home/u%FF/Tarvel Games"},
      {"/a\xc3/100%/\xc3\xa4\xfe", "bytes:/a%C3/100%25/\xc3\xa4%FE"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(folder_key(c.path), c.key) << c.path;
    const auto back = folder_from_key(c.key);
    ASSERT_TRUE(back) << c.key;
    // Compares native bytes, since the path may not be valid text.
    EXPECT_EQ(back->native(), c.path) << c.key;
  }
  // Decoding also takes lower-case hex and escapes that folder_key would not produce: %2f gives a
  // slash.
  EXPECT_EQ(folder_from_key("bytes:/a%2f%25").value().native(), "/a/%");
  // An escape needs exactly two hex digits: these have none, one, two wrong letters, and a sign
  // that a lenient number parser might accept.
  for (const std::string broken : {"bytes:/a%", "bytes:/a%F", "bytes:/a%GG", "bytes:%-1"}) {
    EXPECT_FALSE(folder_from_key(broken)) << broken;
  }
}

TEST(RecordsTest, CompactRecordsInTheirMemberOrder) {
  EXPECT_EQ(compact_json(ProgressSnapshot{ProgressPhase::Verifying, 5, 10, 2, std::nullopt}),
            R"({"phase":"verifying","bytesDone":5,"bytesTotal":10,"bytesPerSecond":2,"etaSeconds":null})");
  EXPECT_EQ(compact_json(ProgressSnapshot{ProgressPhase::Uninstalling, 0, 0, 0, 7}),
            R"({"phase":"uninstalling","bytesDone":0,"bytesTotal":0,"bytesPerSecond":0,"etaSeconds":7})");
  // The pid is the largest unsigned 32-bit value and must not turn negative; the two flags are not
  // given here and come out false.
  EXPECT_EQ(compact_json(RunningGame{"g", "s-1", 4294967295U, "2026-01-02T03:04:05.678Z"}),
            R"({"gameSlug":"g","sessionId":"s-1","pid":4294967295,"startedAt":"2026-01-02T03:04:05.678Z",)"
            R"("stopping":false,"background":false})");
  EXPECT_EQ(compact_json(UpdateInfo{"0.2.0", "Fixes\nmore", "2026-01-01T00:00:00Z", 123, "beta", true,
                                    "appimage", false}),
            R"({"version":"0.2.0","notes":"Fixes\nmore","pubDate":"2026-01-01T00:00:00Z","size":123,)"
            R"("channel":"beta","mandatory":true,"method":"appimage","ready":false})");
  EXPECT_EQ(compact_json(errors::CommandError{"io", "io: gone"}), R"({"code":"io","message":"io: gone"})");
}

TEST(RecordsTest, JobEnumerationTexts) {
  EXPECT_EQ(json::enum_text(JobKind::Uninstall), "uninstall");
  EXPECT_EQ(json::enum_text(JobStatus::Cancelled), "cancelled");
  EXPECT_EQ(json::enum_text(ProgressPhase::Preparing), "preparing");
  const auto unknown = json::from_json_text<JobStatus>(R"("stopped")");
  ASSERT_FALSE(unknown.has_value());
  // Searches within the message, so other text may surround this part.
  EXPECT_NE(unknown.error().message.find(
                "unknown variant `stopped`, expected one of `queued`, `running`, `paused`, `done`, `failed`, "
                "`cancelled`"),
            std::string::npos);
}

TEST(RecordsTest, ResolutionReadsItsThreeTextsInBothForms) {
  struct Case {
    std::string_view text;
    std::optional<Resolution> expected;
  };
  // A resolution is read from a plain string or from an object with that name as its key and null
  // as its value. Spelling is strict: a hyphen, upper case, a value other than null or a bare
  // number is refused.
  const Case cases[] = {
      {R"("keep_local")", Resolution::KeepLocal}, {R"("keep_cloud")", Resolution::KeepCloud},
      {R"("keep_both")", Resolution::KeepBoth},   {R"({"keep_local":null})", Resolution::KeepLocal},
      {R"("keep-local")", std::nullopt},          {R"("KEEP_LOCAL")", std::nullopt},
      {R"({"keep_local":1})", std::nullopt},      {R"(3)", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto read = json::from_json_text<Resolution>(c.text);
    // Stops the test on a mismatch, so the expected value is known to exist when it is
    // dereferenced below.
    ASSERT_EQ(read.has_value(), c.expected.has_value()) << c.text;
    if (read) {
      EXPECT_EQ(*read, *c.expected) << c.text;
    }
  }
  const auto hyphen = json::from_json_text<Resolution>(R"("keep-both")");
  ASSERT_FALSE(hyphen.has_value());
  EXPECT_NE(hyphen.error().message.find(
                "unknown variant `keep-both`, expected one of `keep_local`, `keep_cloud`, `keep_both`"),
            std::string::npos);
}

}  // namespace
}  // namespace tarvel::frontend
