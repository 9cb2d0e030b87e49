/*
 * Writes, reads and verifies the state file of an installed game, and makes the swap ids stored in
 * it. A read goes from the file's bytes through JSON and the schema check to the signed envelope,
 * which yields the manifest that the plain fields are then compared with. Server answers pass
 * through the same envelope and path checks, followed by a comparison with the game, platform and
 * build expected. Writing streams the text in pieces, since the payload may lie in memory or in a
 * file.
 */
#include "tarvel/install/installed_state.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>

#include "state_text.hpp"
#include "tarvel/contracts/json_value.hpp"
#include "tarvel/errors/io_error.hpp"
#include "tarvel/folders/atomic_file.hpp"
#include "tarvel/folders/read_file.hpp"
#include "tarvel/install/safe_path.hpp"
#include "tarvel/json/codec.hpp"
#include "tarvel/json/record.hpp"

namespace tarvel::install {

namespace {

namespace fs = std::filesystem;
using errors::CoreError;

}  // namespace

fs::path installed_state_path(const fs::path& game_dir) {
  return game_dir / ".tarvel" / "installed.json";
}

std::string installed_state_text(const InstalledState& state, std::size_t depth) {
  return json::to_indented_text(state, depth);
}

// Members are written by hand so that the payload never has to exist as one whole string. A field
// added to InstalledState must be added here too, or it is missing from the file.
Result<void> write_state_text(PieceText& text, const InstalledState& state) {
  auto& w = text.writer();
  w.begin_object();
  json::write_member(w, "schema", state.schema);
  json::write_member(w, "gameSlug", state.game_slug);
  json::write_member(w, "gameId", state.game_id);
  json::write_member(w, "buildId", state.build_id);
  json::write_member(w, "version", state.version);
  json::write_member(w, "channel", state.channel);
  json::write_member(w, "platform", state.platform);
  w.key("envelope");
  const auto& envelope = state.envelope;
  w.begin_object();
  json::write_member(w, "v", envelope.v);
  json::write_member(w, "kid", envelope.kid);
  json::write_member(w, "purpose", envelope.purpose);
  w.key("payload");
  // The copy on disk has to be tested first: an install empties payload_bytes once the copy is
  // made, so testing the bytes first would fall through to the envelope's own text.
  if (state.payload_copy) {
    if (auto read = text.long_base64url(*state.payload_copy); !read) return read;
  } else if (state.payload_bytes.empty()) {
    text.long_string(envelope.payload);
  } else {
    text.long_base64url(state.payload_bytes);
  }
  json::write_member(w, "sig", envelope.sig);
  w.end_object();
  json::write_member(w, "installedAt", state.installed_at);
  json::write_member(w, "swapId", state.swap_id);
  w.end_object();
  return {};
}

Result<void> write_installed_state(const fs::path& game_dir, const InstalledState& state) {
  std::error_code ec;
  fs::create_directories(game_dir / ".tarvel", ec);
  if (ec) return std::unexpected(CoreError::io(ec));
  // Written as it is made: the envelope alone can be tens of megabytes.
  return write_by_pieces(installed_state_path(game_dir),
                         [&](PieceText& text) { return write_state_text(text, state); });
}

Result<VerifiedInstall> read_installed_state(const fs::path& game_dir, const contracts::TrustedKeyMap& keys) {
  // Comes before the read, so a game folder that fails this check is refused before its state file
  // is opened.
  if (auto ok = safe_path::check_real_dir(game_dir); !ok) return std::unexpected(ok.error());
  const auto bytes = folders::read_file(installed_state_path(game_dir), kMaxStateFileBytes);
  if (!bytes) {
    // The two errors lead to different installs: not_installed makes an install demand a folder
    // that is empty or holds just kept files, while state_unreadable lets it build over what is
    // there. An update stops on both.
    if (bytes.error() == std::errc::no_such_file_or_directory)
      return std::unexpected(CoreError::not_installed());
    return std::unexpected(CoreError::state_unreadable(errors::io_error_text(bytes.error())));
  }
  auto state = json::from_json_text<InstalledState>(*bytes);
  if (!state) return std::unexpected(CoreError::state_unreadable(state.error().text()));
  if (state->schema != 1)
    return std::unexpected(CoreError::state_unreadable("schema " + std::to_string(state->schema)));
  auto manifest = verify_installed_state(state->envelope, keys);
  if (!manifest) return std::unexpected(CoreError::state_unreadable(manifest.error().display()));
  // These fields stand outside the envelope and take no part in its verification, so a changed
  // buildId beside an untouched envelope is caught only by this comparison.
  if (manifest->build_id != state->build_id || manifest->game_slug != state->game_slug ||
      manifest->platform != state->platform) {
    return std::unexpected(CoreError::state_unreadable("state does not match its manifest"));
  }
  return VerifiedInstall{game_dir, std::move(*state), std::move(*manifest)};
}

namespace {

// Keeps the two kinds of failure apart: an envelope error is reported under the fixed path
// "envelope", other errors with the code and path of their fault. The file paths are checked only
// once the manifest has verified, and no manifest leaves here without that check.
Result<contracts::BuildManifest> checked_paths(
    std::expected<contracts::BuildManifest, contracts::ContractError> manifest) {
  if (!manifest) {
    const auto& error = manifest.error();
    if (error.kind == contracts::ContractError::Kind::Envelope) {
      return std::unexpected(CoreError::manifest_rejected(std::string(error.envelope.code()), "envelope"));
    }
    return std::unexpected(CoreError::manifest_rejected(error.fault.code, error.fault.path));
  }
  if (auto ok = safe_path::check_manifest_paths(*manifest); !ok) return std::unexpected(ok.error());
  return std::move(*manifest);
}

// A manifest can verify and still belong to another game, platform or build, so the signature
// alone doesn't make it the right answer. An earlier error passes through unchanged.
Result<contracts::BuildManifest> checked_target(Result<contracts::BuildManifest> manifest,
                                                std::string_view game_slug, contracts::Platform platform,
                                                std::string_view build_id) {
  if (!manifest) return manifest;
  if (manifest->game_slug != game_slug) {
    return std::unexpected(CoreError::wrong_build("manifest is for " + manifest->game_slug));
  }
  if (manifest->platform != platform) {
    return std::unexpected(CoreError::wrong_build("manifest is for another platform"));
  }
  if (manifest->build_id != build_id) {
    return std::unexpected(
        CoreError::wrong_build("manifest is build " + manifest->build_id + ", not " + std::string(build_id)));
  }
  return manifest;
}

}  // namespace

Result<contracts::BuildManifest> verify_installed_state(const contracts::Envelope& envelope,
                                                        const contracts::TrustedKeyMap& keys) {
  return checked_paths(contracts::BuildManifest::verify_signed(keys, envelope));
}

Result<contracts::BuildManifest> check_manifest_target(const records::CurrentBuildResponse& answer,
                                                       std::string_view game_slug,
                                                       contracts::Platform platform,
                                                       const contracts::TrustedKeyMap& keys) {
  return checked_target(verify_installed_state(answer.manifest, keys), game_slug, platform, answer.build_id);
}

// Makes the same checks as check_manifest_target, but also fills payload with the decoded signed
// document. The answer is taken as mutable, so the caller should not count on its manifest text
// afterwards.
Result<contracts::BuildManifest> take_manifest_target(records::CurrentBuildResponse& answer,
                                                      std::string_view game_slug,
                                                      contracts::Platform platform,
                                                      const contracts::TrustedKeyMap& keys,
                                                      std::vector<std::uint8_t>& payload) {
  return checked_target(
      checked_paths(contracts::BuildManifest::verify_signed_keeping(keys, answer.manifest, payload)),
      game_slug, platform, answer.build_id);
}

bool state_file_exists(const fs::path& game_dir) {
  std::error_code ec;
  // The status is that of the entry itself, so a symbolic link in the file's place answers false,
  // as does a failed lookup. The content is not looked at.
  const auto status = fs::symlink_status(installed_state_path(game_dir), ec);
  return !ec && status.type() == fs::file_type::regular;
}

}  // namespace tarvel::install

