#include <gtest/gtest.h>

#include <fcntl.h>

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

TEST(CoreError, EveryKindHasItsCodeWordAndDisplayText) {
  struct Case {
    CoreError error;
    CoreErrorKind kind;
    std::string_view code;
    std::string display;
  };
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
  ASSERT_EQ(std::size(cases), kCoreErrorKindCount);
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
  EXPECT_EQ(codes.size(), kCoreErrorKindCount) << "code words are distinct";
}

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

TEST(IoError, FileNotFoundCarriesTheSystemText) {
  const auto missing = std::filesystem::temp_directory_path() / "tarvel-errors-test-no-such-file";
  ASSERT_EQ(::open(missing.c_str(), O_RDONLY | O_CLOEXEC), -1);
  const std::error_code ec(errno, std::system_category());
  const CommandError error = io_error(ec);
  EXPECT_EQ(error.code, "io");
  EXPECT_EQ(error.message, std::string(std::strerror(ENOENT)) + " (os error 2)");
  EXPECT_EQ(CoreError::io(ec).display(), "io: " + error.message);
}

TEST(IoError, OwnFailuresShowTheirMessageAlone) {
  EXPECT_EQ(io_error_text(IoFailure::InvalidUtf8), "stream did not contain valid UTF-8");
  EXPECT_EQ(io_error(IoFailure::WriteZero).message, "failed to write whole buffer");
}

TEST(CommandError, ConstructorsKeepTextsAsGiven) {
  const std::string code = "already-queued";
  EXPECT_EQ(CommandError::make(code, "  A job is queued. "),
            (CommandError{"already-queued", "  A job is queued. "}));
  EXPECT_EQ(CommandError::from_texts("", ""), (CommandError{"", ""}));
}

TEST(CommandError, JsonFormHasExactlyCodeThenMessage) {
  EXPECT_EQ(to_json_text(CommandError{"already-queued", "A job for \"x\" is\nqueued."}),
            R"({"code":"already-queued","message":"A job for \"x\" is\nqueued."})");
  const auto value = to_json_value(CommandError{"io", "x"});
  ASSERT_TRUE(value.is_object());
  EXPECT_EQ(value.size(), 2u);
  EXPECT_EQ(value.begin().key(), "code");
  // Bytes that are not UTF-8 never make the writer fail.
  EXPECT_EQ(to_json_text(CommandError{"io", "bad \xff byte"}),
            "{\"code\":\"io\",\"message\":\"bad \xEF\xBF\xBD byte\"}");
}

}  // namespace
}  // namespace tarvel::errors
