#pragma once
// The cloud-save side of a fake store API, to be mounted on any HttpServer: slots, upload announcements,
// archive PUT and GET, commits that refuse a stale base with the server's 409 save-conflict answer, and
// revision links. Keeps every revision of every slot. Faults are queued per route kind and answered
// before the store's logic. Answers are written by the API records' own writers.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvel/records/saves.hpp"
#include "tarvel/testing/http_server.hpp"

namespace tarvel::testing {

class SaveStore {
 public:
  /// The route kinds faults are queued for.
  enum class Route { Slots, Announce, Put, Commit, Link, Fetch };

  /// `archive_url(revision_id)` is the address (on the mounting server, path "/storage/{id}") where an
  /// archive is PUT and fetched; `now_text()`, when given, the "createdAt" of each new revision (else a
  /// fixed time).
  explicit SaveStore(std::function<std::string(std::string_view revision_id)> archive_url,
                     std::function<std::string()> now_text = {});

  /// The answer for a save route ("/api/v1/games/{game}/saves..." or "/storage/{id}"); none for any
  /// other request. Thread-safe.
  std::optional<Answer> respond(const Request& request);

  /// Answers the next request of `route` with `answer` instead of the store's own.
  void fail_next(Route route, Answer answer);

  /// The head of `slot` of `game`, if any.
  std::optional<records::SaveRevision> head(const std::string& game, const std::string& slot) const;
  /// The archive bytes of a committed revision; empty when there is none.
  std::string archive(const std::string& revision_id) const;
  /// Every committed revision, oldest first.
  std::vector<records::SaveRevision> revisions() const;
  /// Adds a committed revision made elsewhere, as the new head of its slot.
  records::SaveRevision seed(const std::string& game, const std::string& slot, const std::string& archive,
                             const std::string& device_name);
  /// Adds an empty slot (no head).
  void add_slot(const std::string& game, const std::string& slot);

 private:
  struct Pending {
    std::string game, slot;
    std::optional<std::string> base;
    std::string sha256, device_name;
    std::uint64_t size = 0;
    std::optional<std::string> bytes;
  };

  std::string created_at() const;

  std::function<std::string(std::string_view)> archive_url_;
  std::function<std::string()> now_text_;
  mutable std::mutex mutex_;
  std::map<Route, std::deque<Answer>> faults_;
  std::map<std::string, Pending> pending_;       // by revision id
  std::map<std::string, std::shared_ptr<const std::string>> archives_;  // committed, by revision id
  std::map<std::string, std::map<std::string, std::optional<records::SaveRevision>>> slots_;  // game -> slot
  std::vector<records::SaveRevision> committed_;
  int next_id_ = 1;
};

}  // namespace tarvel::testing
