#pragma once
// "installed.json": which build is on disk in a game folder, with the signed manifest it came from.
// Every read re-verifies the envelope with the keys handed in; nothing of the manifest is kept in clear.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarvel/contracts/build_manifest.hpp"
#include "tarvel/contracts/envelope.hpp"
#include "tarvel/contracts/platform.hpp"
#include "tarvel/contracts/trusted_keys.hpp"
#include "tarvel/errors/core_error.hpp"
#include "tarvel/json/record.hpp"
#include "tarvel/records/builds.hpp"
#include "tarvel/records/enumerations.hpp"

namespace tarvel::install {

class PayloadCopy;

template <class T>
using Result = std::expected<T, errors::CoreError>;

/// The file's content, members in writing order.
struct InstalledState {
  std::uint32_t schema = 1;
  std::string game_slug;
  std::string game_id;
  std::string build_id;
  std::string version;
  records::GameChannel channel = records::GameChannel::Stable;
  contracts::Platform platform = contracts::Platform::LinuxX64;
  contracts::Envelope envelope;
  std::uint64_t installed_at = 0;  ///< whole seconds since 1970
  std::string swap_id;
  /// An install job's new state holds its envelope's payload here, decoded (`envelope.payload` is then
  /// empty): a third smaller than the base64 text through the whole job. `write_installed_state` and the
  /// swap's journal spell it in base64url again, the same text byte for byte (`installed_state_text` and
  /// `journal_text` do not: they take states as read). Not a member of the file; empty in every state read.
  std::vector<std::uint8_t> payload_bytes = {};
  /// The same bytes once the job has put them in its staging folder (`payload_bytes` is then empty); the
  /// writers read them back and fail, writing nothing, when they are not the bytes put there.
  std::shared_ptr<const PayloadCopy> payload_copy = {};
  bool operator==(const InstalledState&) const = default;
};

constexpr auto describe(json::Tag<InstalledState>) {
  using json::field;
  using R = InstalledState;
  return json::record<R>("InstalledState", field<&R::schema>("schema"), field<&R::game_slug>("gameSlug"),
                         field<&R::game_id>("gameId"), field<&R::build_id>("buildId"),
                         field<&R::version>("version"), field<&R::channel>("channel"),
                         field<&R::platform>("platform"), field<&R::envelope>("envelope"),
                         field<&R::installed_at>("installedAt"), field<&R::swap_id>("swapId"));
}

/// A state that read and verified.
struct VerifiedInstall {
  std::filesystem::path dir;
  InstalledState state;
  contracts::BuildManifest manifest;
};

/// <game folder>/.tarvel/installed.json
std::filesystem::path installed_state_path(const std::filesystem::path& game_dir);

/// The longest "installed.json" or "journal.json" read: each holds a whole signed manifest (an answer of
/// up to 256 MiB, a third larger in base64), the journal a line or so per file besides.
inline constexpr std::uint64_t kMaxStateFileBytes = 1ULL << 30;

/// The indented text of a state (two spaces, no final line break); the journal embeds the same form.
std::string installed_state_text(const InstalledState& state, std::size_t depth = 0);

/// Creates ".tarvel" and replaces the file atomically; io on failure (a payload copy that changed
/// included), the old file untouched.
Result<void> write_installed_state(const std::filesystem::path& game_dir, const InstalledState& state);

/// Folder check, read, parse, schema 1, envelope verification, then buildId/gameSlug/platform agreement
/// with the manifest. not-installed when the file is missing; state-unreadable with the cause otherwise.
Result<VerifiedInstall> read_installed_state(const std::filesystem::path& game_dir,
                                             const contracts::TrustedKeyMap& keys);

/// Opens the envelope for build-manifest and checks every manifest path: manifest-rejected or unsafe-path.
Result<contracts::BuildManifest> verify_installed_state(const contracts::Envelope& envelope,
                                                        const contracts::TrustedKeyMap& keys);

/// A freshly fetched build against the job: verified, then its slug, platform and build id in that order
/// (wrong-build).
Result<contracts::BuildManifest> check_manifest_target(const records::CurrentBuildResponse& answer,
                                                       std::string_view game_slug,
                                                       contracts::Platform platform,
                                                       const contracts::TrustedKeyMap& keys);

/// `check_manifest_target` for the job that keeps the build: the answer's base64 payload is let go as
/// soon as its signature holds, and the signed document's bytes go to `payload` (see `payload_bytes`).
Result<contracts::BuildManifest> take_manifest_target(records::CurrentBuildResponse& answer,
                                                      std::string_view game_slug,
                                                      contracts::Platform platform,
                                                      const contracts::TrustedKeyMap& keys,
                                                      std::vector<std::uint8_t>& payload);

/// "installed.json" itself (not followed) is a regular file; every failure is no.
bool state_file_exists(const std::filesystem::path& game_dir);

}  // namespace tarvel::install

namespace tarvel::install::swap {

/// The "swapId" text of the state file, unverified; none on any failure.
std::optional<std::string> read_state_swap_id(const std::filesystem::path& game_dir);

/// "<ns since 1970, 128-bit>-<pid>-<process counter>" in lower-case hex; unique within a run and across runs.
std::string new_swap_id();

}  // namespace tarvel::install::swap
