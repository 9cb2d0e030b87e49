/*
 * Gives a core error its texts. Two tables indexed by kind hold the code words and the fallback
 * sentences for the player, so their order must match the enum. `display` joins the carried values
 * into a line of raw detail, while `sentence` uses them to choose finer wording and otherwise
 * takes the table's entry. `core_error_word_sentence` goes from a code word back to that same
 * entry when the error itself is gone.
 */
#include "tarvel/errors/core_error.hpp"

#include <array>
#include <string>

#include "tarvel/errors/io_error.hpp"

namespace tarvel::errors {
namespace {

// Entry i belongs to the kind with value i, so a new kind needs its word here and its sentence in
// the table below at the same position. The array size rejects extra entries at compile time, but
// a missing one would silently leave an empty view at the end.
constexpr std::array<std::string_view, kCoreErrorKindCount> kCodeWords = {
    "not-signed-in",
    "not-found",
    "network",
    "server",
    "manifest-rejected",
    "wrong-build",
    "unsafe-path",
    "not-enough-space",
    "chunk-corrupt",
    "not-installed",
    "state-unreadable",
    "folder-not-empty",
    "library",
    "unsupported-platform",
    "job-not-found",
    "already-queued",
    "io",
    "paused",
    "cancelled",
    "simulated-crash",
    "game-running",
};

// What each kind tells the player when nothing finer is known; the page shows it after the game's name.
constexpr std::array<std::string_view, kCoreErrorKindCount> kSentences = {
    "You're not signed in. Sign in, then try again.",
    "The store has no download of this game for you. Check that it's in your library, then try again.",
    "The launcher couldn't reach the store. Check your internet connection, then try again.",
    "The store couldn't hand out the game's files just now. Try again later.",
    "The game's files from the store didn't pass the launcher's checks, so nothing was installed. Try again "
    "later.",
    "The store sent another build of the game than the one asked for, so nothing was installed. Try again "
    "later.",
    "Something in the game's folder is a link or stands in the way, so the launcher left the folder alone. "
    "Check the game's folder, then try again.",
    "There isn't enough free disk space for it. Free up some space, then try again.",
    "Parts of the game kept arriving damaged. Try again later.",
    "It isn't installed on this computer any more.",
    "The launcher couldn't read its record of this game's install. Uninstall the game and install it again.",
    "The game's folder in the library already holds other files. Move them away or choose another library "
    "folder, then try again.",
    "The launcher couldn't use the library folder. Check your library folders in Settings.",
    "The launcher can't install games on this kind of computer.",
    "That download isn't in the list any more.",
    "Another job for this game is waiting in Downloads. Try again once it has finished.",
    "The launcher couldn't write the game's files on this computer. Check that the library folder's disk "
    "has free space and can be written to, then try again.",
    "It's paused.",
    "It was cancelled.",
    "The launcher stopped in the middle of it. Try again.",
    "The game's files can't be changed while it runs. Close the game, then try again.",
};

// Counts 408 (request timeout) and 429 (too many requests) with the failures from 500 up, since
// waiting can cure them.
bool retryable_status(std::uint16_t status) {
  return status >= 500 || status == 429 || status == 408;
}

// Rounded up, so freeing what it says is enough.
std::string size_text(std::uint64_t bytes) {
  constexpr std::array<std::string_view, 4> kUnits = {"KB", "MB", "GB", "TB"};
  if (bytes < 1000) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  std::uint64_t unit = 1000;
  std::size_t at = 0;
  // Units are decimal. The bound on `at` stops at TB, which keeps the index inside the table and
  // `unit * 1000` from overflowing; larger sizes just show more TB.
  while (at + 1 < kUnits.size() && bytes >= unit * 1000) {
    unit *= 1000;
    ++at;
  }
  // Counts tenths of the unit, adding one for any remainder: 1,000,001 / 100,000 is 10 with 1 left
  // over, so 11 tenths, or 1.1 MB. Testing the remainder avoids the overflow that adding to
  // `bytes` before the division could cause.
  const std::uint64_t tenths = bytes / (unit / 10) + (bytes % (unit / 10) != 0 ? 1 : 0);
  std::string out = std::to_string(tenths / 10);
  // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on "." + a temporary string.
  if (tenths % 10 != 0) {
    out += '.';
    out += std::to_string(tenths % 10);
  }
  out += ' ';
  out += kUnits.at(at);
  return out;
}

}  // namespace

CoreError CoreError::server(std::uint16_t status, std::string code, std::string message) {
  CoreError error(CoreErrorKind::Server);
  error.status_ = status;
  error.code_ = std::move(code);
  error.message_ = std::move(message);
  return error;
}

CoreError CoreError::manifest_rejected(std::string code, std::string path) {
  CoreError error(CoreErrorKind::ManifestRejected);
  error.code_ = std::move(code);
  error.path_ = std::move(path);
  return error;
}

CoreError CoreError::not_enough_space(std::uint64_t need, std::uint64_t free) {
  CoreError error(CoreErrorKind::NotEnoughSpace);
  error.need_ = need;
  error.free_ = free;
  return error;
}

// Keeps just the formatted text; the numeric code and its category can't be read back from the
// error.
CoreError CoreError::io(const std::error_code& error) {
  return io(io_error_text(error));
}

// `at` throws std::out_of_range if a number outside the enum was cast to a kind.
std::string_view core_error_code_word(CoreErrorKind kind) {
  return kCodeWords.at(static_cast<std::size_t>(kind));
}

std::string_view CoreError::code_word() const {
  return core_error_code_word(kind_);
}

// The switch has no default, so a compiler with -Wswitch can point out a new kind that lacks a
// case.
std::string CoreError::display() const {
  switch (kind_) {
    case CoreErrorKind::NotSignedIn:
      return "not signed in";
    case CoreErrorKind::NotFound:
      return "not found or not allowed";
    case CoreErrorKind::Network:
      return "network: " + text_;
    case CoreErrorKind::Server:
      return "server " + std::to_string(status_) + " " + code_ + ": " + message_;
    case CoreErrorKind::ManifestRejected:
      return "manifest rejected: " + code_ + " at " + path_;
    case CoreErrorKind::WrongBuild:
      return "wrong build: " + text_;
    case CoreErrorKind::UnsafePath:
      return "unsafe path: " + text_;
    case CoreErrorKind::NotEnoughSpace:
      return "not enough disk space: need " + std::to_string(need_) + " bytes, " + std::to_string(free_) +
             " free";
    case CoreErrorKind::ChunkCorrupt:
      return "chunk " + text_ + " is corrupt";
    case CoreErrorKind::NotInstalled:
      return "game is not installed";
    case CoreErrorKind::StateUnreadable:
      return "install state unreadable: " + text_;
    case CoreErrorKind::FolderNotEmpty:
      return "folder is not empty: " + text_;
    case CoreErrorKind::Library:
      return text_;
    case CoreErrorKind::UnsupportedPlatform:
      return "platform not supported";
    case CoreErrorKind::JobNotFound:
      return "job not found";
    case CoreErrorKind::AlreadyQueued:
      return "a job for this game is already queued";
    case CoreErrorKind::Io:
      return "io: " + text_;
    case CoreErrorKind::Paused:
      return "paused";
    case CoreErrorKind::Cancelled:
      return "cancelled";
    case CoreErrorKind::SimulatedCrash:
      return "simulated crash";
    case CoreErrorKind::GameInUse:
      return text_;
  }
  return {};
}

}  // namespace tarvel::errors

