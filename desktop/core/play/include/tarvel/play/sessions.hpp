#pragma once
// This computer's play sessions in "sessions.json" of the play folder: the running ones (so a game that
// outlives the launcher is found again), the finished pieces and when the server accepted them, and the
// server's last playtime totals per game.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tarvel/clock/clock.hpp"
#include "tarvel/errors/command_error.hpp"
#include "tarvel/json/record.hpp"
#include "tarvel/records/library.hpp"
#include "tarvel/records/playtime.hpp"

namespace tarvel::play::sessions {

inline constexpr std::int64_t kMaxPieceMs = 86'400'000;
inline constexpr std::size_t kMaxReportedPieces = 1000;
inline constexpr std::size_t kRecentPieces = 20;

struct RunningSession {
  std::string id;
  std::string game_slug;
  std::string game_id;
  std::string device_id;
  std::uint32_t pid = 0;
  /// The process's start as the system reports it (clock ticks after boot on Linux); 0 when unknown.
  std::uint64_t process_start = 0;
  std::int64_t started_ms = 0;
  std::int64_t last_seen_ms = 0;
  bool skip_cloud_saves = false;
  /// Who was signed in when the game started (their subject): its playtime and saves go up only while
  /// they are signed in. None in sessions of earlier versions, and when nobody was.
  std::optional<std::string> account;
  /// The system's monotonic clock when the game started (`Clock::monotonic_ms`): the play's length is
  /// taken from it, so setting the computer's clock or its sleep never lengthens or shortens a play.
  /// None in sessions of earlier versions.
  std::optional<std::int64_t> started_monotonic_ms;
  /// The game's own session: the pid of its program, which leads it, and that program's start (the
  /// same clock as `process_start`). A game whose keeper (`pid`) was ended from outside is still followed
  /// by it. None in sessions of earlier versions.
  std::optional<std::uint32_t> game_session = std::nullopt;
  std::optional<std::uint64_t> game_start = std::nullopt;
  /// The computer's start that `started_monotonic_ms` counts from (`Clock::boot_id`): after another,
  /// the monotonic start says nothing. None in sessions of earlier versions and where it can't be told.
  std::optional<std::string> boot_id{};
  /// How long the game had run, the computer's sleep not counted, when it was last seen (`last_seen_ms`).
  /// None in sessions of earlier versions and where the monotonic clock can't tell.
  std::optional<std::int64_t> ran_ms{};
  /// When the player confirmed a stop of the game (wall time): a launcher closed or killed before the
  /// stop was over leaves it to the next start to carry on. None while no stop was asked for.
  std::optional<std::int64_t> stop_requested_ms{};
  bool operator==(const RunningSession&) const = default;
};
constexpr auto describe(json::Tag<RunningSession>) {
  using json::field;
  using R = RunningSession;
  return json::record<R>(
      "RunningSession", field<&R::id>("id"), field<&R::game_slug>("gameSlug"), field<&R::game_id>("gameId"),
      field<&R::device_id>("deviceId"), field<&R::pid>("pid"), field<&R::process_start>("processStart"),
      field<&R::started_ms>("startedMs"), field<&R::last_seen_ms>("lastSeenMs"),
      field<&R::skip_cloud_saves>("skipCloudSaves", json::kDefaulted | json::kMayBeLeftOff),
      field<&R::account>("account", json::kMayBeLeftOff | json::kOmitWhenNone),
      field<&R::started_monotonic_ms>("startedMonotonicMs", json::kMayBeLeftOff | json::kOmitWhenNone),
      field<&R::game_session>("gameSession", json::kMayBeLeftOff | json::kOmitWhenNone),
      field<&R::game_start>("gameStart", json::kMayBeLeftOff | json::kOmitWhenNone),

      field<&R::boot_id>("bootId", json::kMayBeLeftOff | json::kOmitWhenNone),
      field<&R::ran_ms>("ranMs", json::kMayBeLeftOff | json::kOmitWhenNone),
      field<&R::stop_requested_ms>("stopRequestedMs", json::kMayBeLeftOff | json::kOmitWhenNone));
}

/// Whether the session was recorded under another start of the computer than the one `clock` runs in:
/// its boot id differs, or, for an earlier version's session that names none, it started before this
/// start of the computer. Nothing it names (a pid, a start time, a session number) is then the game.
bool from_another_boot(const RunningSession& session, const clock::Clock& clock);

/// How long the session's game has run by now on the monotonic clock (the computer's sleep is no play).
/// None when that clock can't tell: a session of an earlier version, one started under another start of
/// the computer, or one whose monotonic start lies ahead (started again, a version without the boot id).
std::optional<std::int64_t> awake_ms(const RunningSession& session, const clock::Clock& clock);

/// A moment of a play as it is recorded: the wall time then (a stamp shown to people and sent to the
/// store as the play's end) and how long the game had run awake by then, when known.
struct PlayMoment {
  std::int64_t at_ms = 0;
  std::optional<std::int64_t> ran_ms{};
  /// The boot clock then (`Clock::since_boot_ms`) and the computer's start it counts from; none where
  /// they can't be told.
  std::optional<std::int64_t> since_boot_ms{};
  std::string boot_id{};
};
/// Now, for a session whose game the caller has just seen alive or ended.
PlayMoment play_moment_now(const RunningSession& session, const clock::Clock& clock);
/// When the session's game was last seen alive: its end when it ended while no launcher watched.
PlayMoment play_moment_last_seen(const RunningSession& session);

/// One finished piece of a session, at most a day long.
struct LocalSession {
  std::string id;
  std::string game_slug;
  std::string game_id;
  std::string device_id;
  std::int64_t started_ms = 0;
  std::int64_t ended_ms = 0;
  std::optional<std::int64_t> synced_ms;
  /// The running session's `account`.
  std::optional<std::string> account;
  /// Where it stands in the order pieces were recorded (the store's sequence); none in stores of earlier
  /// versions, whose pieces all came before the numbered ones.
  std::optional<std::uint64_t> seq{};
  /// The store's sequence when the server accepted it: totals fetched after that hold it.
  std::optional<std::uint64_t> reported_seq{};
  /// The computer's start it ended in and the boot clock then: how long ago it ended, whatever the wall
  /// clock did since. None where that can't be told.
  std::optional<std::string> boot_id{};
  std::optional<std::int64_t> ended_boot_ms{};
  bool operator==(const LocalSession&) const = default;
};
constexpr auto describe(json::Tag<LocalSession>) {
  using json::field;
  using R = LocalSession;
  return json::record<R>("LocalSession", field<&R::id>("id"), field<&R::game_slug>("gameSlug"),
                         field<&R::game_id>("gameId"), field<&R::device_id>("deviceId"),
                         field<&R::started_ms>("startedMs"), field<&R::ended_ms>("endedMs"),
                         field<&R::synced_ms>("syncedMs"),
                         field<&R::account>("account", json::kMayBeLeftOff | json::kOmitWhenNone),
                         field<&R::seq>("seq", json::kMayBeLeftOff | json::kOmitWhenNone),
                         field<&R::reported_seq>("reportedSeq", json::kMayBeLeftOff | json::kOmitWhenNone),
                         field<&R::boot_id>("bootId", json::kMayBeLeftOff | json::kOmitWhenNone),
                         field<&R::ended_boot_ms>("endedBootMs", json::kMayBeLeftOff | json::kOmitWhenNone));
}

struct ServerTotal {
  std::uint64_t total_seconds = 0;
  std::optional<std::string> last_played_at;
  std::int64_t fetched_ms = 0;
  /// Whose library the figures came with; none in stores of earlier versions (anyone's then).
  std::optional<std::string> account;
  /// The store's sequence when the fetch was sent: every piece reported at or before it is in the total.
  /// None for figures an earlier version fetched.
  std::optional<std::uint64_t> covers_seq{};
  bool operator==(const ServerTotal&) const = default;
};
constexpr auto describe(json::Tag<ServerTotal>) {
  using json::field;
  using R = ServerTotal;
  return json::record<R>("ServerTotal", field<&R::total_seconds>("totalSeconds"),
                         field<&R::last_played_at>("lastPlayedAt"), field<&R::fetched_ms>("fetchedMs"),
                         field<&R::account>("account", json::kMayBeLeftOff | json::kOmitWhenNone),
                         field<&R::covers_seq>("coversSeq", json::kMayBeLeftOff | json::kOmitWhenNone));
}

/// A play whose saves are still to be sent: noted in the same change that ends its session, and gone
/// once the after-exit sync has run, so a launcher that stops in between leaves the send to the next start.
struct SavesDue {
  std::string session_id;
  std::string game_slug;
  /// The session's `account`: the save goes up, or waits, for them.
  std::optional<std::string> account;
  bool operator==(const SavesDue&) const = default;
};
constexpr auto describe(json::Tag<SavesDue>) {
  using json::field;
  using R = SavesDue;
  return json::record<R>("SavesDue", field<&R::session_id>("sessionId"), field<&R::game_slug>("gameSlug"),
                         field<&R::account>("account", json::kMayBeLeftOff | json::kOmitWhenNone));
}

/// The whole of "sessions.json".
struct StoreFile {
  std::vector<RunningSession> running;
  std::vector<LocalSession> sessions;
  std::map<std::string, ServerTotal> server;
  /// The last number given out in the order of what happened here (a piece recorded, a report accepted);
  /// the wall clock, which may be set any way, orders nothing. None in stores of earlier versions.
  std::optional<std::uint64_t> seq{};
  /// Written only while there are some.
  std::optional<std::vector<SavesDue>> saves_due = std::nullopt;
  bool operator==(const StoreFile&) const = default;
};
constexpr auto describe(json::Tag<StoreFile>) {
  using json::field;
  constexpr unsigned kOpt = json::kDefaulted | json::kMayBeLeftOff;
  return json::record<StoreFile>(
      "StoreFile", field<&StoreFile::running>("running", kOpt), field<&StoreFile::sessions>("sessions", kOpt),
      field<&StoreFile::server>("server", kOpt),
      field<&StoreFile::seq>("seq", json::kMayBeLeftOff | json::kOmitWhenNone),
      field<&StoreFile::saves_due>("savesDue", json::kMayBeLeftOff | json::kOmitWhenNone));
}

/// A game's playtime as the page shows it.
struct PlaytimeView {
  std::uint64_t total_seconds = 0;
  std::optional<std::string> last_played_at;
  std::uint64_t unsynced_seconds = 0;
  std::uint64_t unsynced_sessions = 0;
  std::optional<std::string> running_since;
  std::vector<records::ReportedSession> recent;
  bool operator==(const PlaytimeView&) const = default;
};
constexpr auto describe(json::Tag<PlaytimeView>) {
  using json::field;
  using R = PlaytimeView;
  return json::record<R>(
      "PlaytimeView", field<&R::total_seconds>("totalSeconds"), field<&R::last_played_at>("lastPlayedAt"),
      field<&R::unsynced_seconds>("unsyncedSeconds"), field<&R::unsynced_sessions>("unsyncedSessions"),
      field<&R::running_since>("runningSince"), field<&R::recent>("recent"));
}

/// Why "sessions.json" gave no store: it could not be read, or its bytes are not a store.
struct LoadError {
  std::error_code io;  ///< set when reading failed
  std::string text;    ///< what is wrong, for the user
};

/// A failure to change the store as the page sees it: "io", "sessions file: <system text>".
errors::CommandError store_failure(const std::error_code& error);

/// The indented text of the file, keys in record order, "server" by slug, no final line break.
std::string store_text(const StoreFile& file);

/// The exclusive lock on "sessions.json.lock" while it lives; empty where the file system has no locks.
class StoreLock {
 public:
  StoreLock() = default;
  explicit StoreLock(int fd) : fd_(fd) {}
  StoreLock(StoreLock&& other) noexcept;
  StoreLock& operator=(StoreLock&&) = delete;
  ~StoreLock();

