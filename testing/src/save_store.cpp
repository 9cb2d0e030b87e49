/*
 * Plays the server side of a save-slot HTTP API in memory. `respond` maps a request to a route,
 * hands out a queued fault if that route has one, and otherwise acts on the maps. An upload takes
 * three calls in order: Announce reserves an id and records what will come, Put attaches the
 * bytes, and Commit checks them and moves the slot's head. Link and Fetch then read the committed
 * archive. `mutex_` guards the maps and the id counter, so tests may seed and inspect while a
 * server thread answers.
 */
#include "tarvel/testing/save_store.hpp"

#include "tarvel/contracts/encoding.hpp"
#include "tarvel/json/codec.hpp"
#include "tarvel/records/api_error.hpp"

namespace tarvel::testing {
namespace {

// Starts at index 1 to skip the leading slash: "/storage/r1" gives {"storage", "r1"}. A trailing
// slash adds an empty last part, so "/storage/" has two parts, and an empty path gives none.
std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t at = 1;
  while (at <= path.size()) {
    const std::size_t cut = path.find('/', at);
    parts.push_back(path.substr(at, cut == std::string::npos ? std::string::npos : cut - at));
    if (cut == std::string::npos) break;
    at = cut + 1;
  }
  return parts;
}

std::string digest(std::string_view bytes) {
  return contracts::encoding::sha256_hex(bytes);
}

Answer api_error(int status, std::string code, std::string message) {
  return Answer::json(json::to_compact_text(records::ApiError{{std::move(code), std::move(message)}}),
                      status);
}

// Revision ids "r1", "r2", ... (appended: GCC 12 misreads `"r" + std::string&&` at -O2 as an overlap).
std::string numbered_revision(int n) {
  std::string id = "r";
  id += std::to_string(n);
  return id;
}

}  // namespace

// Both callbacks are run with `mutex_` held, so they should be quick and not call back into the
// store.
SaveStore::SaveStore(std::function<std::string(std::string_view)> archive_url,
                     std::function<std::string()> now_text)
    : archive_url_(std::move(archive_url)), now_text_(std::move(now_text)) {}

// Takes no lock itself because `seed` and Commit call it while holding one. Without a clock the
// time is fixed, which keeps answers repeatable.
std::string SaveStore::created_at() const {
  return now_text_ ? now_text_() : "2024-03-05T09:00:00.000Z";
}

// Faults queue up per route and are used first in, first out, one per matching request.
void SaveStore::fail_next(Route route, Answer answer) {
  std::lock_guard hold(mutex_);
  faults_[route].push_back(std::move(answer));
}

// Gives nullopt for an unknown game, an unknown slot and a slot without a revision alike. Uses
// `find`, not `[]`, so that asking does not create entries.
std::optional<records::SaveRevision> SaveStore::head(const std::string& game, const std::string& slot) const {
  std::lock_guard hold(mutex_);
  const auto g = slots_.find(game);
  if (g == slots_.end()) return std::nullopt;
  const auto s = g->second.find(slot);
  return s == g->second.end() ? std::nullopt : s->second;
}

// Sees committed and seeded archives, not pending uploads. An unknown id gives the same empty
// string as an empty archive.
std::string SaveStore::archive(const std::string& revision_id) const {
  std::lock_guard hold(mutex_);
  const auto found = archives_.find(revision_id);
  return found == archives_.end() ? std::string() : *found->second;
}

std::vector<records::SaveRevision> SaveStore::revisions() const {
  std::lock_guard hold(mutex_);
  return committed_;
}

// Commits directly, without the upload steps. The new revision takes the current head as its base,
// so seeding cannot conflict: the first seed of a slot has no base, the next one has the first
// one's id.
records::SaveRevision SaveStore::seed(const std::string& game, const std::string& slot,
                                      const std::string& archive, const std::string& device_name) {
  std::lock_guard hold(mutex_);
  auto& head = slots_[game][slot];
  records::SaveRevision revision{numbered_revision(next_id_++),
                                 slot,
                                 head ? std::optional<std::string>(head->id) : std::nullopt,
                                 digest(archive),
                                 archive.size(),
                                 device_name,
                                 created_at()};
  archives_[revision.id] = std::make_shared<const std::string>(archive);
  committed_.push_back(revision);
  // Comes after `revision` is built, since the base is read from the old head.
  head = revision;
  return revision;
}

void SaveStore::add_slot(const std::string& game, const std::string& slot) {
  std::lock_guard hold(mutex_);
  // `try_emplace` leaves an existing head alone; a new slot is listed without a revision.
  slots_[game].try_emplace(slot);
}

