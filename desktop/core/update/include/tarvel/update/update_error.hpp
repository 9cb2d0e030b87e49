#pragma once
// Every failure of the launcher's self-update: a kind with its stable code word, what it carries, and the
// user's sentence, from one table.

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace tarvel::update {

enum class UpdateErrorKind : std::uint8_t {
  Untrusted,
  WrongTarget,
  NotNewer,
  Invalid,
  Mismatch,
  Network,
  Server,
  Io,
  Busy,
  PackageManaged,
  Unsupported,
  NothingToInstall,
  AlreadyDownloading,
  Cancelled,
};

inline constexpr std::size_t kUpdateErrorKinds = 14;

struct UpdateError {
  UpdateErrorKind kind = UpdateErrorKind::Io;
  /// The detail, reason or system error text; the offered text or version for WrongTarget/NotNewer.
  std::string detail{};
  /// The own target text or the current version for WrongTarget/NotNewer.
  std::string own{};
  /// The answer's status for Server.
  std::uint16_t status = 0;

  static UpdateError untrusted(std::string detail) { return {UpdateErrorKind::Untrusted, std::move(detail)}; }
  static UpdateError wrong_target(std::string offered, std::string own) {
    return {UpdateErrorKind::WrongTarget, std::move(offered), std::move(own)};
  }
  static UpdateError not_newer(std::string offered, std::string current) {
    return {UpdateErrorKind::NotNewer, std::move(offered), std::move(current)};
  }
  static UpdateError invalid(std::string detail) { return {UpdateErrorKind::Invalid, std::move(detail)}; }
  static UpdateError mismatch(std::string detail) { return {UpdateErrorKind::Mismatch, std::move(detail)}; }
  static UpdateError network(std::string detail) { return {UpdateErrorKind::Network, std::move(detail)}; }
  static UpdateError server(std::uint16_t status) { return {UpdateErrorKind::Server, {}, {}, status}; }
  /// The system's error text alone.
  static UpdateError io(std::string system_text) { return {UpdateErrorKind::Io, std::move(system_text)}; }
  /// The system's text for the error number `error` (errno).
  static UpdateError io_errno(int error) { return io(std::system_category().message(error)); }
  static UpdateError busy(std::string reason) { return {UpdateErrorKind::Busy, std::move(reason)}; }
  static UpdateError package_managed() { return {UpdateErrorKind::PackageManaged}; }
  static UpdateError unsupported(std::string reason) {
    return {UpdateErrorKind::Unsupported, std::move(reason)};
  }
  static UpdateError nothing_to_install() { return {UpdateErrorKind::NothingToInstall}; }
  static UpdateError already_downloading() { return {UpdateErrorKind::AlreadyDownloading}; }
  static UpdateError cancelled() { return {UpdateErrorKind::Cancelled}; }

  /// "untrusted", "wrong-target", ..., "cancelled".
  std::string_view code() const;
  /// The user's sentence, e.g. "the update server answered 503".
  std::string message() const;

  bool operator==(const UpdateError&) const = default;
};

/// The code word of `kind`.
std::string_view update_error_code(UpdateErrorKind kind);

}  // namespace tarvel::update
