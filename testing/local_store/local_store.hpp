#pragma once
// A whole store on 127.0.0.1 for trying the launcher without a server: the store API, storage and an
// identity service, all over TLS with a test authority made at start, answering from a catalogue made
// at start. Its public keys, the authority's certificate, a ready "settings.json" and a log of every
// request go into one folder; nothing is written anywhere else.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarvel::local_store {

struct Options {
  /// Where the public files and the request log go; made when absent.
  std::filesystem::path folder;
  /// Whether "/launcher/update" offers a launcher update for linux x64.
  bool offer_update = false;
  std::string update_version = "0.2.0";
  int game_seconds = 3;
  /// Each game runs until the folder's file `kGameReleaseFile` shows, not `game_seconds`: a test lets it
  /// end when it is ready. The game takes the file away as it ends, so the next one waits again.
  bool hold_games = false;
  /// Each game ignores SIGTERM (and so do the programs it runs).
  bool games_ignore_term = false;
  /// When set, the first request of every chunk longer than this sends only this many bytes of its
  /// body and then holds until the store stops: a download that is cut off stops at a known place.
  std::optional<std::uint64_t> stall_chunks_after;
  /// Made-up games added to the person's library after the catalogue's, to try a large library. They
  /// are not in the store and have no builds; every tenth has been played.
  std::size_t extra_owned = 0;
  /// The access tokens' lifetime in seconds (default an hour); 30 or less makes every token stale at
  /// once, so each request of the launcher refreshes its session first.
  std::optional<std::int64_t> token_seconds;
};

/// Names of the files written into the folder.
inline constexpr const char* kCaFile = "ca.pem";
/// The store's own server certificate, for a web view that is told to take it for the loopback host.
inline constexpr const char* kWebCertFile = "server-cert.pem";
inline constexpr const char* kTrustedKeysFile = "trusted-keys.json";
inline constexpr const char* kSettingsFile = "settings.json";
inline constexpr const char* kLogFile = "requests.log";
/// The store's cloud saves and play time as they stand, rewritten after every change.
inline constexpr const char* kStateFile = "state.json";
/// Where each committed save archive is kept, as "<revision id>.zip".
inline constexpr const char* kSavesDir = "saves";
/// Lets a held game end (see `Options::hold_games`).
inline constexpr const char* kGameReleaseFile = "end-game";
/// The client id the identity service knows the launcher by.
inline constexpr const char* kClientId = "tarvel-local";

/// Threads: those of its three servers (see the test kit). Every member may be called from any thread.
class LocalStore {
 public:
  /// Makes keys, catalogue and servers and writes the folder's files. Fails (with a sentence) only when
  /// the folder cannot be written.
  static std::unique_ptr<LocalStore> start(const Options& options, std::string& error);
  ~LocalStore();
  LocalStore(const LocalStore&) = delete;
  LocalStore& operator=(const LocalStore&) = delete;

  /// The API server's address ("https://127.0.0.1:PORT"); the API lives below "/api/v1".
  [[nodiscard]] std::string api_url() const;
  [[nodiscard]] std::string issuer() const;
  [[nodiscard]] std::string storage_url() const;
  [[nodiscard]] const std::filesystem::path& folder() const;

  /// From now on the named parts of the store read every request and never answer it, as a frozen server
  /// behind a live connection would; the rest goes on. Names, separated by commas or white space: "api"
  /// (the whole API server: API, pictures, saves and the update check), "library" (GET /api/v1/library),
  /// "updates" (GET /api/v1/launcher/update), "saves" (the cloud-save routes and their storage),
  /// "playtime" (POST /api/v1/playtime), "identity" (the whole identity service). A part stays held until
  /// stop. False, and nothing more held, when a name is unknown.
  bool hold(std::string_view names);

  /// Pictures stop answering (each request is read and held, as a frozen server's would be), or, when
  /// they were held, come back: the held requests are answered then.
  void toggle_pictures();

  /// Stops every server. Idempotent.
  void stop();

 private:
  struct Impl;
  explicit LocalStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvel::local_store