 private:
  int fd_ = -1;
};

/// One store per play service. Every operation reads the file afresh; changes hold the process lock and
/// an exclusive lock on "sessions.json.lock" (shared with other launcher processes) from reading to
/// writing. Any thread; the calls block.
class SessionStore {
 public:
  /// Over `play_folder`; touches no file. `clock` names a damaged file set aside ("sessions.json.bad-<ms>").
  SessionStore(std::filesystem::path play_folder, std::shared_ptr<const clock::Clock> clock);

  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& lock_path() const { return lock_path_; }

  /// A missing file is an empty store; a file that cannot be read or does not parse is an error.
  /// Creates the folder, opens the lock file (close-on-exec, so a game started meanwhile doesn't keep it)
  /// and waits for the exclusive lock. Changes take it after the process lock.
  std::expected<StoreLock, std::error_code> lock_store() const;
  std::expected<StoreFile, LoadError> load_store() const;
  std::expected<void, std::error_code> save_store(const StoreFile& file) const;

  /// Replaces any running entry with the same id and appends `session`.
  std::expected<void, std::error_code> start_session(const RunningSession& session);
  /// Records a look at the session's running game. A moment that knows how long the game had run sets
  /// lastSeenMs and ranMs unless an earlier-made look was recorded (a look by less time run); one that
  /// doesn't moves lastSeenMs forward only.
  std::expected<void, std::error_code> heartbeat(std::string_view id, PlayMoment seen);
  std::expected<void, std::error_code> heartbeat(std::string_view id, std::int64_t now_ms) {
    return heartbeat(id, PlayMoment{now_ms, std::nullopt});
  }
  /// Takes the session out of "running" and appends its pieces (at most a day each), ending at the
  /// moment's time; the pieces made, none for an id that is not running. With `saves_due`, the same change
  /// notes that the play's saves are still to be sent (`SavesDue`), for a running session only.
  std::expected<std::vector<LocalSession>, std::error_code> end_session(std::string_view id, PlayMoment end,
                                                                        bool saves_due = false);
  std::expected<std::vector<LocalSession>, std::error_code> end_session(std::string_view id,
                                                                        std::int64_t end_ms) {
    return end_session(id, PlayMoment{end_ms, std::nullopt});
  }
  /// Ends the note that the saves of session `id`'s play are still to be sent: its after-exit sync ran.
  std::expected<void, std::error_code> saves_sent(std::string_view id);
  /// Notes that the player confirmed a stop of the session's game at `at_ms` (the first such note stands).
  std::expected<void, std::error_code> request_stop(std::string_view id, std::int64_t at_ms);
  /// Takes the session out of "running" without making a piece: its game never ran.
  std::expected<void, std::error_code> forget_session(std::string_view id);
  /// Sets syncedMs of the named pieces, then keeps at most 1000 reported pieces (earliest start dropped).
  std::expected<void, std::error_code> mark_reported(const std::vector<std::string>& ids,
                                                     std::int64_t now_ms);
  /// Stores each entry's playtime as the server's total for its game, fetched at `now_ms` from the library
  /// of `account` (empty: unknown) by a request sent at the store's sequence `covers_seq` (`sequence`).
  std::expected<void, std::error_code> record_server_totals(const std::vector<records::LibraryEntry>& entries,
                                                            std::int64_t now_ms,
                                                            std::string_view account = {},
                                                            std::optional<std::uint64_t> covers_seq = {});
  /// The store's sequence now: totals fetched by a request sent after this hold every piece reported so far.
  std::expected<std::uint64_t, errors::CommandError> sequence() const;