namespace tarvel::errors {

std::string CoreError::sentence() const {
  switch (kind_) {
    case CoreErrorKind::Server:
      // Goes before the status test because the code alone decides here: a 200 answer that lacks a
      // link still gets this sentence.
      if (code_ == "missing-url") return "The store didn't hand out every part of the game. Try again later.";
      if (retryable_status(status_))
        return "The store's servers are busy or unavailable just now. Try again in a few minutes.";
      // Reached only when the status is not retryable: 410 with "storage" ends here, while 503
      // with "storage" was already told as busy.
      if (code_ == "storage" || code_ == "forbidden")
        return "The store's download server turned the download away. Try again later; if it keeps "
               "happening, contact Tarvel support.";
      break;
    case CoreErrorKind::NotEnoughSpace:
      // The guard keeps the unsigned subtraction from wrapping when `need_` is not above `free_`;
      // that case gets the table's sentence, without an amount.
      if (need_ > free_)
        return "There isn't enough free disk space for it: free up " + size_text(need_ - free_) +
               " more on the library folder's disk, then try again.";
      break;
    case CoreErrorKind::Library:
      // `text_` is not used as a fallback, since it is log detail that may hold a path; without a
      // separate sentence the table's is taken.
      if (!sentence_.empty()) return sentence_;
      break;
    case CoreErrorKind::GameInUse:
      if (!text_.empty()) return text_;
      break;
    default:
      break;
  }
  return std::string(kSentences.at(static_cast<std::size_t>(kind_)));
}

// Finds the word's position by exact comparison and returns the sentence there, which is the
// general one: "server" gives the same text whatever the status was.
std::optional<std::string> core_error_word_sentence(std::string_view code_word) {
  for (std::size_t i = 0; i < kCodeWords.size(); ++i) {
    if (kCodeWords[i] == code_word) return std::string(kSentences[i]);
  }
  return std::nullopt;
}

}  // namespace tarvel::errors
