/*
 * Runs a small Tarvel service on this machine: an API server, an identity provider and a chunk
 * storage server, all answering from a catalogue made at start. `start` builds the signed content,
 * writes the certificates, keys, settings and first state into the folder, and only then hooks its
 * callbacks into the servers. An API request passes the gate file, then the held parts, then the
 * routes; its observer logs it and may delay the sending. Ownership, play time and save commits
 * share one mutex, and the state file is rewritten under it; held pictures have a mutex of their
 * own. `stop` has to release the waiting requests before it stops the servers.
 */
#include "local_store.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "catalogue.hpp"
#include "tarvel/contracts/encoding.hpp"
#include "tarvel/json/codec.hpp"
#include "tarvel/records/answers.hpp"
#include "tarvel/testing/ed25519.hpp"
#include "tarvel/testing/fake_openid_provider.hpp"
#include "tarvel/testing/fake_storage.hpp"
#include "tarvel/testing/http_server.hpp"
#include "tarvel/testing/save_store.hpp"
#include "tarvel/testing/test_authority.hpp"

namespace tarvel::local_store {
namespace {

namespace fs = std::filesystem;
using testing::Answer;
using testing::Request;

constexpr std::string_view kUpdateKid = "local-update-1";
// Smaller than the catalogue's three games, so a client has to follow a cursor to see the whole
// store.
constexpr std::size_t kPageSize = 2;
constexpr std::int64_t kChunkLinkSeconds = 600;
// The refusal text in `chunk_links` spells this number out; change both together.
constexpr std::size_t kMaxChunkLinks = 256;

std::int64_t unix_now() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

// UTC in whole seconds, always 20 characters for a four-digit year. `make_update` relies on the
// "Z" standing at index 19. `gmtime_r` fills a local struct, so threads of different servers can
// format times at once.
std::string time_text(std::int64_t unix_secs) {
  const std::time_t t = static_cast<std::time_t>(unix_secs);
  std::tm parts{};
  ::gmtime_r(&t, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// "YYYY-MM-DDTHH:MM:SS", optional fraction, "Z": the launcher's and the server's time texts.
std::optional<std::int64_t> parse_time(const std::string& text) {
  std::tm parts{};
  int consumed = 0;
  // `%n` stores how many characters were read and isn't counted in the result, so a full match
  // returns 6. Text that stops early returns less and is refused.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                  &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &consumed) != 6) {
    return std::nullopt;
  }
  std::string_view rest = std::string_view(text).substr(static_cast<std::size_t>(consumed));
  // Drops the dot and the digits after it: ".250Z" becomes "Z". If nothing follows the digits the
  // rest becomes empty, and the check below refuses a time without its zone.
  if (rest.starts_with('.'))
    rest.remove_prefix(rest.find_first_not_of("0123456789", 1) == std::string_view::npos
                           ? rest.size()
                           : rest.find_first_not_of("0123456789", 1));
  if (rest != "Z") return std::nullopt;
  // `tm` counts years from 1900 and months from 0. `timegm` reads the fields as UTC whatever the
  // machine's zone, and carries over a day that is too large: 2026-02-30 reads as 2 March.
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  return static_cast<std::int64_t>(::timegm(&parts));
}

// Splits at slashes and drops empty parts, so "/api//v1/" and "/api/v1" both give {"api", "v1"}
// and reach the same route.
std::vector<std::string> segments(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    if (path.front() == '/') {
      path.remove_prefix(1);
      continue;
    }
    const auto cut = path.find('/');
    out.emplace_back(path.substr(0, cut));
    path = cut == std::string_view::npos ? std::string_view{} : path.substr(cut);
  }
  return out;
}

Answer api_error(int status, std::string code, std::string message) {
  return Answer::json(json::to_compact_text(records::ApiError{{std::move(code), std::move(message)}}),
                      status);
}

Answer not_found() {
  return api_error(404, "not-found", "Not found.");
}

template <class Record>
Answer record(const Record& value, int status = 200) {
  return Answer::json(json::to_compact_text(value), status);
}

// One page of `items` from the decimal index `cursor` names; none for a cursor this store never gave.
template <class T>
std::optional<records::Page<T>> page_of(const std::vector<T>& items,
                                        const std::optional<std::string>& cursor) {
  // The cursor is the index of the page's first item. With three items, the first page holds 0 and
  // 1 and names "2" as next; cursor "2" gives the last item and no next cursor. An empty list
  // without a cursor gives an empty page, not a refusal.
  std::size_t from = 0;
  if (cursor) {
    // Digits only, and at most six of them, so `stoul` below can't throw.
    if (cursor->empty() || cursor->size() > 6 || cursor->find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    from = std::stoul(*cursor);
    // The first page is asked for without a cursor, so "0" is never handed out.
    if (from == 0 || from >= items.size()) return std::nullopt;
  }
  records::Page<T> page;
  for (std::size_t i = from; i < items.size() && i < from + kPageSize; ++i) page.items.push_back(items[i]);
  if (from + kPageSize < items.size()) page.next_cursor = std::to_string(from + kPageSize);
  return page;
}

// Flushes before looking at the stream, so a failed write shows in the result and isn't lost when
// the file closes. A file that couldn't be opened also gives false.
bool write_text(const fs::path& path, std::string_view text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  return static_cast<bool>(file.flush());
}

// A reader of the folder sees the old file or the new one, never half of one.
void replace_text(const fs::path& path, std::string_view text) {
  // The temporary file sits beside the target, so the rename stays within one file system and
  // swaps the file in one step. If either step fails, the old file stays and nobody is told. The
  // temporary name is fixed, so two writers of one path mustn't overlap; the callers hold the
  // store's mutex.
  fs::path temporary = path;
  temporary += ".tmp";
  std::error_code ignored;
  if (write_text(temporary, text)) fs::rename(temporary, path, ignored);
}

// The parts of the store that can be held, by name.
constexpr unsigned kHoldApi = 1, kHoldLibrary = 2, kHoldUpdates = 4, kHoldSaves = 8, kHoldPlaytime = 16,
                   kHoldIdentity = 32;
// The names `hold` accepts. A new part needs its bit, its name here and a place that tests it:
// `part_of` for API routes, the identity server's responder for "identity".
constexpr std::pair<std::string_view, unsigned> kHoldNames[] = {
    {"api", kHoldApi},     {"library", kHoldLibrary},   {"updates", kHoldUpdates},
    {"saves", kHoldSaves}, {"playtime", kHoldPlaytime}, {"identity", kHoldIdentity}};

// Which holdable part of the API server a request belongs to, besides "api" (0 for none).
unsigned part_of(const Request& request) {
  const std::vector<std::string> p = segments(request.path());
  // Save archives travel over "/storage/..." on the API server itself, so holding "saves" holds
  // them along with the save routes.
  if (!p.empty() && p[0] == "storage") return kHoldSaves;
  if (p.size() < 3 || p[0] != "api" || p[1] != "v1") return 0;
  const std::vector<std::string> r(p.begin() + 2, p.end());
  if (request.method == "GET" && r == std::vector<std::string>{"library"}) return kHoldLibrary;
  if (request.method == "GET" && r == std::vector<std::string>{"launcher", "update"}) return kHoldUpdates;
  if (request.method == "POST" && r == std::vector<std::string>{"playtime"}) return kHoldPlaytime;
  if (r.size() >= 3 && r[0] == "games" && r[2] == "saves") return kHoldSaves;
  return 0;
}

// The rule of a gate file (lines "MODE PATH-START") for a request: the mode of the first line whose path
// start begins the request's path; none without the file or a matching line. Read at each request, so a
// test changes the gate by writing the file.
std::optional<std::string> gate_mode(const fs::path& file, const Request& request) {
  // A missing file fails the first read, which means no rule. Words are split at white space, so a
  // path start can't contain a space. Since the first match decides, a narrow rule must stand
  // above a wider one: after "reset /api", a line for "/api/v1/library" has no effect.
  std::ifstream lines(file);
  std::string mode, start;
  while (lines >> mode >> start) {
    if (request.path().starts_with(start)) return mode;
  }
  return std::nullopt;
}

std::optional<std::chrono::milliseconds> delay_of(const std::string& mode) {
  if (!mode.starts_with("delay=")) return std::nullopt;
  // Skips the six characters of "delay=": "delay=1500" gives 1500 ms. Without digits `strtoll`
  // gives 0, so the answer isn't delayed.
  return std::chrono::milliseconds(std::strtoll(mode.c_str() + 6, nullptr, 10));
}

// The identity service's gate ("id-gate"): "reset", "503" (an OAuth error record, as an overloaded
// service sends), "400" (the refresh token refused for good: invalid_grant), "hold"; "delay=MS" is
// applied to the service's own answer.
std::optional<Answer> identity_gate(const fs::path& folder, const Request& request) {
  // No result means that the identity provider answers by itself. That covers "delay=MS" too,
  // which `start` passes on through the provider's answer-delay callback.
  const auto mode = gate_mode(folder / "id-gate", request);
  if (!mode) return std::nullopt;
  if (*mode == "reset") return Answer{.close_without_answer = true};
  if (*mode == "503") {
    return Answer::json(
        R"({"error":"temporarily_unavailable","error_description":"The service is overloaded; try again later."})",
        503);
  }
  if (*mode == "400") {
    return Answer::json(R"({"error":"invalid_grant","error_description":"The session has ended."})", 400);
  }
  if (*mode == "hold") return Answer{.status = 0, .delay = testing::kForever};
  return std::nullopt;
}

}  // namespace

// Everything the running servers use. Their callbacks keep pointers into this object, so it stays
// at one heap address. `authority` comes first because `id`, `storage` and `api` are built from
// it. Members further down, such as the mutexes and the log, are destroyed before the servers,
// which is why `~LocalStore` stops the servers first.
struct LocalStore::Impl {
  Options options;
  testing::TestAuthority authority;
  // Both key pairs are made anew for each store, so a trusted-keys file from an earlier run
  // doesn't fit this one.
  testing::Ed25519KeyPair build_key = testing::generate_ed25519_key_pair();
  testing::Ed25519KeyPair update_key = testing::generate_ed25519_key_pair();
  testing::FakeOpenIdProvider id{authority, kClientId};
  testing::FakeStorage storage{authority};
  testing::HttpServer api{authority};
  // The save store gets a way to make links and a clock. Its links lead to "/storage/" on the API
  // server, not to the chunk storage server.
  testing::SaveStore saves{[this](std::string_view id) { return api.url("/storage/" + std::string(id)); },
                           [] { return time_text(unix_now()); }};
  Catalogue catalogue;
  // Set by `make_update` before the API's responder is in place, then only read, so it needs no
  // lock. Empty when no update is offered.
  std::optional<std::string> update_envelope;
  std::vector<records::LibraryEntry> extra_entries;  // made once at start