  /// "<play folder>/.launch-<id>": kept from before a launch stores its session until the game is let
  /// run, so a later start knows a session whose game never ran.
  std::filesystem::path launch_marker(std::string_view id) const;
  /// Whether the marker of session `id` stands: its game was never let run, or its program could not
  /// be started (the waiting child puts the marker back when its exec fails).
  bool never_ran(std::string_view id) const;
  /// At start-up: deletes what no running launch needs any more, the temporary files of writers that
  /// have ended and the launch markers of sessions that are not running. Failures are ignored.
  void remove_leftovers() const;

  std::expected<std::vector<RunningSession>, errors::CommandError> running_sessions() const;
  /// The plays whose saves are still to be sent, oldest first.
  std::expected<std::vector<SavesDue>, errors::CommandError> saves_due() const;
  /// The pieces not yet reported; given an account, only those it may send: its own and those that name
  /// nobody.
  std::expected<std::vector<LocalSession>, errors::CommandError> unsynced_sessions(
      std::optional<std::string_view> account = std::nullopt) const;
  /// The game's playtime as `account` sees it (empty: nobody signed in, every play counts).
  std::expected<PlaytimeView, errors::CommandError> playtime_view(std::string_view slug, std::int64_t now_ms,
                                                                  std::string_view account = {}) const;

