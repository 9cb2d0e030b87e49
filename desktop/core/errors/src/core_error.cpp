#include "tarvel/errors/core_error.hpp"

#include <array>
#include <string>

#include "tarvel/errors/io_error.hpp"

namespace tarvel::errors {
namespace {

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

CoreError CoreError::io(const std::error_code& error) {
  return io(io_error_text(error));
}

std::string_view core_error_code_word(CoreErrorKind kind) {
  return kCodeWords.at(static_cast<std::size_t>(kind));
}

std::string_view CoreError::code_word() const {
  return core_error_code_word(kind_);
}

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