  // The parts of the store held (see `hold`), a bit each.
  std::atomic<unsigned> held{0};
  std::atomic<bool> stopping{false};  // ends every wait at the gate
  // While set, each picture request is held until the pictures come back, then answered.
  std::mutex pictures_mu;
  std::condition_variable pictures_back;
  bool pictures_held = false;                         // guarded by pictures_mu
  std::mutex mutex;                                   // guards everything below
  std::map<std::string, records::Ownership> owned;    // by slug
  std::map<std::string, records::Playtime> playtime;  // by game id
  // Ids whose time has been added to `playtime`. `session_reports` below differs: it counts each
  // mention, including repeated and unreadable sessions.
  std::set<std::string> reported_sessions;
  std::map<std::string, int> session_reports;        // session id -> reports that named it
  std::map<std::string, std::string> revision_game;  // committed revision id -> game slug
  std::ofstream log;

  void note(std::string_view server, const std::string& method, const std::string& path,
            const std::string& query, std::optional<std::string> range, bool bearer, int status,
            const nlohmann::json& extra = nlohmann::json::object()) {
    nlohmann::json line = {{"at", time_text(unix_now())},
                           {"server", server},
                           {"method", method},
                           {"path", path},
                           {"query", query},
                           {"status", status},
                           {"bearer", bearer}};
    line["range"] = range ? nlohmann::json(*range) : nlohmann::json(nullptr);
    // Merged last, so a key in `extra` would replace a standard one of the same name.
    line.update(extra);
    // Locks the store's mutex, so it must not be called with that mutex held. The line is put
    // together first, and the lock covers only the writing, which keeps lines whole.
    std::lock_guard hold(mutex);
    // Without an indent each entry stays on one line. `dump` throws on invalid UTF-8 by default,
    // and a request's path or headers may contain it; `replace` writes a substitute character
    // instead.
    log << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    log.flush();
  }

