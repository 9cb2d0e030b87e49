/*
 * Keeps a play folder's game sessions in one JSON file, with the server totals and save duties
 * that go with them. A play begins as a running record, is refreshed by heartbeats, and at its end
 * is cut into pieces that wait to be reported. Mutating methods go through change(), which locks,
 * loads, applies an edit and writes the whole file back; readers work on a loaded snapshot. One
 * sequence counter stored in the file numbers both pieces and reports, so their order doesn't hang
 * on the wall clock. The playtime view adds to the server's total what that total doesn't yet
 * hold.
 */
#include "tarvel/play/sessions.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "tarvel/clock/time_text.hpp"
#include "tarvel/device/device_identity.hpp"
#include "tarvel/folders/atomic_file.hpp"
#include "tarvel/folders/locks.hpp"
#include "tarvel/folders/read_file.hpp"
#include "tarvel/folders/write_all.hpp"
#include "tarvel/json/codec.hpp"

namespace tarvel::play::sessions {
namespace {

namespace fs = std::filesystem;

using folders::last_error;

// launch_marker() builds names from this and remove_leftovers() recognises them by it, so the two
// must agree.
constexpr std::string_view kLaunchMarkerPrefix = ".launch-";

}  // namespace

// The moved-from lock is left at -1, so one object alone closes the descriptor and the lock isn't
// dropped early.
StoreLock::StoreLock(StoreLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

// Closing the descriptor is what releases the flock; there is no separate unlock.
StoreLock::~StoreLock() {
  if (fd_ >= 0) ::close(fd_);
}

// Waits until no other holder is left. The lock is on a file of its own, so it doesn't depend on
// what save_store() does to sessions.json.
std::expected<StoreLock, std::error_code> SessionStore::lock_store() const {
  const auto& lock_path = lock_path_;
  if (auto made = folders::create_private_folders(lock_path.parent_path()); !made) {
    return std::unexpected(made.error());
  }
  // Never through a link: one planted at the lock's name is removed and a lock made in its place. Not
  // blocking, so a pipe planted there fails the open instead of hanging it.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = ::open(lock_path.c_str(), kFlags, 0600);
  // With O_NOFOLLOW a link at the last name fails with ELOOP. The unlink removes the link, not its
  // target, and the open is tried once more; a second failure is returned.
  if (fd < 0 && errno == ELOOP && ::unlink(lock_path.c_str()) == 0)
    fd = ::open(lock_path.c_str(), kFlags, 0600);
  if (fd < 0) return std::unexpected(last_error());
  // Owns the descriptor from here on, so the error returns below close it.
  StoreLock lock(fd);
  for (;;) {
    if (::flock(fd, LOCK_EX) == 0) return lock;
    // A signal cut the wait short; the lock isn't held yet, so ask again.
    if (errno == EINTR) continue;
    // Where the file system has no locks the change still goes ahead, with an empty lock;
    // process_lock_ then keeps apart only the users of this store object.
    if (folders::locks_unsupported(errno)) return StoreLock{};
    return std::unexpected(last_error());
  }
}

namespace {

// A LoadError with an I/O code came from reading the file; one without it carries the text of a
// parse failure.
errors::CommandError read_failure(const LoadError& error) {
  return error.io ? store_failure(error.io) : errors::CommandError::make("io", error.text);
}

// Rounds down, and gives 0 when the clock was set back between the two: 1000 to 3999 is 2 seconds,
// 3999 to 1000 is 0.
std::uint64_t whole_seconds(std::int64_t from_ms, std::int64_t to_ms) {
  const std::int64_t span = to_ms - from_ms;
  return span > 0 ? static_cast<std::uint64_t>(span / 1000) : 0;
}

// The first number handed out is 1, which leaves 0 to mean that nothing was numbered yet. Call it
// inside change(), so the raised counter is saved together with what it numbers.
std::uint64_t next_seq(StoreFile& file) {
  file.seq = file.seq.value_or(0) + 1;
  return *file.seq;
}

// The order pieces were recorded in: those of earlier versions, unnumbered, came first, by their start.
bool recorded_before(const LocalSession& a, const LocalSession& b) {
  if (a.seq.has_value() != b.seq.has_value()) return !a.seq;
  if (a.seq) return *a.seq < *b.seq;
  return a.started_ms < b.started_ms;
}

}  // namespace

errors::CommandError store_failure(const std::error_code& error) {
  return errors::CommandError::make("io", "sessions file: " + error.message());
}

std::string store_text(const StoreFile& file) {
  return json::to_indented_text(file);
}

SessionStore::SessionStore(fs::path play_folder, std::shared_ptr<const clock::Clock> clock)
    : path_(play_folder / "sessions.json"),
      lock_path_(play_folder / "sessions.json.lock"),
      clock_(std::move(clock)) {}

// Takes no lock. A file that doesn't exist is an empty store, not an error. Damage is told from a
// failed read by leaving the I/O code unset, which change() relies on.
std::expected<StoreFile, LoadError> SessionStore::load_store() const {
  auto bytes = folders::read_file(path_);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return StoreFile{};
    return std::unexpected(LoadError{bytes.error(), {}});
  }
  auto file = json::from_json_text<StoreFile>(*bytes);
  if (!file) return std::unexpected(LoadError{{}, "The sessions file is damaged: " + file.error().text()});
  return std::move(*file);
}

// Takes no lock either: the locks must be held from the load to this write, or a change made in
// between is overwritten.
std::expected<void, std::error_code> SessionStore::save_store(const StoreFile& file) const {
  return folders::write_file_atomic(path_, store_text(file));
}

// Runs `apply` once on the loaded store, and not at all when locking or loading fails. `apply`
// must not call another changing method: its own open of the lock file would wait for the flock
// held here.
template <class Change>
std::expected<void, std::error_code> SessionStore::change(Change&& apply) {
  const std::lock_guard hold(process_lock_);
  auto file_lock = lock_store();
  if (!file_lock) return std::unexpected(file_lock.error());
  StoreFile file;
  if (auto loaded = load_store()) {
    file = std::move(*loaded);
  } else if (loaded.error().io) {
    // A file that couldn't be read may still be whole, so nothing is written over it.
    return std::unexpected(loaded.error().io);
  } else if (auto kept = folders::set_aside(path_, clock_->now_ms()); !kept) {
    // A damaged file is moved out of the way and the change starts from an empty store. If it
    // can't be moved, the change fails and leaves it there.
    return std::unexpected(kept.error());
  }
  // The file is written even when `apply` returns early and changed nothing.
  apply(file);
  return save_store(file);
}

// Holds only the process lock, not the file lock, so it depends on save_store() replacing the file
// atomically. Unlike change(), it reports a damaged file and leaves it in place.
std::expected<StoreFile, errors::CommandError> SessionStore::read() const {
  std::unique_lock hold(process_lock_);
  auto loaded = load_store();
  hold.unlock();
  if (!loaded) return std::unexpected(read_failure(loaded.error()));
  return std::move(*loaded);
}

// A record with the same id is replaced, so starting a session twice leaves one.
std::expected<void, std::error_code> SessionStore::start_session(const RunningSession& session) {
  return change([&](StoreFile& file) {
    std::erase_if(file.running, [&](const RunningSession& r) { return r.id == session.id; });
    file.running.push_back(session);
  });
}

// An unknown id changes nothing. Looks may arrive out of order: with 60000 ms run on record, one
// of 50000 is ignored and one of 70000 replaces both times.
std::expected<void, std::error_code> SessionStore::heartbeat(std::string_view id, PlayMoment seen) {
  return change([&](StoreFile& file) {
    for (auto& r : file.running) {
      if (r.id != id) continue;
      if (!seen.ran_ms) {
        // With no run time to order the looks by, the wall time may only move forward.
        r.last_seen_ms = std::max(r.last_seen_ms, seen.at_ms);
      } else if (!r.ran_ms || *seen.ran_ms >= *r.ran_ms) {
        // The later look by the time the game ran, at the wall time it came at, set back or not.
        r.last_seen_ms = seen.at_ms;
        r.ran_ms = seen.ran_ms;
      }
    }
  });
}

// Gives nothing when the run time can't be known, and callers then fall back to wall times.
std::optional<std::int64_t> awake_ms(const RunningSession& session, const clock::Clock& clock) {
  if (!session.started_monotonic_ms) return std::nullopt;
  // Another start of the computer counts its monotonic clock from zero again.
  if (session.boot_id && *session.boot_id != clock.boot_id()) return std::nullopt;
  std::int64_t ran = 0;
  // A clock reading below the start means the count began again since: started at 500000, now
  // 2000, gives nothing. This also catches a restart when the session has no boot id.
  if (__builtin_sub_overflow(clock.monotonic_ms(), *session.started_monotonic_ms, &ran) || ran < 0)
    return std::nullopt;
  return ran;
}

// Boot ids decide when both are known. Otherwise now less the uptime is when this start began: at
// 1000000 with 200000 up that is 800000, so a play begun at 700000 is from another.
bool from_another_boot(const RunningSession& session, const clock::Clock& clock) {
  const std::string boot = clock.boot_id();
  if (session.boot_id && !boot.empty()) return *session.boot_id != boot;
  // Without a boot id to compare, a play that began before this start of the computer is of another.
  return session.started_ms < clock.now_ms() - clock.since_boot_ms();
}

// The boot reading and the boot id are set together or not at all; cut_pieces() tests the first
// and then copies both.
PlayMoment play_moment_now(const RunningSession& session, const clock::Clock& clock) {
  PlayMoment now{clock.now_ms(), awake_ms(session, clock)};
  if (std::string boot = clock.boot_id(); !boot.empty()) {
    now.since_boot_ms = clock.since_boot_ms();
    now.boot_id = std::move(boot);
  }
  return now;
}

// The end to use for a play known only by its heartbeats. It has no boot reading, so pieces cut
// from it are placed by wall time.
PlayMoment play_moment_last_seen(const RunningSession& session) {
  // A look that knows how long the game ran is taken at its wall time, even one set back since the start.
  if (session.ran_ms) return {session.last_seen_ms, session.ran_ms};
  // Taking the later of the two keeps the length from going below zero.
  return {std::max(session.started_ms, session.last_seen_ms), std::nullopt};
}

// Returns at least one piece, each starting where the one before ended and none longer than
// kMaxPieceMs. Two and a half times that length gives two full pieces and a half; exactly twice
// gives two. The first keeps the running id, the others get new ones.
std::vector<LocalSession> cut_pieces(const RunningSession& running, PlayMoment end_moment) {
  // Used when no run time is known: an end before the start, from a clock set back, makes a piece
  // of zero length.
  std::int64_t end = std::max(end_moment.at_ms, running.started_ms);
  std::int64_t first = running.started_ms;
  // The end is the wall time it came at, as people see it; the length is the time the game ran awake.
  if (std::int64_t from = 0; end_moment.ran_ms && *end_moment.ran_ms >= 0 &&
                             !__builtin_sub_overflow(end_moment.at_ms, *end_moment.ran_ms, &from)) {
    // The start is counted back from the end: started 1000, ended 9000 and ran 5000 gives 4000 to
    // 9000.
    end = end_moment.at_ms;
    first = from;
  }
  std::vector<LocalSession> pieces;
  for (std::int64_t start = first;;) {
    // Equality counts as last, so an exact multiple leaves no empty piece behind.
    const bool last = end - start <= kMaxPieceMs;
    LocalSession piece{pieces.empty() ? running.id : device::new_uuid_v4(),
                       running.game_slug,
                       running.game_id,
                       running.device_id,
                       start,
                       last ? end : start + kMaxPieceMs,
                       std::nullopt,
                       running.account};
    if (end_moment.since_boot_ms) {
      piece.boot_id = end_moment.boot_id;
      // The end's boot reading less how long before the end this piece stopped: with a reading of
      // 100000, an end at 9000 and a piece ending at 6000, it is 97000.
      piece.ended_boot_ms = *end_moment.since_boot_ms - (end - piece.ended_ms);
    }
    pieces.push_back(std::move(piece));
    if (last) break;
    start += kMaxPieceMs;
  }
  return pieces;
}

// Swaps the running record for its pieces in a single write, so the play isn't found in both or in
// neither. An unknown id succeeds with no pieces, so ending twice records nothing more.
std::expected<std::vector<LocalSession>, std::error_code> SessionStore::end_session(std::string_view id,
                                                                                    PlayMoment end,
                                                                                    bool saves_due) {
  std::vector<LocalSession> pieces;
  auto done = change([&](StoreFile& file) {
    const auto it = std::ranges::find(file.running, id, &RunningSession::id);
    if (it == file.running.end()) return;
    pieces = cut_pieces(*it, end);
    // Numbered in order of start, so recorded_before() keeps the pieces of one play in sequence.
    for (auto& piece : pieces) piece.seq = next_seq(file);
    // The duty to send the play's saves outlives the running record it was carried by.
    if (saves_due) {
      auto& due = file.saves_due ? *file.saves_due : file.saves_due.emplace();
      due.push_back({it->id, it->game_slug, it->account});
    }
    // Erasing invalidates `it`, so everything taken from the record comes before this.
    file.running.erase(it);
    // Copied, since the same pieces are also returned to the caller.
    file.sessions.insert(file.sessions.end(), pieces.begin(), pieces.end());
  });
  if (!done) return std::unexpected(done.error());
  return pieces;
}

std::expected<void, std::error_code> SessionStore::saves_sent(std::string_view id) {
  return change([&](StoreFile& file) {
    if (!file.saves_due) return;
    std::erase_if(*file.saves_due, [&](const SavesDue& due) { return due.session_id == id; });
    // play_to_finish() takes the list's mere presence as work left, so an empty one has to go.
    if (file.saves_due->empty()) file.saves_due.reset();
  });
}

// The first request's time stands; later ones don't move it.
std::expected<void, std::error_code> SessionStore::request_stop(std::string_view id, std::int64_t at_ms) {
  return change([&](StoreFile& file) {
    for (auto& r : file.running) {
      if (r.id == id && !r.stop_requested_ms) r.stop_requested_ms = at_ms;
    }
  });
}

// Drops the running record without making pieces, so its time isn't counted.
std::expected<void, std::error_code> SessionStore::forget_session(std::string_view id) {
  return change(
      [&](StoreFile& file) { std::erase_if(file.running, [&](const auto& r) { return r.id == id; }); });
}

// The whole batch shares one sequence number, which in_total() later compares with the one a
// server total was fetched at. Ids that match no piece are passed over.
std::expected<void, std::error_code> SessionStore::mark_reported(const std::vector<std::string>& ids,
                                                                 std::int64_t now_ms) {
  return change([&](StoreFile& file) {
    const std::uint64_t seq = next_seq(file);
    for (auto& piece : file.sessions) {
      if (std::ranges::find(ids, piece.id) == ids.end()) continue;
      piece.synced_ms = now_ms;
      piece.reported_seq = seq;
    }
    const auto reported = static_cast<std::size_t>(
        std::ranges::count_if(file.sessions, [](const LocalSession& p) { return p.synced_ms.has_value(); }));
    // Only reported pieces count toward the limit and only they are dropped; unreported ones stay
    // however many there are.
    if (reported <= kMaxReportedPieces) return;
    // Puts the oldest first, so the countdown below drops those: three over the limit removes the
    // three earliest reported pieces.
    std::ranges::stable_sort(file.sessions, recorded_before);
    std::size_t to_drop = reported - kMaxReportedPieces;
    std::erase_if(file.sessions, [&](const LocalSession& p) {
      if (to_drop == 0 || !p.synced_ms) return false;
      --to_drop;
      return true;
    });
  });
}

// `covers_seq` has to be read before the totals are fetched; a number taken afterwards could claim
// a report the server hadn't counted yet. Each game holds one total, so a new one replaces the
// last, whichever account it was for.
std::expected<void, std::error_code> SessionStore::record_server_totals(
    const std::vector<records::LibraryEntry>& entries, std::int64_t now_ms, std::string_view account,
    std::optional<std::uint64_t> covers_seq) {
  std::optional<std::string> whose;
  if (!account.empty()) whose = std::string(account);
  return change([&](StoreFile& file) {
    for (const auto& entry : entries) {
      file.server[entry.game.slug] = {entry.playtime.total_seconds, entry.playtime.last_played_at, now_ms,
                                      whose, covers_seq};
    }
  });
}

std::expected<std::uint64_t, errors::CommandError> SessionStore::sequence() const {
  auto file = read();
  if (!file) return std::unexpected(std::move(file.error()));
  return file->seq.value_or(0);
}

fs::path SessionStore::launch_marker(std::string_view id) const {
  return path_.parent_path() / (std::string(kLaunchMarkerPrefix) + std::string(id));
}

// Only the marker's presence matters, not its content. Links aren't followed, so a dangling one
// counts as present.
bool SessionStore::never_ran(std::string_view id) const {
  std::error_code ec;
  return fs::exists(fs::symlink_status(launch_marker(id), ec));
}

void SessionStore::remove_leftovers() const {
  const auto running = running_sessions();
  // Without the list, markers of running sessions can't be told from leftovers, so nothing is
  // removed.
  if (!running) return;
  folders::remove_ended_temporaries(path_.parent_path());
  std::error_code ec;
  // The error code form keeps a folder that can't be listed from throwing; the sweep just ends.
  for (fs::directory_iterator it(path_.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (!name.starts_with(kLaunchMarkerPrefix)) continue;
    const auto id = std::string_view(name).substr(kLaunchMarkerPrefix.size());
    if (std::ranges::find(*running, id, &RunningSession::id) == running->end()) ::unlink(it->path().c_str());
  }
}

std::expected<std::vector<RunningSession>, errors::CommandError> SessionStore::running_sessions() const {
  auto file = read();
  if (!file) return std::unexpected(std::move(file.error()));
  return std::move(file->running);
}

std::expected<std::vector<SavesDue>, errors::CommandError> SessionStore::saves_due() const {
  auto file = read();
  if (!file) return std::unexpected(std::move(file.error()));
  return std::move(file->saves_due).value_or(std::vector<SavesDue>{});
}

std::expected<std::vector<LocalSession>, errors::CommandError> SessionStore::unsynced_sessions(
    std::optional<std::string_view> account) const {
  auto file = read();
  if (!file) return std::unexpected(std::move(file.error()));
  std::vector<LocalSession> out;
  for (auto& piece : file->sessions) {
    if (piece.synced_ms) continue;
    // Pieces that name no account go to whichever one asks. No account at all means every piece;
    // an empty string doesn't, unlike in counts_for().
    if (!account || !piece.account || *piece.account == *account) out.push_back(std::move(piece));
  }
  return out;
}

// Gathers the readings of the live clocks and leaves the sums to compute_playtime_view(), which
// reads no clock itself.
std::expected<PlaytimeView, errors::CommandError> SessionStore::playtime_view(
    std::string_view slug, std::int64_t now_ms, std::string_view account) const {
  auto file = read();
  if (!file) return std::unexpected(std::move(file.error()));
  // A game running now has run as long as the monotonic clock says, whatever the computer's clock shows.
  std::optional<std::int64_t> ran;
  if (const RunningSession* running = running_for(*file, slug, account)) ran = awake_ms(*running, *clock_);
  std::optional<BootReading> boot;
  if (std::string id = clock_->boot_id(); !id.empty())
    boot = BootReading{std::move(id), clock_->since_boot_ms()};
  return compute_playtime_view(*file, slug, now_ms, account, ran, boot);
}

namespace {

// Whether what `whose` names counts for `account`: everything for nobody signed in, else its own and
// what names nobody.
bool counts_for(const std::optional<std::string>& whose, std::string_view account) {
  return account.empty() || !whose || *whose == account;
}

// Whether the server's `total` holds `piece`: it was reported at or before the store's sequence the total
// was fetched at. A piece an earlier version reported came before every numbered total, and one reported
// since an earlier version's total came after it; only between an earlier version's report and total are
// the wall times all there is.
bool in_total(const LocalSession& piece, const ServerTotal& total) {
  // With a total fetched at sequence 7, a piece reported at 6 or 7 is in it and one reported at 8
  // is not.
  if (!piece.synced_ms) return false;
  if (total.covers_seq) return !piece.reported_seq || *piece.reported_seq <= *total.covers_seq;
  if (piece.reported_seq) return false;
  return *piece.synced_ms <= total.fetched_ms;
}

// When `piece` ended, as the wall clock reads now: one that ended in this start of the computer is placed by
// the boot clock (how long ago), so a wall clock wrong then or set since doesn't move it; one of an earlier
// start ended before this one began.
std::int64_t ended_as_of_now(const LocalSession& piece, std::int64_t now_ms,
                             const std::optional<BootReading>& boot) {
  if (!boot || !piece.boot_id) return piece.ended_ms;
  // With now at 1000000 and 200000 up, this start began at 800000: a recorded end of 900000
  // becomes 800000, and 700000 stays.
  if (*piece.boot_id != boot->boot_id) return std::min(piece.ended_ms, now_ms - boot->since_boot_ms);
  if (!piece.ended_boot_ms) return piece.ended_ms;
  // Now 1000000, up 200000, ended at boot reading 150000: that was 50000 ago, so 950000. The floor
  // of zero keeps the end from lying ahead of now.
  return now_ms - std::max<std::int64_t>(0, boot->since_boot_ms - *piece.ended_boot_ms);
}

}  // namespace

// Points into `file`, so it holds only while that lives and its running list is unchanged.
const RunningSession* running_for(const StoreFile& file, std::string_view slug, std::string_view account) {
  const auto it = std::ranges::find_if(file.running, [&](const RunningSession& r) {
    return r.game_slug == slug && counts_for(r.account, account);
  });
  return it == file.running.end() ? nullptr : &*it;
}

// The total is the server's, plus pieces it doesn't hold, plus the running play: 3600 from the
// server, a 600 second piece reported since and 120 running make 4320.
PlaytimeView compute_playtime_view(const StoreFile& file, std::string_view slug, std::int64_t now_ms,
                                   std::string_view account, std::optional<std::int64_t> running_ran_ms,
                                   const std::optional<BootReading>& boot) {
  std::vector<const LocalSession*> game;
  for (const auto& piece : file.sessions) {
    if (piece.game_slug == slug && counts_for(piece.account, account)) game.push_back(&piece);
  }
  const auto total_it = file.server.find(std::string(slug));
  // A total that belongs to another account is passed over, and then all the pieces found count as
  // pending.
  const ServerTotal* total = total_it == file.server.end() || !counts_for(total_it->second.account, account)
                                 ? nullptr
                                 : &total_it->second;
  const RunningSession* running = running_for(file, slug, account);

  PlaytimeView view;
  std::uint64_t pending = 0;
  std::optional<std::int64_t> latest;
  const auto candidate = [&](std::int64_t ms) { latest = latest ? std::max(*latest, ms) : ms; };
  for (const auto* piece : game) {
    const std::uint64_t seconds = whole_seconds(piece->started_ms, piece->ended_ms);
    // Pending isn't the same as unsynced: a piece reported after the total was fetched is synced,
    // yet still has to be added.
    if (total == nullptr || !in_total(*piece, *total)) pending += seconds;
    if (!piece->synced_ms) {
      view.unsynced_seconds += seconds;
      view.unsynced_sessions += 1;
    }
    candidate(ended_as_of_now(*piece, now_ms, boot));
  }
  std::uint64_t running_seconds = 0;
  if (running != nullptr) {
    running_seconds =
        running_ran_ms ? whole_seconds(0, *running_ran_ms) : whole_seconds(running->started_ms, now_ms);
  }
  view.total_seconds = (total != nullptr ? total->total_seconds : 0) + pending + running_seconds;
  if (total != nullptr && total->last_played_at) {
    // A time ahead of now came from a clock that ran ahead (this computer's when it reported, or
    // another's): it says nothing of when the game was played.
    if (auto ms = clock::parse_timestamp(*total->last_played_at); ms && *ms <= now_ms) candidate(*ms);
  }
  if (running != nullptr) {
    candidate(now_ms);
    view.running_since = clock::format_timestamp(running->started_ms);
  }
  if (latest) view.last_played_at = clock::format_timestamp(*latest);

  // The arguments are swapped to put the newest first, so the loop below takes the most recent
  // pieces.
  std::ranges::stable_sort(
      game, [](const LocalSession* a, const LocalSession* b) { return recorded_before(*b, *a); });
  for (std::size_t i = 0; i < game.size() && i < kRecentPieces; ++i)
    view.recent.push_back(session_record(*game[i]));
  return view;
}

// Loads without any lock, and a store that can't be read or parsed answers false.
bool any_running(const fs::path& play_folder) {
  const SessionStore store(play_folder, clock::system_clock());
  auto file = store.load_store();
  return file && !file->running.empty();
}

bool play_to_finish(const fs::path& play_folder) {
  const SessionStore store(play_folder, clock::system_clock());
  auto file = store.load_store();
  return file && (!file->running.empty() || file->saves_due);
}

// Times go out as wall clock text; the sequence, boot reading and account are left out of the
// record.
records::ReportedSession session_record(const LocalSession& piece) {
  return {piece.id, piece.game_id, clock::format_timestamp(piece.started_ms),
          clock::format_timestamp(piece.ended_ms), piece.device_id};
}

}  // namespace tarvel::play::sessions
