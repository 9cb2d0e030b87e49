#pragma once
// The build manifest: the server's signed statement of what one build of one game for one platform
// consists of. Read from the payload of a build-manifest envelope, shape-checked, then checked rule by
// rule; every manifest the system accepts has passed all of it.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarvel/contracts/contract_error.hpp"
#include "tarvel/contracts/platform.hpp"
#include "tarvel/contracts/trusted_keys.hpp"

namespace tarvel::contracts {

inline constexpr std::string_view kBuildManifestFormat = "tarvel-launcher-build/1";
inline constexpr std::uint64_t kMaxBuildFileSize = 68719476736;  // 64 GiB, also the build's total
inline constexpr std::uint64_t kMaxChunkSize = 4194304;          // 4 MiB

/// One chunk of a file ("sha256", "offset", "size").
struct ChunkRef {
  std::string sha256;  ///< 64 lower-case hex digits; names the chunk on the storage server
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  bool operator==(const ChunkRef&) const = default;
};

/// One file ("path", "size", "sha256", "executable", "chunks").
struct ManifestFile {
  std::string path;  ///< "/"-separated, relative to the install folder
  std::uint64_t size = 0;
  std::string sha256;
  bool executable = false;
  std::vector<ChunkRef> chunks;  ///< in file order, contiguous from 0; an empty file has none
  bool operator==(const ManifestFile&) const = default;
};

/// How files were cut into chunks ("algo", "min", "avg", "max").
struct Chunking {
  std::string algo;
  std::uint64_t min = 0;
  std::uint64_t avg = 0;
  std::uint64_t max = 0;
  bool operator==(const Chunking&) const = default;
};

/// How to start the game ("exe", "args", "workingDir").
struct LaunchSpec {
  std::string exe;
  std::vector<std::string> args;
  std::string working_dir;  ///< empty: the install folder itself
  bool operator==(const LaunchSpec&) const = default;
};

/// The payload object; JSON members "format", "gameId", "gameSlug", "buildId", "version", "platform",
/// "createdAt", "launch", "chunking", "files", "emptyDirs", "totalSize", "chunkCount".
struct BuildManifest {
  std::string format;
  std::string game_id;
  std::string game_slug;
  std::string build_id;
  std::string version;
  Platform platform = Platform::LinuxX64;
  std::string created_at;
  LaunchSpec launch;
  Chunking chunking;
  std::vector<ManifestFile> files;
  std::vector<std::string> empty_dirs;
  std::uint64_t total_size = 0;
  std::uint64_t chunk_count = 0;

  bool operator==(const BuildManifest&) const = default;

  /// Opens `envelope` (a JSON value) for the purpose build-manifest with `keys`, then `parse`s its
  /// payload. Envelope refusals come as ContractError::Kind::Envelope, the rest as Kind::Manifest.
  static std::expected<BuildManifest, ContractError> verify_signed(const TrustedKeyMap& keys,
                                                                   const nlohmann::json& envelope);
  /// The same for an envelope already read into its record, without copying it into a JSON value.
  static std::expected<BuildManifest, ContractError> verify_signed(const TrustedKeyMap& keys,
                                                                   const Envelope& envelope);
  /// The same for the one who keeps the build: once the signature holds, `envelope.payload` (the base64
  /// text) is let go before the records are read, and the document's bytes as signed go to `payload`
  /// (its base64url form is the text let go, byte for byte). A refusal after the signature leaves
  /// `envelope.payload` empty too.
  static std::expected<BuildManifest, ContractError> verify_signed_keeping(
      const TrustedKeyMap& keys, Envelope& envelope, std::vector<std::uint8_t>& payload);

  /// Shape check ("invalid-shape" at the empty path), reading, then `validate`.
  static std::expected<BuildManifest, ContractError> parse(const nlohmann::json& payload);

  /// Every build rule in its fixed order; the first one broken is the answer, as
  /// ContractError::Kind::Manifest {path, code}, for example {"files[1].path", "path-case-collision"}.
  std::expected<void, ContractError> validate() const;
};

}  // namespace tarvel::contracts