  void watch(testing::HttpServer& server, std::string_view name) {
    // `gated` is true only for the API server, found by its address. Identity requests are logged
    // but never wait here.
    server.set_observer([this, name, gated = &server == &api](const Request& request, int status) {
      const auto auth = request.header("Authorization");
      // Which sessions a play-time report named, so a log shows a session reported twice.
      nlohmann::json extra = nlohmann::json::object();
      if (request.method == "POST" && request.path() == "/api/v1/playtime") {
        extra["sessions"] = nlohmann::json::array();
        // An unreadable report is still logged, with an empty session list.
        if (const auto report = json::from_json_text<records::PlaytimeReport>(request.body)) {
          for (const auto& session : report->sessions) extra["sessions"].push_back(session.id);
        }
      }
      // Tells the launcher's own requests from its page's (the web view's) in the log.
      extra["agent"] = request.header("User-Agent").value_or("");
      note(name, request.method, request.path(), request.query(), request.header("Range"),
           auth && auth->starts_with("Bearer "), status, extra);
      // Runs after the logging, so a test can see in the log that a request arrived while its
      // answer is still kept back.
      if (gated) wait_at_gate(request);
    });
  }

  // The person the bearer token was handed to; the identity service has one person.
  bool signed_in(const Request& request) const {
    // The token must equal one the provider issued, character for character. The scheme's case
    // matters as well, and 7 is the length of "Bearer " with its space.
    const auto auth = request.header("Authorization");
    if (!auth || !auth->starts_with("Bearer ")) return false;
    const std::string token = auth->substr(7);
    for (const auto& issued : id.issued_access_tokens()) {
      if (issued == token) return true;
    }
    return false;
  }

  // Takes the person from a default `FakeUser`; a missing name or email becomes empty text.
  records::Me me() const {
    const testing::FakeUser user;
    return {user.sub, user.name.value_or(""), user.email.value_or(""), {}};
  }

