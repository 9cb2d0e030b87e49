#pragma once
// The account service's offline side, `OfflineAccount`: the offline cache, the image cache, the API
// client, the reachability state with the gate every account request passes, and the account-state
// event. The fetches of a game page, a news page and the library answer from the cache when the
// server cannot be used (cached_read.hpp has the one road they all take).
//
// Set-up: `OfflineAccount::open` reads the settings, chooses the token store, makes the `AuthClient`
// and the API client and builds one `OfflineAccount` per process, shared by every task as
// `std::shared_ptr<OfflineAccount>`. The client reaches this class as `auth` and, through a small
// adapter, as `people` (who is signed in). Tests may also build one from `OfflineAccountParts` alone.
//
// Threads: any. The offline-mode flag, the reachable flag and the unreachable time are atomics read and
// written without a lock; `image_tasks_mu_` guards only the list of background image tasks.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarvel/api/client.hpp"
#include "tarvel/api/endpoints.hpp"
#include "tarvel/api/request_error.hpp"
#include "tarvel/auth/auth_client.hpp"
#include "tarvel/auth/token_store.hpp"
#include "tarvel/clock/clock.hpp"
#include "tarvel/frontend/event_sink.hpp"
#include "tarvel/net/worker_pool.hpp"
#include "tarvel/offline/cache.hpp"
#include "tarvel/offline/cached.hpp"
#include "tarvel/offline/image_ledger.hpp"
#include "tarvel/offline/images.hpp"
#include "tarvel/offline/in_flight.hpp"
#include "tarvel/play/play_backend.hpp"
#include "tarvel/records/game_detail.hpp"
#include "tarvel/records/library.hpp"
#include "tarvel/records/page.hpp"
#include "tarvel/records/store.hpp"

