#pragma once
// The play service: the one object through which games are launched and watched, sessions kept and
// playtime reported. Built once per process and shared by every play command and task.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarvel/clock/clock.hpp"
#include "tarvel/errors/command_error.hpp"
#include "tarvel/frontend/activity.hpp"
#include "tarvel/frontend/play_event.hpp"
#include "tarvel/frontend/running_game.hpp"
#include "tarvel/news/news_store.hpp"
#include "tarvel/play/play_backend.hpp"
#include "tarvel/play/process.hpp"
#include "tarvel/play/sessions.hpp"
#include "tarvel/saves/roots.hpp"
#include "tarvel/saves/sync.hpp"
#include "tarvel/saves/sync_run.hpp"

namespace tarvel::play {

struct PlayConfig {
  std::string device_name;
  /// Where save locations' "{home}" and "{documents}" point; none when there is no home.
  std::optional<saves::SaveRootFolders> root_folders;
  /// How often a watcher looks at its game's process.
  std::chrono::milliseconds poll_interval{1000};
  /// How often a watcher records that its game still runs.
  std::chrono::milliseconds heartbeat_interval{30'000};
  bool allow_http_loopback = false;
  /// The pause of the background task after each pass.
  std::chrono::milliseconds background_pause{300'000};
  /// The first pause before the background task tries again a save or a playtime report that could not
  /// go up although the store was there and someone signed in; it doubles with every pass that still
  /// fails, up to `background_pause`.
  std::chrono::milliseconds retry_pause{5'000};
  /// How long a game page's playtime waits for fresh totals before it takes the stored ones; the lookup
  /// started still finishes in the background and refreshes those. (A launch waits for the store however
  /// slow, until the player goes on without it.)
  std::chrono::milliseconds fresh_wait{1000};
  /// How long the server's playtime totals taken from a fresh library answer stand: a game page asking
  /// for its playtime meanwhile is answered from them, without fetching the whole library again.
  std::chrono::milliseconds totals_life{300'000};
  /// How long a save folder must have been left alone before its saves are read to be sent, and how long
  /// it is waited for at most.
  saves::QuietRule saves_quiet{};
  /// The clocks and pauses of those waits; the system's when null.
  std::shared_ptr<const saves::QuietClock> saves_quiet_clock;
};

/// What a launch under way waits on: its lookups landing, or the player's choice to go on without the
/// store, which also ends the launch's own requests still out. Any thread.
class LaunchWait {
 public:
  /// A lookup landed: the launch looks again.
  void changed();
  /// The player goes on without the store's answers.
  void play_now();
  [[nodiscard]] bool hurried() const;
  /// Requested by `play_now`.
  [[nodiscard]] std::stop_token stop() const { return stop_.get_token(); }
  /// Blocks until `ready` holds (checked again at each `changed`) or the player goes on without it;
  /// true when the launch goes on with the answers.
  bool wait_for(const std::function<bool()>& ready);
  /// Marks the launch as to end without its game (its player signed out): `ended` answers `why` from
  /// then on (the first reason stands); `wake` then ends the wait and the launch's own requests.
  void end(errors::CommandError why);
  void wake();
  [[nodiscard]] std::optional<errors::CommandError> ended() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool now_ = false;                           // guarded by mu_
  std::optional<errors::CommandError> ended_;  // guarded by mu_
  std::stop_source stop_;
};

/// A launch under way: the slug is taken, nothing is listed yet.
struct Reservation {
  std::shared_ptr<LaunchWait> wait = std::make_shared<LaunchWait>();
  /// The launch has begun to start its game: ending launches leaves it to run.
  bool starting = false;
};
/// A running game; `process_start` and `ids` stay in memory.
struct RunningEntry {
  frontend::RunningGame game;
  std::uint64_t process_start = 0;
  GameIds ids{};
};
using RunningSlot = std::variant<Reservation, RunningEntry>;

class Watcher;

/// Any thread. `running` and `watchers` each have their own lock, never held together nor across a wait.
/// The report lock spans one playtime report, its requests included, and is taken before the sessions
/// store's own locks.
class PlayService : public std::enable_shared_from_this<PlayService> {
 public:
  struct Parts {
    std::filesystem::path data_dir;
    std::shared_ptr<PlayBackend> backend;
    std::shared_ptr<frontend::PlayEventSink> events;
    std::shared_ptr<const clock::Clock> clock;
    PlayConfig config;
    std::shared_ptr<frontend::Activity> activity;  ///< may be null
  };
  /// Creates nothing on disk: the stores make their folders when they first write.
  static std::shared_ptr<PlayService> create(Parts parts);

  const PlayConfig& config() const { return config_; }
  sessions::SessionStore& sessions() { return sessions_; }
  /// The cloud-save service over the same play folder, built on first use (it brings up its storage client).
  const std::shared_ptr<saves::SaveSync>& saves();
  const std::shared_ptr<PlayBackend>& backend() const { return backend_; }
  const std::shared_ptr<const clock::Clock>& clock() const { return clock_; }
  const std::filesystem::path& play_folder() const { return play_folder_; }
  /// The news store: the data folder's "news" folder and the lock guarding its files.
  const news::NewsStore& news() const { return news_; }
  frontend::Activity* activity() const { return activity_.get(); }
  /// Held by a playtime report from reading the unsent sessions to marking them sent, so reports that
  /// overlap (after play, the background pass, the page asking) never send a session twice.
  std::mutex& report_lock() { return report_mu_; }
  /// Hands `event` to the page; never fails.
  void emit(frontend::PlayEvent event) const;
  void emit_state(std::string_view slug, frontend::PlayState state, std::optional<std::string> error) const;
  /// Announces a sync's result (save-conflict first for a conflict, then saves); call it after the run
  /// let go of the sync lock.
  void emit_saves(std::string_view slug, frontend::SyncPhase phase, const saves::SyncResult& result) const;

  /// Asks the background task for a pass after its retry pause: something could not go up although the
  /// store was there. Nothing while nobody is signed in (their sign-in brings the pass) or before the
  /// task started.
  void retry_soon();
  /// Set once by the background task: how it is asked.
  void on_retry_soon(std::function<void()> ask);

  /// The library lookup under way, started on the lookups' pool when none is: launches pressed while the
  /// store is slow share one request instead of each holding a pool thread. `landed` runs once its answer
  /// is in (on the pool thread).
  std::shared_future<BackendAnswer<records::LibraryResponse>> library_lookup(std::function<void()> landed);

  /// What a fetch of the server's totals about to be sent will hold of this computer's play: the sessions
  /// store's sequence now. None while a playtime report is out, as its pieces may come in the answer or not.
  struct TotalsBasis {
    std::uint64_t seq = 0;
    std::uint64_t reports = 0;  // `report_moves_` then
  };
  std::optional<TotalsBasis> totals_basis();
  /// Stores the totals of `entries` as `subject`'s, fetched on `basis` (taken just before the fetch was
  /// sent): not when a report went out meanwhile, so what they hold is known, nor when another person
  /// signed in since. Whether they were stored.
  bool keep_totals(const std::vector<records::LibraryEntry>& entries, std::string_view subject,
                   const std::optional<TotalsBasis>& basis);
  /// Held by a playtime report while its requests are out (`keep_totals` tells them by it).
  class ReportOut {
   public:
    explicit ReportOut(PlayService& service) : moves_(service.report_moves_) { ++moves_; }
    ReportOut(const ReportOut&) = delete;
    ReportOut& operator=(const ReportOut&) = delete;
    ~ReportOut() { ++moves_; }

   private:
    std::atomic<std::uint64_t>& moves_;
  };

  /// Whether the stored server totals are older than `totals_life` at `now_ms`, or were never fetched
  /// by this service, or the clock went back past their time, or they were another person's.
  bool totals_due(std::int64_t now_ms, std::string_view subject) const;
  /// The refresh of the stored server totals under way, started on the lookups' pool when none is: it asks
  /// the backend for the fresh library and, when it gets it, stores its totals for `subject`. Pages
  /// asking meanwhile share it.
  std::shared_future<void> refresh_totals(std::string subject);

  /// Takes the slug for a launch when nothing holds it; false when a launch or a game holds it.
  bool try_reserve(std::string_view slug);
  /// Frees a reservation (a failed launch); a running entry stays.
  void release_reservation(std::string_view slug);
  /// The wait of the launch under way for `slug`; null when none is.
  std::shared_ptr<LaunchWait> launch_wait(std::string_view slug) const;
  /// Tells the launch under way for `slug` to go on without the store's answers, as an offline launch;
  /// false when no launch of it is under way.
  bool play_now(std::string_view slug);
  /// Ends every launch that has not begun to start its game (the player signed out): each fails with
  /// "signed-out", its game never started. A game being started goes on and is listed as it runs.
  void end_launches();
  /// The launcher closes: as `end_launches`, with "closing", and every launch reserved from now on ends
  /// the same way before it asks anything. Call it before the store's requests are cut, which a launch
  /// would otherwise take for a lost connection and go on offline. `shutdown` begins with it.
  void close_launches();
  /// The launch of `slug` starts its game now, unless it was ended: then its refusal. `end_launches`
  /// leaves it alone from here on, so a sign-out either ends it before this or finds its game running.
  std::expected<void, errors::CommandError> begin_start(std::string_view slug);
  /// Takes the slug out of the map; true when a running entry left it.
  bool remove_entry(std::string_view slug);
  bool is_running(std::string_view slug) const;
  /// Whether a process of the game runs or is being started now (a launch still on its way to the start
  /// is not): its saves may be written at any moment. The save sync asks it before it reads them.
  bool game_process_running(std::string_view slug) const;
  std::vector<frontend::RunningGame> running_games() const;
  std::optional<RunningEntry> running_entry(std::string_view slug) const;

  /// Registers a started (with its process) or re-attached game and starts its watcher.
  void track_running_game(const sessions::RunningSession& session, std::optional<OwnedProcess> process);
  /// Stops every process of the game after confirmation: asked to end at once, killed after `kStopWait`,
  /// given up `kForcefulWait` later (named in the "exited" message) when the system refuses. Never waits;
  /// the watcher sees the end. "stop-failed" when the game refused the first signal whole.
  std::expected<void, errors::CommandError> stop_game(std::string_view slug, bool confirmed);
  /// Sets the running game's stop and background marks (its session's entry only) and tells the page
  /// with a "running" state.
  void update_running(std::string_view slug, std::string_view session_id, bool stopping, bool background);
  /// Closes the launches (`close_launches`), then aborts every watcher before it returns; games keep running
  /// and their sessions stay open, each recorded as seen alive now. A stop the player confirmed is carried
  /// out first, its forceful end included (bounded by the stop's own waits).
  void shutdown();
  /// Watchers not yet finished (tests).
  std::size_t live_watchers();
  /// Requested by `close_launches`: a wait for a save folder's rest after play ends there.
  [[nodiscard]] std::stop_token closing() const { return closing_.get_token(); }

  explicit PlayService(Parts parts);

 private:
  PlayConfig config_;
  std::filesystem::path play_folder_;
  std::shared_ptr<PlayBackend> backend_;
  std::shared_ptr<frontend::PlayEventSink> events_;
  std::shared_ptr<const clock::Clock> clock_;
  std::shared_ptr<frontend::Activity> activity_;
  sessions::SessionStore sessions_;
  std::once_flag saves_once_;
  std::shared_ptr<saves::SaveSync> saves_;
  news::NewsStore news_;

  void end_reserved(const errors::CommandError& why, bool from_now_on);

  mutable std::mutex running_mu_;
  std::map<std::string, RunningSlot, std::less<>> running_;
  std::optional<errors::CommandError> closed_;  // guarded by running_mu_: why new launches end

  std::mutex report_mu_;
  // Counts each playtime report's start and its end: odd while one is out.
  std::atomic<std::uint64_t> report_moves_{0};

  struct LibraryLookup {
    std::shared_future<BackendAnswer<records::LibraryResponse>> answer;
    std::vector<std::function<void()>> landed;  // guarded by lookup_mu_
    bool done = false;                          // guarded by lookup_mu_
  };

  std::mutex retry_mu_;
  std::function<void()> retry_soon_;  // guarded by retry_mu_

  std::mutex lookup_mu_;
  std::shared_ptr<LibraryLookup> library_lookup_;  // guarded by lookup_mu_

  mutable std::mutex totals_mu_;
  std::optional<std::int64_t> totals_at_ms_;  // guarded by totals_mu_
  std::string totals_subject_;                // guarded by totals_mu_
  std::shared_future<void> totals_refresh_;   // guarded by totals_mu_

  std::mutex watchers_mu_;
  std::vector<std::shared_ptr<Watcher>> watchers_;
  std::stop_source closing_;
};

/// Closes a play once its game ended: the session ended, the entry removed, "exited", one "session" event
/// per recorded piece, the after-exit sync with its events (unless the session skipped cloud saves), then
/// the playtime report. No step's failure stops the next; nothing is returned. The sync and the report wait
/// on the store: they run on a pool of their own, never on the caller's thread, so a held store never
/// delays the watch of a game. `ended` is when the game ended and how long it had run awake then.
void after_play(PlayService& service, const sessions::RunningSession& session,
                std::optional<std::string> exit_message, sessions::PlayMoment ended);

/// The after-exit sync of a play's saves, with its events and the playtime report after it, on a pool of
/// its own; the note that they are still to be sent (`due`) ends once the sync has run.
void send_play_saves(PlayService& service, sessions::SavesDue due);

/// What stands for the session's game: its keeper and the game's own session, and whether they were
/// recorded under another start of the computer than `clock`'s (then nothing here is the game). The one
/// place a session's game is named: the running check, the take-over, Stop and the play's end all ask it.
GameIds game_ids(const sessions::RunningSession& session, const clock::Clock& clock);

/// Whether the sessions store in the data folder's "play" folder lists a running session.
bool any_game_running(const std::filesystem::path& data_dir);
/// Whether it lists a running session or a play whose saves are still to be sent: the start carries
/// either on.
bool any_play_to_finish(const std::filesystem::path& data_dir);

/// Runs `fn` on the play tasks' shared pool of local work (timers and steps on local files), which never
/// runs a request; the pool lives until exit.
void spawn_task(std::function<void()> fn);

}  // namespace tarvel::play