namespace tarvel::install::swap {
namespace {

// Shared by the whole process, so ids made within the same clock reading still differ.
std::atomic<std::uint64_t> swap_counter{0};

__extension__ using Uint128 = unsigned __int128;

std::string hex128(Uint128 value) {
  // The loop below would give an empty string for zero, leaving a part of the swap id blank.
  if (value == 0) return "0";
  std::string out;
  while (value != 0) {
    // The lowest digit is taken first and put in front: 419 gives "3", then "a3", then "1a3".
    out.insert(out.begin(), "0123456789abcdef"[static_cast<unsigned>(value & 0xF)]);
    value >>= 4;
  }
  return out;
}

}  // namespace

// Reads the id without checking schema, envelope or the other fields, so it also works on a state
// that read_installed_state refuses. An id returned here says nothing about whether the install
// verifies.
std::optional<std::string> read_state_swap_id(const std::filesystem::path& game_dir) {
  const auto bytes = folders::read_file(installed_state_path(game_dir), kMaxStateFileBytes);
  if (!bytes) return std::nullopt;
  const auto value = contracts::parse_json_value(*bytes);
  if (!value || !value->is_object()) return std::nullopt;
  const auto it = value->find("swapId");
  if (it == value->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The id is time, process and counter in hex: process 4660 on its first call gives an id ending in
// "-1234-0". The process part separates launchers running at the same moment.
std::string new_swap_id() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // A clock set before the epoch counts as zero, as a negative count cast to the unsigned type
  // would become a huge number.
  const Uint128 time = ns > 0 ? static_cast<Uint128>(ns) : 0;
  const auto counter = swap_counter.fetch_add(1);
  return hex128(time) + "-" + hex128(static_cast<unsigned>(::getpid())) + "-" + hex128(counter);
}

}  // namespace tarvel::install::swap