namespace tarvel::offline {

/// The signed-in person as far as this module needs it.
struct SignedInPerson {
  std::string sub;
  std::optional<std::string> name;
  bool operator==(const SignedInPerson&) const = default;
};

/// Who is signed in, read at the moment of asking. Implemented by the sign-in side (its auth client);
/// called from any thread; sends nothing to the server.
class PersonSource {
 public:
  virtual ~PersonSource() = default;
  virtual std::optional<SignedInPerson> signed_in_person() = 0;
};

/// The person signed in with `auth`, asked for at each call.
std::shared_ptr<PersonSource> people_signed_in_with(std::shared_ptr<auth::AuthClient> auth);

/// How long a view that has a saved copy waits for the server before it answers the copy (the request
/// goes on in the background).
inline constexpr std::chrono::milliseconds kSavedCopyWait{1'000};

/// How long a view or a launch may wait at most for a store whose recent answers were slow. An answer
/// that took longer is a request the store held for a while, not its pace, and is not counted.
inline constexpr std::chrono::milliseconds kLongestAnswerWait{3'000};

/// How the account tries a store it could not reach again by itself: the first pause after the failure,
/// doubled after each try the store does not answer, up to `longest`.
struct ProbeWaits {
  std::chrono::milliseconds first{1'000};
  std::chrono::milliseconds longest{5'000};
};

/// What the account set-up hands over.
struct OfflineAccountParts {
  /// The folder "cache" of the data folder; the image cache lives in its folder "images".
  std::filesystem::path cache_folder;
  /// The account setting imageCacheMib; the cap is this times 1 MiB, saturating.
  std::uint64_t image_cache_mib = 200;
  std::shared_ptr<PersonSource> people;
  std::shared_ptr<const api::ApiClient> api;
  std::shared_ptr<frontend::EventSink> events;
  std::shared_ptr<const clock::Clock> clock;
  /// Runs the background picture downloads.
  std::shared_ptr<net::WorkerPool> workers;
  /// This computer's device id.
  std::string device_id;
  /// The account setting offlineMode at start.
  bool offline_mode = false;
  /// The OpenID client holding the session; none in tests that need no sign-in.
  std::shared_ptr<auth::AuthClient> auth;
  /// "settings.json" of the data folder.
  std::filesystem::path settings_path;
  /// Only tests change it.
  std::chrono::milliseconds saved_copy_wait = kSavedCopyWait;
  /// None: a store marked unreachable is tried again only by requests and `try_server_now` (tests that
  /// count requests); the launcher's own set-up always tries by itself.
  std::optional<ProbeWaits> probe_waits = std::nullopt;
};

/// What only tests change in `OfflineAccount::open_with`; the defaults are the launcher's own, and no
/// setting ever reaches them.
struct OpenSeams {
  /// None: the system clock.
  std::shared_ptr<const clock::Clock> clock;
  /// None: the desktop keyring on the session bus.
  std::shared_ptr<const auth::SecretBackend> secret_backend;
  /// None: the system's machine-id files.
  std::optional<std::filesystem::path> machine_id_path;
  /// Plain http to 127.0.0.1 for the identity service and the API server.
  bool allow_http_loopback = false;
  std::chrono::milliseconds sign_in_wait{300'000};
  /// How long a view with a saved copy waits for the server's first sign, and a request for the identity
  /// service's token refresh under way; tests whose subject is not the wait make them long, so a slow
  /// machine never passes them.
  std::chrono::milliseconds saved_copy_wait = kSavedCopyWait;
  std::chrono::milliseconds refresh_wait{1'000};
  /// How long the keyring may take to answer its first probe.
  std::chrono::milliseconds probe_limit{5'000};
  /// The API sender's back-off waits; none: the thread sleeps.
  std::shared_ptr<api::Sleeper> sleeper;
  /// None: the account does not try an unreachable store by itself (tests that count requests); `open`
  /// gives the launcher's own waits.
  std::optional<ProbeWaits> probe_waits = std::nullopt;
};

/// What the page tells a person the launcher signed out by itself, once.
inline constexpr std::string_view kSignedOutBecause =
    "Tarvel ID ended your sign-in on this computer, so you're signed out. Sign in again to see your library, "
    "download games and sync your saves.";

/// How long after a network-class failure requests are held back, in wall-clock milliseconds.
inline constexpr std::int64_t kUnreachableWindowMs = 30'000;

/// The image cache's cap in bytes for a setting in MiB: mib x 1,048,576, saturating at 2^64 - 1.
std::uint64_t image_cache_cap(std::uint64_t mib);

/// Also the play service's backend: its fetches run the cached road below on the caller's thread.
class OfflineAccount final : public api::ServerReachability, public play::PlayBackend {
 public:
  explicit OfflineAccount(OfflineAccountParts parts);
  ~OfflineAccount() override;

  /// The account service over the data folder: the "account" settings of its "settings.json" (read
  /// now; a missing or broken file gives the defaults), the keyring or else the encrypted file pair, the
  /// device id, the OpenID client with its stored session, the API client and the caches. Fails with
  /// "device-id" when no device id can be kept, or "network" when the API address is not an allowed
  /// https address. Writes only the device id (and moves a file-kept session into the keyring); sends
  /// nothing. Blocks its thread (keyring probe, files).
  static std::expected<std::shared_ptr<OfflineAccount>, api::ErrorParts> open(
      const std::filesystem::path& data_folder, std::shared_ptr<frontend::EventSink> events);
  /// `open` with test seams.
  static std::expected<std::shared_ptr<OfflineAccount>, api::ErrorParts> open_with(
      const std::filesystem::path& data_folder, std::shared_ptr<frontend::EventSink> events,
      const OpenSeams& seams);
  OfflineAccount(const OfflineAccount&) = delete;
  OfflineAccount& operator=(const OfflineAccount&) = delete;

  const cache::OfflineCache& cache() const { return cache_; }
  const images::ImageCache& images() const { return images_; }
  const std::shared_ptr<const api::ApiClient>& api() const { return api_; }
  const std::shared_ptr<const clock::Clock>& clock() const { return clock_; }
  const std::shared_ptr<frontend::EventSink>& events() const { return events_; }
  const std::shared_ptr<PersonSource>& people() const { return people_; }
  const std::shared_ptr<net::WorkerPool>& workers() const { return workers_; }
  /// The pictures being fetched and those whose fetch failed lately (prefetch.cpp).
  images::FetchLedger& image_ledger() { return image_ledger_; }
  /// The OpenID client; null only for accounts built from parts without one.
  const std::shared_ptr<auth::AuthClient>& auth() const { return auth_; }
  const std::filesystem::path& settings_path() const { return settings_path_; }
  /// How long a view with a saved copy waits for the server's first sign: the configured wait, or one and
  /// a half times the slowest of the last answers' heads when that is longer, at most
  /// `kLongestAnswerWait`. A slow store is waited for; one that holds a request never is, for long.
  std::chrono::milliseconds saved_copy_wait() const;
  /// Records how long the store took to begin an answer (its head).
  void note_answer_time(std::chrono::milliseconds took);
  /// `answering` wrapped so that the first sign of an answer records the time from now.
  std::function<void(bool over)> timing_answers(std::function<void(bool over)> answering);
  /// The background requests of views answered from their saved copy (cached_read.hpp).
  InFlightRequests& in_flight() { return in_flight_; }

  bool offline_mode() const { return offline_mode_.load(); }
  /// Sets the live flag; switching it off also marks the server reachable, without publishing.
  void set_offline_mode(bool on);
  bool server_reachable() const { return server_reachable_.load(); }
  /// False after a token renewal the identity service could not serve, until one it serves (or a sign-in
  /// or sign-out). The store's reachability is apart: the identity service's failures never touch it.
  bool sign_in_reachable() const { return !auth_ || auth_->renewals_served(); }
  /// "Try again" for the identity service: after a failed renewal, one renewal at once.
  void try_sign_in_now() {
    if (auth_ && !offline_mode_.load()) auth_->renew_now();
  }
  std::int64_t unreachable_since_ms() const { return unreachable_since_ms_.load(); }

  // --- api::ServerReachability ---------------------------------------------------------------------
  /// Offline mode on: `offline_mode_error`. Server marked unreachable and at most 29,999 ms (signed
  /// difference of wall-clock times) since: `server_unreachable_error`. Touches no state.
  std::expected<void, api::ErrorParts> gate() override;
  /// Stores the time when `answered` is false, then swaps the flag; publishes only when it flipped.
  void note_server_reachable(bool answered) override;
  /// Emits the account-state event for the person signed in now.
  void publish_status() override;

  /// Sends one small public request at once, past the hold-back, and notes its outcome; true when the
  /// server answered. Nothing is sent while offline mode is on. Blocks its thread. Besides "Try again",
  /// the account's own prober calls it while the server is marked unreachable.
  bool try_server_now();

  // --- play::PlayBackend --------------------------------------------------------------------------
  std::string device_id() const override { return device_id_; }
  /// None while offline mode is on or the server is marked unreachable. Otherwise the client of the
  /// person signed in now (`online_client_for`), or, with nobody signed in, one that never sends a token.
  std::shared_ptr<const api::ApiClient> online_client() const override;
  /// None as above, and while `subject` is not the person signed in. Its calls carry only their tokens,
  /// fail "signed out" once they are not signed in any more, and end when their sign-in ends.
  std::shared_ptr<const api::ApiClient> online_client_for(std::string_view subject) override;
  /// The API client for what is fetched for the person `sub` (their library, their profile): it carries
  /// only their token and its requests end with their sign-in; while they are not signed in it has none.
  std::shared_ptr<const api::ApiClient> client_as(std::string_view sub) const;
  play::BackendAnswer<records::LibraryResponse> library() override;
  play::BackendAnswer<records::GameDetail> game(std::string_view slug) override;
  /// The first page (no cursor).
  play::BackendAnswer<records::Page<records::NewsPost>> news_page(std::string_view slug) override;
  play::BackendAnswer<records::LibraryResponse> saved_library() override;
  play::BackendAnswer<records::GameDetail> saved_game(std::string_view slug) override;
  std::string signed_in_subject() override;
  play::BackendAnswer<records::LibraryResponse> fresh_library() override;
  /// What the saved-copy wait adds to the configured one for the store's recent answers.
  std::chrono::milliseconds store_answer_wait() const;
  /// Called on the thread that found the server answering again, each time it was marked unreachable.
  void when_reachable(std::function<void()> listener) override;

  // --- background tasks ----------------------------------------------------------------------------
  /// Keeps the handle of a started task (a picture download or a view's request), dropping those of
  /// finished ones first.
  void keep_image_task(std::future<void> task);
  /// Waits for every kept task (tests, and the owner before it goes away).
  void wait_for_image_tasks();

  /// The launcher is closing: cancels every request of the API client (and so every picture fetch) and
  /// of the OpenID client (refresh, revocation, sign-in). The cached copies stay as they are. Any thread.
  void shutdown();

  // --- sign-in ---------------------------------------------------------------------------------------
  /// Called on the thread that signed a person in, after each sign-in.
  void when_signed_in(std::function<void()> listener) override;
  /// A person has just signed in: runs the sign-in listeners on this thread.
  void note_signed_in();

 private:
  cache::OfflineCache cache_;
  images::ImageCache images_;
  std::shared_ptr<PersonSource> people_;
  std::shared_ptr<const api::ApiClient> api_;
  std::shared_ptr<frontend::EventSink> events_;
  std::shared_ptr<const clock::Clock> clock_;
  std::shared_ptr<net::WorkerPool> workers_;
  std::string device_id_;
  std::shared_ptr<auth::AuthClient> auth_;
  std::filesystem::path settings_path_;
  std::atomic<std::int64_t> unreachable_since_ms_{0};
  std::atomic<bool> offline_mode_;
  std::atomic<bool> server_reachable_{true};
  std::mutex image_tasks_mu_;
  std::vector<std::future<void>> image_tasks_;  // guarded by image_tasks_mu_
  images::FetchLedger image_ledger_;
  std::chrono::milliseconds saved_copy_wait_;
  InFlightRequests in_flight_;

  /// The account-state event after the identity service ended the session, with the reason.
  void publish_signed_out();
  void start_prober();
  void probe_loop();
  /// Tells the prober to end; true when it was started (and so must be joined).
  bool stop_prober();
  // The prober: started at the first unreachable mark, stopped by `shutdown` and the destructor.
  std::optional<ProbeWaits> probe_waits_;
  std::mutex probe_mu_;
  std::condition_variable probe_wake_;
  bool probe_stop_ = false;                                 // guarded by probe_mu_
  std::vector<std::function<void()>> reachable_listeners_;  // guarded by probe_mu_
  std::thread prober_;                                      // started under probe_mu_

  mutable std::mutex answer_times_mu_;
  std::array<std::chrono::milliseconds, 8> answer_times_{};  // guarded by answer_times_mu_; a ring
  std::size_t answer_times_next_ = 0;                        // guarded by answer_times_mu_

  std::mutex signed_in_mu_;
  std::vector<std::function<void()>> signed_in_listeners_;  // guarded by signed_in_mu_
};

namespace account {

/// The gate every account request passes first (see `OfflineAccount::gate`).
std::expected<void, api::ErrorParts> request_gate(OfflineAccount& account);
void note_server_reachable(OfflineAccount& account, bool reachable);
void publish_status(OfflineAccount& account);
/// The signed-in person's sub; "not-signed-in" (not network) when nobody is. Sends nothing.
std::expected<std::string, api::ErrorParts> signed_in_person(OfflineAccount& account);

/// Starts the background download of the pictures `value` names that are not cached yet, are not being
/// fetched already and are not pausing after a failed fetch (the account's `image_ledger`); returns at once.
void prefetch_images(OfflineAccount& account, const nlohmann::json& value);
/// The same for the addresses given (sorted, each once, as `images::collect_image_urls` gives them).
void prefetch_image_urls(OfflineAccount& account, std::vector<std::string> urls);

/// A game's page: "not-found" for a slug that is not one (nothing else happens), else the cached road
/// under "game-" + slug with GET games/{slug}, the token sent when there is one. Blocks its thread.
std::expected<Cached<records::GameDetail>, api::ErrorParts> game(OfflineAccount& account,
                                                                 std::string_view slug);
/// A page of the store under "games" (first page) or "games-" + cursor (an empty cursor is a cursor),
/// GET games[?cursor=…], the token sent when there is one. Blocks its thread.
std::expected<Cached<records::Page<records::GameSummary>>, api::ErrorParts> store_games(
    OfflineAccount& account, const std::optional<std::string>& cursor);
/// A page of a game's news under `cache::news_page_key`, GET games/{slug}/news[?cursor=…].
std::expected<Cached<records::Page<records::NewsPost>>, api::ErrorParts> news_page(
    OfflineAccount& account, std::string_view slug, const std::optional<std::string>& cursor);
/// The signed-in person's library: "not-signed-in" at once when nobody is, else the cached road around
/// `api::fetch_library` under people_key(sub, "library").
/// An answer from the saved copy keeps its games' picture addresses as stored.
std::expected<Cached<records::LibraryResponse>, api::ErrorParts> library(OfflineAccount& account);
/// The library as the page shows it: `library`, and on an answer from the saved copy the cached
/// pictures of its games in `pictures`, each once however many games share it (a fresh answer has none).
std::expected<LibraryAnswer, api::ErrorParts> library_with_pictures(OfflineAccount& account);
/// `library_with_pictures` as its compact text, each game on a line of its own (the page reads a large
/// library a slice of lines at a time), written into room set aside by the saved copy's length
/// and the pictures': a library of 100,000 games is tens of megabytes, which growing would copy over and
/// over (each fresh megabyte costs its page faults too).
std::expected<std::string, api::ErrorParts> library_text(OfflineAccount& account);

/// The signed-in person's profile under people_key(sub, "me"): "not-signed-in" at once when nobody is
/// signed in, else the cached road with GET me, token required. An offline answer is never written back.
std::expected<Cached<records::Me>, api::ErrorParts> me(OfflineAccount& account);

/// The signed-in person's library from the store only, behind the gate; a good answer is kept as the
/// saved copy (pictures prefetched) as the cached road keeps it. A failure is returned, never the copy.
std::expected<Cached<records::LibraryResponse>, api::ErrorParts> fresh_library(OfflineAccount& account);

/// Rewrites the stored copy of the library after a claim through `api::fetch_library` (no prefetch);
/// every failure is dropped.
void refresh_library_after_claim(OfflineAccount& account);

}  // namespace account
}  // namespace tarvel::offline