  // Owned games come in catalogue order, not in the order they were acquired, followed by the
  // extra entries as they were made at start. `owned` is keyed by slug but `playtime` by game id,
  // so the two lookups use different fields.
  records::LibraryResponse library() {
    records::LibraryResponse answer;
    std::lock_guard hold(mutex);
    for (const auto& game : catalogue.games) {
      const auto ownership = owned.find(game.detail.slug);
      if (ownership == owned.end()) continue;
      const auto summary = catalogue.summary(game);
      records::LibraryEntry entry;
      entry.game = {summary.id, summary.slug, summary.title, summary.icon_url, summary.capsule_url};
      entry.ownership = ownership->second;
      // The same platform and channel that `current_build` accepts; the two must agree, or the
      // library would list a build that can't be fetched.
      entry.channels["linux-x64"] = {{records::GameChannel::Stable, game.build_id, game.version}};
      if (const auto played = playtime.find(game.detail.id); played != playtime.end())
        entry.playtime = played->second;
      entry.cloud_saves = game.detail.cloud_saves.enabled;
      answer.items.push_back(std::move(entry));
    }
    answer.items.insert(answer.items.end(), extra_entries.begin(), extra_entries.end());
    return answer;
  }

  // Titles from a few words and a number, so a search narrows a large library step by step.
  void make_extra_entries() {
    // These games exist only in the library answer: they are in neither `catalogue` nor `owned`,
    // and play time reported for one doesn't show in its entry.
    static constexpr std::array<std::string_view, 8> kFirst = {"Amber", "Brass", "Cinder", "Drift",
                                                               "Ember", "Frost", "Gale",   "Harbor"};
    static constexpr std::array<std::string_view, 6> kSecond = {"Keep",  "Run",  "Tide",
                                                                "Forge", "Vale", "Watch"};
    const std::string capsule = api.url("/media/tidepool-capsule.png");
    extra_entries.reserve(options.extra_owned);
    // The first word changes with each entry and the second every eight. For n = 9, 9 % 8 = 1 and
    // 9 / 8 = 1 give "Brass Run 9"; n = 1 gives "Brass Keep 1". The 48 word pairs repeat in longer
    // lists, and the number keeps titles and ids apart. Even numbers get a picture, odd ones none.
    for (std::size_t n = 1; n <= options.extra_owned; ++n) {
      const std::string number = std::to_string(n);
      records::LibraryEntry entry;
      entry.game = {"extra-" + number, "extra-game-" + number,
                    std::string(kFirst[n % kFirst.size()]) + " " +
                        std::string(kSecond[n / 8 % kSecond.size()]) + " " + number,
                    std::nullopt, n % 2 == 0 ? std::optional(capsule) : std::nullopt};
      entry.ownership = records::Ownership{records::OwnershipSource::Grant, "2026-03-01T00:00:00Z", false};
      entry.channels["linux-x64"] = {
          {records::GameChannel::Stable, "extra-build-" + number, "1.0." + number}};
      // Each tenth game has been played. For n = 10 that is 600 seconds, last played ten hours
      // after the base time, at 2026-01-01T10:00:00Z.
      if (n % 10 == 0) {
        entry.playtime.total_seconds = n * 60;
        entry.playtime.last_played_at = time_text(1767225600 + static_cast<std::int64_t>(n) * 3600);
      }
      extra_entries.push_back(std::move(entry));
    }
  }

  // Takes the mutex itself. It isn't recursive, so calling this with the mutex held would
  // deadlock.
  bool owns(const std::string& slug) {
    std::lock_guard hold(mutex);
    return owned.contains(slug);
  }

  Answer claim(const Game& game) {
    if (game.detail.price.model != records::PriceModel::Free)
      return api_error(403, "not-claimable", "This game can't be claimed; it isn't free.");
    std::lock_guard hold(mutex);
    // `try_emplace` leaves an existing entry alone. A second claim, or a claim of a game granted
    // at start, answers with the first source and time, so a repeated request changes nothing.
    auto [it, added] = owned.try_emplace(game.detail.slug);
    if (added) it->second = {records::OwnershipSource::Claim, time_text(unix_now()), false};
    return record(records::OwnershipResponse{
        {game.detail.id, game.detail.slug, game.detail.title}, it->second.source, it->second.acquired_at});
  }

  // Ownership is checked before the query, so a game that isn't owned answers 403 even for an
  // unknown platform. A missing platform or channel counts as a wrong one and answers 404.
  Answer current_build(const Game& game, const Request& request) {
    if (!owns(game.detail.slug)) return api_error(403, "not-owned", "This game isn't in your library.");
    const auto query = testing::form_fields(request.query());
    if (testing::form_field(query, "platform") != "linux-x64" ||
        testing::form_field(query, "channel") != "stable")
      return api_error(404, "no-build", "There's no build for this platform and channel.");
    return record(records::CurrentBuildResponse{game.build_id, game.version, game.build.envelope});
  }

  Answer chunk_links(const Game& game, const Request& request) {
    if (!owns(game.detail.slug)) return api_error(403, "not-owned", "This game isn't in your library.");
    const auto body = json::from_json_text<records::ChunkUrlsRequest>(request.body);
    if (!body) return api_error(400, "bad-request", "The request is unreadable.");
    if (body->sha256s.size() > kMaxChunkLinks)
      return api_error(400, "too-many-chunks", "Ask for at most 256 chunks at once.");
    // Read once, so the links, `expires_at` and the "Date" header agree. With a store time of
    // 1000, everything expires at 1600, and the launcher counts exactly 600 seconds.
    const std::int64_t now = unix_now();
    const std::int64_t expires = now + kChunkLinkSeconds;
    records::ChunkUrlsResponse answer;
    answer.expires_at = time_text(expires);
    // A hash that isn't among this game's chunks is left out of the answer without an error, so
    // owning one game gives no links to another's chunks. The caller has to notice which hashes
    // have no link.
    for (const auto& sha : body->sha256s) {
      if (game.build.chunks.contains(sha)) answer.urls[sha] = storage.sign_url(sha, expires);
    }
    // The launcher counts the links' lifetime from the store's time in the answer, as from any server.
    Answer answered = record(answer);
    answered.headers.emplace_back("Date", testing::http_date(now));
    return answered;
  }

