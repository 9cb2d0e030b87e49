#pragma once
// The error of the download and install core: twenty kinds, each with a code word and a display text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace tarvel::errors {

/// The kinds in their fixed order; the order is part of the contract with the job records.
enum class CoreErrorKind : std::uint8_t {
  NotSignedIn,
  NotFound,
  Network,
  Server,
  ManifestRejected,
  WrongBuild,
  UnsafePath,
  NotEnoughSpace,
  ChunkCorrupt,
  NotInstalled,
  StateUnreadable,
  FolderNotEmpty,
  Library,
  UnsupportedPlatform,
  JobNotFound,
  AlreadyQueued,
  Io,
  Paused,
  Cancelled,
  SimulatedCrash,
  GameInUse,
};

inline constexpr std::size_t kCoreErrorKindCount = 21;

/// One core error. Made only through the named constructors, so each kind carries exactly its own
/// values; `text` holds the single carried text of the kinds that carry one (Network, WrongBuild,
/// UnsafePath, ChunkCorrupt, StateUnreadable, FolderNotEmpty, Library, Io, GameInUse).
class CoreError {
 public:
  static CoreError not_signed_in() { return CoreError(CoreErrorKind::NotSignedIn); }
  static CoreError not_found() { return CoreError(CoreErrorKind::NotFound); }
  static CoreError network(std::string text) { return CoreError(CoreErrorKind::Network, std::move(text)); }
  static CoreError server(std::uint16_t status, std::string code, std::string message);
  static CoreError manifest_rejected(std::string code, std::string path);
  static CoreError wrong_build(std::string text) {
    return CoreError(CoreErrorKind::WrongBuild, std::move(text));
  }
  static CoreError unsafe_path(std::string path) {
    return CoreError(CoreErrorKind::UnsafePath, std::move(path));
  }
  static CoreError not_enough_space(std::uint64_t need, std::uint64_t free);
  static CoreError chunk_corrupt(std::string chunk) {
    return CoreError(CoreErrorKind::ChunkCorrupt, std::move(chunk));
  }
  static CoreError not_installed() { return CoreError(CoreErrorKind::NotInstalled); }
  static CoreError state_unreadable(std::string why) {
    return CoreError(CoreErrorKind::StateUnreadable, std::move(why));
  }
  static CoreError folder_not_empty(std::string folder) {
    return CoreError(CoreErrorKind::FolderNotEmpty, std::move(folder));
  }
  static CoreError library(std::string message) {
    return CoreError(CoreErrorKind::Library, std::move(message));
  }
  /// A Library error with the sentence the player is told in place of the kind's own.
  static CoreError library(std::string message, std::string sentence) {
    CoreError error(CoreErrorKind::Library, std::move(message));
    error.sentence_ = std::move(sentence);
    return error;
  }
  static CoreError unsupported_platform() { return CoreError(CoreErrorKind::UnsupportedPlatform); }
  static CoreError job_not_found() { return CoreError(CoreErrorKind::JobNotFound); }
  static CoreError already_queued() { return CoreError(CoreErrorKind::AlreadyQueued); }
  static CoreError io(std::string text) { return CoreError(CoreErrorKind::Io, std::move(text)); }
  /// The Io kind carrying the display text of an operating-system error (see `io_error_text`).
  static CoreError io(const std::error_code& error);
  static CoreError paused() { return CoreError(CoreErrorKind::Paused); }
  static CoreError cancelled() { return CoreError(CoreErrorKind::Cancelled); }
  static CoreError simulated_crash() { return CoreError(CoreErrorKind::SimulatedCrash); }
  /// The game's files are in use by a game that runs or is being started; `why` is the user's sentence.
  static CoreError game_in_use(std::string why) {
    return CoreError(CoreErrorKind::GameInUse, std::move(why));
  }

  CoreErrorKind kind() const { return kind_; }
  /// The carried text of the one-text kinds; empty for the others.
  const std::string& text() const { return text_; }
  /// Server: the HTTP status. Zero for the other kinds.
  std::uint16_t status() const { return status_; }
  /// Server: the server's code; ManifestRejected: the rule that failed. Empty for the other kinds.
  const std::string& code() const { return code_; }
  /// Server: the server's message. Empty for the other kinds.
  const std::string& message() const { return message_; }
  /// ManifestRejected: where in the manifest. Empty for the other kinds.
  const std::string& path() const { return path_; }
  /// NotEnoughSpace: the byte counts. Zero for the other kinds.
  std::uint64_t need() const { return need_; }
  std::uint64_t free() const { return free_; }

  /// The stable code word of the kind ("not-signed-in", "server", "io", ...).
  std::string_view code_word() const;
  /// The display text ("server 503 maintenance: Back soon", "io: ...", a Library text alone): the
  /// detail, for the logs.
  std::string display() const;
  /// What the player is told: a sentence they can act on, with no status code, request, path or digest.
  std::string sentence() const;

  bool operator==(const CoreError&) const = default;

 private:
  explicit CoreError(CoreErrorKind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}

  CoreErrorKind kind_;
  std::string text_;
  std::uint16_t status_ = 0;
  std::string code_;
  std::string message_;
  std::string path_;
  std::uint64_t need_ = 0;
  std::uint64_t free_ = 0;
  std::string sentence_;
};

/// The code word of a kind, by the fixed table.
std::string_view core_error_code_word(CoreErrorKind kind);

/// The player's sentence for an error known only by its code word (a record kept by an older version,
/// which kept the detail instead); none for a word that is no core kind's.
std::optional<std::string> core_error_word_sentence(std::string_view code_word);

}  // namespace tarvel::errors