// Returns nullopt when no route matches, leaving the request to the caller.
std::optional<Answer> SaveStore::respond(const Request& request) {
  const std::vector<std::string> p = split_path(request.path());
  std::optional<Route> route;
  // /api/v1/games/{game}/saves[/{slot}/uploads | /{slot}/revisions/{id}/commit | .../url]; /storage/{id}
  const bool api = p.size() >= 5 && p[0] == "api" && p[1] == "v1" && p[2] == "games" && p[4] == "saves";
  // The part count tells the routes apart: ".../games/g/saves/s/revisions/r1/commit" has nine,
  // with the game in p[3], the slot in p[5] and the revision id in p[7].
  if (api && p.size() == 5 && request.method == "GET") route = Route::Slots;
  if (api && p.size() == 7 && p[6] == "uploads" && request.method == "POST") route = Route::Announce;
  if (api && p.size() == 9 && p[8] == "commit" && request.method == "POST") route = Route::Commit;
  if (api && p.size() == 9 && p[8] == "url" && request.method == "GET") route = Route::Link;
  if (p.size() == 2 && p[0] == "storage") route = request.method == "PUT" ? Route::Put : Route::Fetch;
  if (!route) return std::nullopt;

  std::lock_guard hold(mutex_);
  // A fault replaces the real handling, so the state stays as it was: after a failed Commit the
  // upload is still pending and a retry can succeed.
  if (auto& queued = faults_[*route]; !queued.empty()) {
    Answer answer = std::move(queued.front());
    queued.pop_front();
    return answer;
  }
  switch (*route) {
    case Route::Slots: {
      records::SaveSlotsResponse answer;
      // `[]` makes an unknown game answer with an empty list instead of an error.
      for (const auto& [slot, head] : slots_[p[3]]) answer.slots.push_back({slot, head});
      return Answer::json(json::to_compact_text(answer));
    }
    case Route::Announce: {
      auto body = json::from_json_text<records::SaveUploadRequest>(request.body);
      if (!body) return api_error(400, "bad-request", "Bad.");
      const std::string id = numbered_revision(next_id_++);
      // The base is stored unchecked; it is compared with the head at commit time, when another
      // device may have moved it.
      pending_[id] =
          Pending{p[3], p[5], body->base_revision_id, body->sha256, body->device_name, body->size, {}};
      return Answer::json(json::to_compact_text(
          records::SaveUploadResponse{id, archive_url_(id), "2099-01-01T00:00:00.000Z"}));
    }
    case Route::Put: {
      const auto found = pending_.find(p[1]);
      if (found == pending_.end()) return Answer::text("no such upload", 404);
      // A repeated Put replaces the earlier bytes. Size and digest are checked by Commit.
      found->second.bytes = request.body;
      return Answer::text("");
    }
    case Route::Commit: {
      const auto found = pending_.find(p[7]);
      if (found == pending_.end() || !found->second.bytes ||
          digest(*found->second.bytes) != found->second.sha256 ||
          found->second.bytes->size() != found->second.size) {
        return api_error(400, "upload-incomplete", "Not stored.");
      }
      // A copy, because erasing `found` below destroys the entry while its fields are still
      // needed.
      Pending pending = found->second;
      auto& head = slots_[pending.game][pending.slot];
      const std::optional<std::string> head_id = head ? std::optional<std::string>(head->id) : std::nullopt;
      // With head r2, base r2 passes, while base r1 or no base gets a 409 carrying r2. With no
      // head, no base passes and base r1 gets a 400.
      if (head_id != pending.base && !head) return api_error(400, "bad-base", "No such base.");
      if (head_id != pending.base) {
        records::SaveConflict conflict{{"save-conflict", "The save changed."}, {*head}};
        return Answer::json(json::to_compact_text(conflict), 409);
      }
      pending_.erase(found);
      // Keeps the id given by Announce, so ids follow the order of announcing while `committed_`
      // follows the order of committing.
      records::SaveRevision revision{p[7],         pending.slot,        pending.base, pending.sha256,
                                     pending.size, pending.device_name, created_at()};
      archives_[revision.id] = std::make_shared<const std::string>(*pending.bytes);
      committed_.push_back(revision);
      head = revision;
      return Answer::json(json::to_compact_text(revision));
    }
    case Route::Link:
      if (!archives_.contains(p[7])) return Answer::text("", 404);
      return Answer::json(json::to_compact_text(
          records::SaveRevisionUrlResponse{archive_url_(p[7]), "2099-01-01T00:00:00.000Z"}));
    case Route::Fetch: {
      const auto found = archives_.find(p[1]);
      if (found == archives_.end()) return Answer::text("", 404);
      Answer answer = Answer::text("", 200, "application/zip");
      // Shares the stored bytes instead of copying them; the pointer keeps them alive after the
      // lock is released.
      answer.shared_body = found->second;
      return answer;
    }
  }
  return std::nullopt;
}

}  // namespace tarvel::testing
