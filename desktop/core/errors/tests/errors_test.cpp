/*
 * Pins down the texts that core, I/O and command errors produce, for logs, for the player and as
 * JSON. Two tests walk a table with one error per kind: the first checks order, code word and
 * display text, the second checks that the player's sentences leak no technical detail. The rest
 * cover empty values, the server's separate fields, a real failed system call and the exact JSON
 * output. Most expectations are literal strings, so a change of wording has to be made here too.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "tarvel/errors/command_error.hpp"
#include "tarvel/errors/command_error_json.hpp"
#include "tarvel/errors/core_error.hpp"
#include "tarvel/errors/io_error.hpp"

namespace tarvel::errors {
namespace {

// Ties the enum, the code word table and `display` together, so that moving, adding or renaming a
// kind in one place alone fails here.
TEST(CoreError, EveryKindHasItsCodeWordAndDisplayText) {
  struct Case {
    CoreError error;
    CoreErrorKind kind;
    std::string_view code;
    std::string display;
  };
  // Rows stand in enum order, because the loop compares each row's index with the numeric value of
  // its kind.
  const Case cases[] = {
      {CoreError::not_signed_in(), CoreErrorKind::NotSignedIn, "not-signed-in", "not signed in"},
      {CoreError::not_found(), CoreErrorKind::NotFound, "not-found", "not found or not allowed"},
      {CoreError::network("timed out"), CoreErrorKind::Network, "network", "network: timed out"},
      {CoreError::server(503, "maintenance", "Back soon"), CoreErrorKind::Server, "server",
       "server 503 maintenance: Back soon"},
      {CoreError::manifest_rejected("bad-size", "files[3].chunks[0].offset"), CoreErrorKind::ManifestRejected,
       "manifest-rejected", "manifest rejected: bad-size at files[3].chunks[0].offset"},
      {CoreError::wrong_build("expected b1"), CoreErrorKind::WrongBuild, "wrong-build",
       "wrong build: expected b1"},
      {CoreError::unsafe_path("../x"), CoreErrorKind::UnsafePath, "unsafe-path", "unsafe path: ../x"},
      {CoreError::not_enough_space(1048576, 0), CoreErrorKind::NotEnoughSpace, "not-enough-space",
       "not enough disk space: need 1048576 bytes, 0 free"},
      {CoreError::chunk_corrupt("ab12"), CoreErrorKind::ChunkCorrupt, "chunk-corrupt",
       "chunk ab12 is corrupt"},
      {CoreError::not_installed(), CoreErrorKind::NotInstalled, "not-installed", "game is not installed"},
      {CoreError::state_unreadable("bad json"), CoreErrorKind::StateUnreadable, "state-unreadable",
       "install state unreadable: bad json"},
      {CoreError::folder_not_empty("/g"), CoreErrorKind::FolderNotEmpty, "folder-not-empty",
       "folder is not empty: /g"},
      {CoreError::library("The default library can't be removed."), CoreErrorKind::Library, "library",
       "The default library can't be removed."},
      {CoreError::unsupported_platform(), CoreErrorKind::UnsupportedPlatform, "unsupported-platform",
       "platform not supported"},
      {CoreError::job_not_found(), CoreErrorKind::JobNotFound, "job-not-found", "job not found"},
      {CoreError::already_queued(), CoreErrorKind::AlreadyQueued, "already-queued",
       "a job for this game is already queued"},
      {CoreError::io("disk full"), CoreErrorKind::Io, "io", "io: disk full"},
      {CoreError::paused(), CoreErrorKind::Paused, "paused", "paused"},
      {CoreError::cancelled(), CoreErrorKind::Cancelled, "cancelled", "cancelled"},
      {CoreError::simulated_crash(), CoreErrorKind::SimulatedCrash, "simulated-crash", "simulated crash"},
      {CoreError::game_in_use("Close the game first."), CoreErrorKind::GameInUse, "game-running",
       "Close the game first."},
  };
  // A new kind that raises the count fails here until it gets a row; ASSERT stops the test before
  // the loop runs on an incomplete table.
  ASSERT_EQ(std::size(cases), kCoreErrorKindCount);
  // Holds views rather than copies; they point into the static code word table, so they stay
  // valid.
  std::set<std::string_view> codes;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.display);
    EXPECT_EQ(static_cast<std::size_t>(c.error.kind()), i) << "kinds keep their fixed order";
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.code_word(), c.code);
    EXPECT_EQ(c.error.display(), c.display);
    codes.insert(c.error.code_word());
  }
  // A word used by two kinds would be inserted once, leaving the set smaller than the number of
  // kinds.
  EXPECT_EQ(codes.size(), kCoreErrorKindCount) << "code words are distinct";
}

// What a failed download tells the player: a sentence for every kind, never a status, a path or a digest
// (those stay in the detail), finer where the error tells more.
TEST(CoreError, EveryErrorIsToldAsASentenceThePlayerCanActOn) {
  // Made to be recognisable: the helper below searches each sentence for its first digits, "8356".
  const std::string hash = "8356e2b1c0ffee";
  // The carried texts hold paths, a status, a digest and an operating-system error on purpose, so
  // a sentence that repeated its detail would be caught. The GameInUse text is a proper sentence,
  // since `sentence` passes it on unchanged.
  const CoreError errors[] = {
      CoreError::not_signed_in(),
      CoreError::not_found(),
      CoreError::network("curl: (7) 127.0.0.1:443 refused"),
      CoreError::server(410, "storage", "chunk " + hash),
      CoreError::manifest_rejected("bad-size", "files[3].chunks[0].offset"),
      CoreError::wrong_build("expected b1"),
      CoreError::unsafe_path("/games/alpha/x"),
      CoreError::not_enough_space(1048576, 0),
      CoreError::chunk_corrupt(hash),
      CoreError::not_installed(),
      CoreError::state_unreadable("/games/alpha/.tarvel/installed.json: bad json"),
      CoreError::folder_not_empty("/games/alpha"),
      CoreError::library("game folder is in use by another launcher: /games/alpha"),
      CoreError::unsupported_platform(),
      CoreError::job_not_found(),
      CoreError::already_queued(),
      CoreError::io("/games/alpha: Permission denied (os error 13)"),
      CoreError::paused(),
      CoreError::cancelled(),
      CoreError::simulated_crash(),
      CoreError::game_in_use("Close the game first: its files can't be changed while it runs."),
  };
  ASSERT_EQ(std::size(errors), kCoreErrorKindCount);
  // Wants a capital first letter and a full stop at the end. The empty check comes first because
  // `front` and `back` are undefined on an empty string, and the cast is needed because `isupper`
  // is undefined for negative char values.
  const auto reads_as_sentence = [&](const std::string& text) {
    EXPECT_TRUE(!text.empty() && std::isupper(static_cast<unsigned char>(text.front())) && text.back() == '.')
        << text;
    // Fragments of the details planted above, plus "server 4", which is how the display text of
    // the 410 error begins.
    for (const char* detail : {"410", "/games", "8356", "server 4", "os error", "files["})
      EXPECT_EQ(text.find(detail), std::string::npos) << text;
  };
  for (const auto& error : errors) {
    SCOPED_TRACE(error.display());
    reads_as_sentence(error.sentence());
    // The lookup by word must succeed for every kind and meet the same rules, although it may give
    // a more general sentence than the error itself does.
    const auto by_word = core_error_word_sentence(error.code_word());
    // Must be an ASSERT, as the next line dereferences the optional.
    ASSERT_TRUE(by_word);
    reads_as_sentence(*by_word);
  }
  // "storage" is a code that a Server error carries, not the code word of a kind, so nothing is
  // found.
  EXPECT_EQ(core_error_word_sentence("storage"), std::nullopt);

  const std::string turned_away =
      "The store's download server turned the download away. Try again later; if it keeps happening, "
      "contact Tarvel support.";
  // 410 is neither 408, 429 nor 500 and up, so the choice falls to the code; "storage" and
  // "forbidden" share one sentence.
  EXPECT_EQ(CoreError::server(410, "storage", "chunk " + hash).sentence(), turned_away);
  EXPECT_EQ(CoreError::server(403, "forbidden", "the storage keeps refusing fresh links").sentence(),
            turned_away);
  // Same code as the 410 case, but the status is tested first and 503 counts as retryable.
  EXPECT_EQ(CoreError::server(503, "storage", "chunk " + hash).sentence(),
            "The store's servers are busy or unavailable just now. Try again in a few minutes.");
  // Even a successful status gets the finer sentence, because "missing-url" is tested before the
  // status.
  EXPECT_EQ(CoreError::server(200, "missing-url", "no link for chunk " + hash).sentence(),
            "The store didn't hand out every part of the game. Try again later.");
  // The shortfall is shown, not the whole need: 3.5 billion minus 1 billion bytes is 25 tenths of
  // a GB.
  EXPECT_EQ(
      CoreError::not_enough_space(3'500'000'000, 1'000'000'000).sentence(),
      "There isn't enough free disk space for it: free up 2.5 GB more on the library folder's disk, then "
      "try again.");
  // One byte over 1 MB must round up to 1.1 MB; rounding down would ask the player to free too
  // little.
  EXPECT_NE(CoreError::not_enough_space(1'000'001, 0).sentence().find("free up 1.1 MB more"),
            std::string::npos);
  // With the two-argument form the given sentence wins over the table's, and the path in the
  // message stays out.
  EXPECT_EQ(CoreError::library("busy: /games/alpha", "Close the other launcher.").sentence(),
            "Close the other launcher.");
}

// Empty values are neither replaced nor trimmed away: the separators remain, so an empty server
// code leaves a space before the colon.
TEST(CoreError, EmptyCarriedTextShowsTheFixedPartOnly) {
  EXPECT_EQ(CoreError::network("").display(), "network: ");
  EXPECT_EQ(CoreError::io(std::string()).display(), "io: ");
  EXPECT_EQ(CoreError::library("").display(), "");
  EXPECT_EQ(CoreError::server(0, "", "").display(), "server 0 : ");
}

TEST(CoreError, ServerKeepsItsPartsApart) {
  const auto error = CoreError::server(429, "slow-down", "Later");
  EXPECT_EQ(error.status(), 429);
  EXPECT_EQ(error.code(), "slow-down");
  EXPECT_EQ(error.message(), "Later");
  EXPECT_TRUE(error.text().empty());
}

// Uses a real failed call, so the test covers the path from errno through io_error to the Io kind
// of core error.
TEST(IoError, FileNotFoundCarriesTheSystemText) {
  const auto missing = std::filesystem::temp_directory_path() / "tarvel-errors-test-no-such-file";
  // The call has to fail for errno to mean anything, hence the ASSERT.
  ASSERT_EQ(::open(missing.c_str(), O_RDONLY | O_CLOEXEC), -1);
  // Read errno straight after the failed call, before another library call can overwrite it.
  const std::error_code ec(errno, std::system_category());
  const CommandError error = io_error(ec);
  EXPECT_EQ(error.code, "io");
  // ENOENT has the number 2, and the description is taken from strerror rather than spelled out,
  // so the test does not depend on its wording.
  EXPECT_EQ(error.message, std::string(std::strerror(ENOENT)) + " (os error 2)");
  EXPECT_EQ(CoreError::io(ec).display(), "io: " + error.message);
}

// The enum values convert to std::error_code implicitly through `is_error_code_enum` and
// `make_error_code`; their category is not a system one, so no number follows the message.
TEST(IoError, OwnFailuresShowTheirMessageAlone) {
  EXPECT_EQ(io_error_text(IoFailure::InvalidUtf8), "stream did not contain valid UTF-8");
  EXPECT_EQ(io_error(IoFailure::WriteZero).message, "failed to write whole buffer");
}

// The spaces around the message must survive, and empty texts are accepted as they are.
TEST(CommandError, ConstructorsKeepTextsAsGiven) {
  const std::string code = "already-queued";
  EXPECT_EQ(CommandError::make(code, "  A job is queued. "),
            (CommandError{"already-queued", "  A job is queued. "}));
  EXPECT_EQ(CommandError::from_texts("", ""), (CommandError{"", ""}));
}

TEST(CommandError, JsonFormHasExactlyCodeThenMessage) {
  // The expected text is a raw literal, so its \n is a backslash and an n: the writer must escape
  // the real line break and the quotes.
  EXPECT_EQ(to_json_text(CommandError{"already-queued", "A job for \"x\" is\nqueued."}),
            R"({"code":"already-queued","message":"A job for \"x\" is\nqueued."})");
  const auto value = to_json_value(CommandError{"io", "x"});
  ASSERT_TRUE(value.is_object());
  EXPECT_EQ(value.size(), 2u);
  // nlohmann's default object sorts its keys, so "code" comes before "message" whatever the order
  // of insertion.
  EXPECT_EQ(value.begin().key(), "code");
  // Bytes that are not UTF-8 never make the writer fail.
  EXPECT_EQ(to_json_text(CommandError{"io", "bad \xff byte"}),
            "{\"code\":\"io\",\"message\":\"bad \xEF\xBF\xBD byte\"}");
}

}  // namespace
}  // namespace tarvel::errors