 private:
  template <class Change>
  std::expected<void, std::error_code> change(Change&& apply);
  std::expected<StoreFile, errors::CommandError> read() const;

  std::filesystem::path path_;
  std::filesystem::path lock_path_;
  std::shared_ptr<const clock::Clock> clock_;
  mutable std::mutex process_lock_;
};

/// Whether "sessions.json" in `play_folder` lists a running session; false when it can't be read. No lock.
bool any_running(const std::filesystem::path& play_folder);
/// Whether it lists a running session or a play whose saves are still to be sent. No lock.
bool play_to_finish(const std::filesystem::path& play_folder);

/// The piece as the server and the page receive it.
records::ReportedSession session_record(const LocalSession& piece);

/// The pieces of a session ending at `end.at_ms`: when it knows how long the game ran awake, they span
/// that long back from the end (a sleep during the play moves its recorded start, never its end), else
/// they run from `started_ms` to the later of the end and the start. The first keeps `running.id`, the
/// others get fresh ids.
std::vector<LocalSession> cut_pieces(const RunningSession& running, PlayMoment end);
inline std::vector<LocalSession> cut_pieces(const RunningSession& running, std::int64_t end_ms) {
  return cut_pieces(running, PlayMoment{end_ms, std::nullopt});
}

/// The boot clock as a view is computed, with the computer's start it counts from.
struct BootReading {
  std::string boot_id;
  std::int64_t since_boot_ms = 0;
};

/// The view of `slug` computed on a loaded store. Given an account, another account's play, running game
/// and server figures are left out; what names nobody (older stores, play while nobody was signed in)
/// counts for everyone. `running_ran_ms` is how long the game running now has run awake, when the
/// caller's clock can tell; else its running time is taken from its start to `now_ms`. What the server's
/// totals hold is told by the store's sequence, never by wall times (but for figures and reports of earlier
/// versions); pieces are placed in time by `boot`, when given, and ordered by the sequence.
PlaytimeView compute_playtime_view(const StoreFile& file, std::string_view slug, std::int64_t now_ms,
                                   std::string_view account = {},
                                   std::optional<std::int64_t> running_ran_ms = std::nullopt,
                                   const std::optional<BootReading>& boot = std::nullopt);

/// The first running session of `slug` that counts for `account` (empty: anyone's); null when none.
const RunningSession* running_for(const StoreFile& file, std::string_view slug, std::string_view account);

}  // namespace tarvel::play::sessions