  Answer report_playtime(const Request& request) {
    const auto body = json::from_json_text<records::PlaytimeReport>(request.body);
    if (!body) return api_error(400, "bad-request", "The report is unreadable.");
    std::uint64_t accepted = 0;
    // Held through the loop and `write_state`, so the library and the state file never show half a
    // report.
    std::lock_guard hold(mutex);
    for (const auto& session : body->sessions) {
      // Counted before any check, so the state file also shows sessions that are skipped below.
      ++session_reports[session.id];
      const auto started = parse_time(session.started_at);
      const auto ended = parse_time(session.ended_at);
      // Skipped before the id is remembered, so a later report of the same session with readable
      // times still counts.
      if (!started || !ended || *ended < *started) continue;
      // A session reported again (a retry after a lost answer) counts once.
      if (!reported_sessions.insert(session.id).second) continue;
      auto& total = playtime[session.game_id];
      // Whole seconds, as `parse_time` drops fractions: 10:00:00Z to 10:01:30.500Z adds 90.
      total.total_seconds += static_cast<std::uint64_t>(*ended - *started);
      // Sessions may arrive out of order. One that ended earlier adds its time but doesn't move
      // the last-played time back.
      if (!total.last_played_at || parse_time(*total.last_played_at).value_or(0) < *ended)
        total.last_played_at = time_text(*ended);
      ++accepted;
    }
    // Written even if nothing was accepted, because the report counts may have changed. A pure
    // retry answers 200 with 0 accepted.
    write_state();
    return record(records::PlaytimeResponse{accepted});
  }

  Answer launcher_update(const Request& request) const {
    const auto query = testing::form_fields(request.query());
    // 204 means there is nothing to offer. Versions are only compared for equality: a launcher
    // already at the offered version gets 204, any other is offered the update, whether it is
    // older or newer.
    if (!update_envelope || testing::form_field(query, "platform") != "linux" ||
        testing::form_field(query, "arch") != "x64" ||
        testing::form_field(query, "current") == options.update_version) {
      return Answer{.status = 204};
    }
    return Answer::json(*update_envelope);
  }

  // The folder's file "gate", read at each request: lines "MODE PATH-START", the first whose path start
  // begins the request's path deciding. MODE is "reset" (closed without an answer), "503" (busy), "busy"
  // (503 with Retry-After 10), "502" (failing), "hold" (never answered), "delay=MS" (the store's own answer, MS milliseconds late), "drop"
  // (carried out, then closed without its answer: an answer lost on the way) or "wait" (the store's own
  // answer, sent once the gate no longer says "wait" for it: see `wait_at_gate`). No file: no gate.
  std::optional<Answer> respond(const Request& request) {
    // "reset", "503", "busy", "502" and "hold" return before the route runs, so they change
    // nothing in the store. "drop" and "delay=MS" act after it, when a claim or a report has
    // already taken effect.
    const auto mode = gate_mode(options.folder / "gate", request).value_or("");
    if (mode == "reset") return Answer{.close_without_answer = true};
    if (mode == "503")
      return Answer::json(R"({"error":{"code":"unavailable","message":"Try again later."}})", 503);
    if (mode == "busy") {
      Answer busy = Answer::json(R"({"error":{"code":"unavailable","message":"Try again later."}})", 503);
      busy.headers.emplace_back("Retry-After", "10");
      return busy;
    }
    if (mode == "502")
      return Answer::json(R"({"error":{"code":"bad-gateway","message":"Bad gateway."}})", 502);
    if (mode == "hold") return Answer{.status = 0, .delay = testing::kForever};
    // No answer here means a held picture, which goes on to its own handler; "drop" and "delay"
    // don't apply to it.
    std::optional<Answer> answer = respond_ungated(request);
    if (mode == "drop" && answer) return Answer{.close_without_answer = true};
    if (const auto delay = delay_of(mode); answer && delay) answer->delay = *delay;
    return answer;
  }

  // Keeps an answer the gate says "wait" for until the test changes the gate (or the store stops). On the
  // connection's thread, after the answer was chosen and logged and before it is sent.
  void wait_at_gate(const Request& request) const {
    // The file is read again about every 50 ms, so the answer leaves shortly after the gate
    // changes. Checking `stopping` lets `stop` end the wait while the file still says "wait".
    while (!stopping && gate_mode(options.folder / "gate", request) == "wait") {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Chooses the route from the path's parts. The order carries meaning: public routes come before
  // the sign-in check, and anything private, known or not, answers 401 before 404. The result is
  // empty only for a picture while pictures are held.
  std::optional<Answer> respond_ungated(const Request& request) {
    // Logged with status 0: nothing is ever sent.
    if (held & (kHoldApi | part_of(request))) return Answer{.status = 0, .delay = testing::kForever};
    const std::string path = request.path();
    const std::vector<std::string> p = segments(path);
    const bool get = request.method == "GET";
    if (path == "/auth/desktop" && get) {
      return Answer::json(nlohmann::json{
          {"issuer", id.issuer()}, {"clientId", kClientId}, {"scopes", "openid profile email offline_access"}}
                              .dump());
    }
    if (p.size() == 2 && p[0] == "media" && get) {
      {
        // Held off the server's lock: the picture's own handler waits.
        std::lock_guard hold(pictures_mu);
        if (pictures_held) return std::nullopt;
      }
      const auto picture = catalogue.pictures.find(p[1]);
      if (picture == catalogue.pictures.end()) return not_found();
      return Answer::text(picture->second, 200, "image/png");
    }
    if (p.size() == 2 && p[0] == "storage") {
      // Reached before the sign-in check, so for these links the save store alone decides what to
      // answer.
      if (auto answer = saves.respond(request)) return answer;
      return not_found();
    }
    if (p.size() < 3 || p[0] != "api" || p[1] != "v1") return not_found();
    const std::vector<std::string> r(p.begin() + 2, p.end());
    const auto query = testing::form_fields(request.query());

    // Public routes.
    if (get && r == std::vector<std::string>{"games"}) {
      std::vector<records::GameSummary> all;
      for (const auto& game : catalogue.games) all.push_back(catalogue.summary(game));
      const auto page = page_of(all, testing::form_field(query, "cursor"));
      return page ? record(*page) : api_error(400, "bad-cursor", "That page doesn't exist.");
    }
    if (get && r.size() == 2 && r[0] == "launcher" && r[1] == "update") return launcher_update(request);
    // Null for an unknown slug and for routes that aren't below "games". Routes before the null
    // check further down must test it themselves or not use it.
    const Game* game = r.size() >= 2 && r[0] == "games" ? catalogue.find(r[1]) : nullptr;
    if (get && r.size() == 2 && r[0] == "games") return game ? record(game->detail) : not_found();
    if (get && r.size() == 3 && r[0] == "games" && r[2] == "news") {
      if (!game) return not_found();
      const auto page = page_of(game->news, testing::form_field(query, "cursor"));
      return page ? record(*page) : api_error(400, "bad-cursor", "That page doesn't exist.");
    }

    // The rest belongs to the signed-in person.
    if (!signed_in(request)) return api_error(401, "unauthorized", "Sign in to Tarvel ID again.");
    if (get && r == std::vector<std::string>{"me"}) return record(me());
    if (get && r == std::vector<std::string>{"library"}) return record(library());
    if (request.method == "POST" && r == std::vector<std::string>{"playtime"})
      return report_playtime(request);
    // Named by build id, not by slug, so `game` is null here and this route has to stand before
    // the null check.
    if (request.method == "POST" && r.size() == 3 && r[0] == "builds" && r[2] == "chunk-urls") {
      const Game* built = catalogue.find_build(r[1]);
      return built ? chunk_links(*built, request) : not_found();
    }
    // From here on the path is known to start with "games" and a slug from the catalogue, so the
    // routes below only look at the parts after it.
    if (!game) return not_found();
    if (request.method == "POST" && r.size() == 3 && r[2] == "claim") return claim(*game);
    if (get && r.size() == 4 && r[2] == "builds" && r[3] == "current") return current_build(*game, request);
    if (r.size() >= 3 && r[2] == "saves") {
      if (!owns(game->detail.slug)) return api_error(403, "not-owned", "This game isn't in your library.");
      // The save store answers first, and only a commit answered with 200 is kept. In the path's
      // parts, 1 is the slug, 3 the slot, 5 the revision id and 6 "commit".
      auto answer = saves.respond(request);
      // ".../saves/{slot}/revisions/{id}/commit"
      if (answer && answer->status == 200 && r.size() == 7 && r[6] == "commit") keep_commit(r[1], r[5]);
      if (answer) return answer;
    }
    return not_found();
  }

  // Copies a committed archive into the folder and records which game it belongs to. The game is
  // recorded before `write_state`, which looks it up, and the archive is put in place before the
  // state names that game for it.
  void keep_commit(const std::string& game, const std::string& revision_id) {
    std::lock_guard hold(mutex);
    revision_game[revision_id] = game;
    const fs::path dir = options.folder / kSavesDir;
    std::error_code ignored;
    fs::create_directories(dir, ignored);
    replace_text(dir / (revision_id + ".zip"), saves.archive(revision_id));
    write_state();
  }

  // With `mutex` held.
  void write_state() {
    nlohmann::json state = {{"revisions", nlohmann::json::array()},
                            {"heads", nlohmann::json::object()},
                            {"playtime", nlohmann::json::object()},
                            {"sessionReports", session_reports}};
    // A revision without a recorded commit is listed with an empty game. The head is looked up
    // once per revision, so a slot with several revisions just writes the same id again.
    for (const auto& revision : saves.revisions()) {
      auto entry = nlohmann::json::parse(json::to_compact_text(revision));
      const auto game = revision_game.find(revision.id);
      entry["game"] = game == revision_game.end() ? "" : game->second;
      state["revisions"].push_back(entry);
      if (const auto head = saves.head(entry["game"], revision.slot))
        state["heads"][entry["game"].get<std::string>()][revision.slot] = head->id;
    }
    for (const auto& [game_id, total] : playtime)
      state["playtime"][game_id] = nlohmann::json::parse(json::to_compact_text(total));
    replace_text(options.folder / kStateFile, state.dump(2) + "\n");
  }

  // The issuer and API address belong to this run's servers, so `start` writes the settings anew
  // each time.
  std::string settings_text() const {
    const nlohmann::json settings = {
        {"schemaVersion", 1},
        {"theme", "system"},
        {"libraryDir", nullptr},
        {"updateChannel", "stable"},
        {"checkForUpdates", true},
        {"downloadLimitKib", nullptr},
        {"downloadConnections", 4},
        {"closeToTray", false},
        // No client id: the launcher asks the store's "/auth/desktop" for it, as a fresh install does.
        {"account",
         {{"issuer", id.issuer()},
          {"clientId", nullptr},
          {"scopes", nullptr},
          {"apiUrl", api.base_url()},
          {"offlineMode", false},
          {"imageCacheMib", 200}}},
    };
    return settings.dump(2) + "\n";
  }

  // Only the public halves go out. Each key is listed for a single purpose, so builds and launcher
  // updates have separate signers.
  std::string trusted_keys_text() const {
    const nlohmann::json keys = nlohmann::json::array({
        {{"kid", kBuildKid}, {"key", build_key.public_base64()}, {"purposes", {"build-manifest"}}},
        {{"kid", kUpdateKid}, {"key", update_key.public_base64()}, {"purposes", {"launcher-update"}}},
    });
    return keys.dump(2) + "\n";
  }

  // Puts the installer into the chunk storage under its own hash, so a signed link can fetch it
  // like a game chunk. The link lasts seven days, far longer than the 600 seconds of game chunk
  // links, because it is fixed in the envelope and made only once.
  void make_update() {
    const std::string installer = "#!/bin/sh\n# A stand-in launcher update " + options.update_version +
                                  " from the local store.\nexit 0\n";
    const std::string sha = contracts::encoding::sha256_hex(installer);
    storage.add_chunk(sha, installer);
    // In `pubDate`, index 19 is the "Z", so "2026-03-01T00:00:00Z" becomes
    // "2026-03-01T00:00:00.000Z". The envelope signs the dumped text, so the payload must be
    // complete before signing.
    const nlohmann::json payload = {
        {"format", "tarvel-launcher-update/1"},
        {"version", options.update_version},
        {"platform", "linux"},
        {"arch", "x64"},
        {"channel", "stable"},
        {"url", storage.sign_url(sha, unix_now() + 7 * 24 * 3600)},
        {"sha256", sha},
        {"size", installer.size()},
        {"notes", "A launcher update from the local store."},
        {"pubDate", time_text(unix_now()).insert(19, ".000")},  // manifests carry milliseconds
    };
    update_envelope = json::to_compact_text(
        testing::sign_envelope(update_key, kUpdateKid, "launcher-update", payload.dump()));
  }
};

LocalStore::LocalStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LocalStore::~LocalStore() {
  stop();
}

// Returns null with `error` set if the folder can't be made or written. Callbacks are attached
// only after all files are written, so a failed start leaves none behind.
std::unique_ptr<LocalStore> LocalStore::start(const Options& options, std::string& error) {
  std::error_code failed;
  fs::create_directories(options.folder, failed);
  if (failed) {
    error = "cannot make the folder " + options.folder.string() + ": " + failed.message();
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->id.use_only_key(testing::JwsAlg::ES256);
  // With rotation, a refresh hands out a new refresh token, which the launcher must keep in place
  // of the old one.
  impl->id.set_rotate_refresh_tokens(true);
  if (options.token_seconds) impl->id.set_expires_in(*options.token_seconds);
  // Picture addresses come from this run's API server through a pointer into `impl`. An empty
  // release path leaves `game_seconds` in charge of when a game ends.
  impl->catalogue = make_catalogue(
      {[api = &impl->api](std::string_view file) { return api->url("/media/" + std::string(file)); },
       options.game_seconds, options.hold_games ? options.folder / kGameReleaseFile : fs::path(),
       options.games_ignore_term},
      impl->build_key);
  for (const auto& game : impl->catalogue.games) {
    for (const auto& [sha, bytes] : game.build.chunks) {
      // Only a chunk larger than the limit can stall partway: with a limit of 1000, a chunk of
      // 1000 bytes is served normally and one of 1001 is held.
      if (options.stall_chunks_after && bytes.size() > *options.stall_chunks_after)
        impl->storage.script(sha, {testing::StorageFault{.hold_after = options.stall_chunks_after}});
      impl->storage.add_chunk(sha, bytes);
    }
    if (game.owned_at_start) {
      impl->owned[game.detail.slug] = {records::OwnershipSource::Grant, "2026-03-01T00:00:00Z", false};
    }
  }
  // Must come before the API's responder is set, since requests then read the envelope without a
  // lock.
  if (options.offer_update) impl->make_update();
  impl->make_extra_entries();

  const fs::path& folder = options.folder;
  // Appends, so the log of an earlier run in the same folder is kept, while the files below are
  // written afresh.
  impl->log.open(folder / kLogFile, std::ios::app);
  if (!impl->log || !write_text(folder / kCaFile, impl->authority.ca_pem()) ||
      !write_text(folder / kWebCertFile, impl->authority.server_certificate_pem()) ||
      !write_text(folder / kTrustedKeysFile, impl->trusted_keys_text()) ||
      !write_text(folder / kSettingsFile, impl->settings_text())) {
    error = "cannot write into " + folder.string();
    return nullptr;
  }
  Impl* raw = impl.get();
  {
    // `write_state` expects the mutex held. Writing now gives readers a state file before the
    // first request and replaces one left by an earlier run.
    std::lock_guard hold(raw->mutex);
    raw->write_state();
  }
  raw->watch(raw->api, "api");
  raw->watch(raw->id.server(), "id");
  // The hold is checked before the gate file, so a held identity service stays silent whatever
  // "id-gate" says.
  raw->id.server().set_responder([raw](const Request& request) -> std::optional<Answer> {
    if (raw->held & kHoldIdentity) return Answer{.status = 0, .delay = testing::kForever};
    return identity_gate(raw->options.folder, request);
  });
  // The delay has its own callback because it applies to the provider's answer, which the
  // responder above never sees. A rule other than "delay=MS" gives zero.
  raw->id.set_answer_delay([raw](const Request& request) {
    return delay_of(gate_mode(raw->options.folder / "id-gate", request).value_or(""))
        .value_or(std::chrono::milliseconds{0});
  });
  // Here "bearer" is true for any Authorization header, not just a bearer token. Chunk links carry
  // their own signature, so the log can show a launcher that sends its token along.
  raw->storage.set_observer([raw](const testing::StorageRequest& request) {
    raw->note("storage", "GET", request.path, request.query, request.header("Range"),
              request.header("Authorization").has_value(), request.status);
  });
  raw->api.set_responder([raw](const Request& request) { return raw->respond(request); });
  for (const auto& [file, bytes] : raw->catalogue.pictures) {
    // Normally `respond` serves pictures itself, and this handler gets the ones that arrive while
    // they are held. The wait checks the flag first, so a picture released in between is answered
    // at once.
    raw->api.set_handler("GET", "/media/" + file, [raw, bytes = bytes](const Request&) {
      std::unique_lock hold(raw->pictures_mu);
      raw->pictures_back.wait(hold, [raw] { return !raw->pictures_held; });
      return Answer::text(bytes, 200, "image/png");
    });
  }
  return std::unique_ptr<LocalStore>(new LocalStore(std::move(impl)));
}

std::string LocalStore::api_url() const {
  return impl_->api.base_url();
}
std::string LocalStore::issuer() const {
  return impl_->id.issuer();
}
std::string LocalStore::storage_url() const {
  return impl_->storage.base_url();
}
const std::filesystem::path& LocalStore::folder() const {
  return impl_->options.folder;
}

// All or nothing: an unknown name returns false before anything is held. "saves, playtime" is cut
// at the comma, the empty piece before the space is skipped, and the bits 8 and 16 join to 24.
// Held parts add up over calls, and nothing here releases one.
bool LocalStore::hold(std::string_view names) {
  unsigned parts = 0;
  while (!names.empty()) {
    const auto end = names.find_first_of(", \t\n");
    const std::string_view name = names.substr(0, end);
    names = end == std::string_view::npos ? std::string_view() : names.substr(end + 1);
    if (name.empty()) continue;
    const auto* known = std::find_if(std::begin(kHoldNames), std::end(kHoldNames),
                                     [name](const auto& entry) { return entry.first == name; });
    if (known == std::end(kHoldNames)) return false;
    parts |= known->second;
  }
  impl_->held |= parts;
  return true;
}

void LocalStore::toggle_pictures() {
  {
    std::lock_guard hold(impl_->pictures_mu);
    impl_->pictures_held = !impl_->pictures_held;
  }
  // Wakes the waiting handlers in both directions; after a switch to held they see the flag and go
  // on waiting.
  impl_->pictures_back.notify_all();
}

// Releases first, stops second: the gate waits and held pictures occupy connection threads, which
// must be free to finish when the servers stop.
void LocalStore::stop() {
  impl_->stopping = true;
  {
    // Changing the flag under the lock keeps a handler that has just checked it from missing the
    // wake-up below.
    std::lock_guard hold(impl_->pictures_mu);
    impl_->pictures_held = false;
  }
  impl_->pictures_back.notify_all();
  impl_->api.stop();
  impl_->id.server().stop();
  impl_->storage.stop();
}

}  // namespace tarvel::local_store
