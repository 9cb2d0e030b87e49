#pragma once
// A store for the cloud-save tests on the loopback server: the save calls of the API and the storage
// links, keeping every revision of every slot and refusing a commit on a stale base with the server's
// 409 save-conflict answer, and the playtime report, keeping every reported session. Faults are queued
// per route kind and answered before the store's logic. Other routes fall through to the server's own.

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tarvel/api/client.hpp"
#include "tarvel/records/playtime.hpp"
#include "tarvel/records/saves.hpp"
#include "tarvel/testing/http_server.hpp"

namespace tarvel::saves::test {

class FakeStore {
 public:
  /// The route kinds faults are queued for.
  enum class Route { Slots, Announce, Put, Commit, Link, Fetch, Playtime };

  FakeStore();

  /// An API client for the store with a token, loopback http allowed and no waiting between retries.
  std::shared_ptr<const api::ApiClient> client() const;

  /// Answers the next request of `route` with `answer` instead of the store's own.
  void fail_next(Route route, testing::Answer answer);

  /// The head of `slot` of `game`, if any.
  std::optional<records::SaveRevision> head(const std::string& game, const std::string& slot) const;
  /// The archive bytes of a committed revision.
  std::string archive(const std::string& revision_id) const;
  /// Every committed revision, oldest first.
  std::vector<records::SaveRevision> revisions() const;
  /// Adds a committed revision made elsewhere, as the new head of its slot.
  records::SaveRevision seed(const std::string& game, const std::string& slot, const std::string& archive,
                             const std::string& device_name);
  /// Every session the playtime reports carried, in the order received.
  std::vector<records::ReportedSession> reported() const;
  /// Adds an empty slot (no head).
  void add_slot(const std::string& game, const std::string& slot);

  testing::HttpServer& server() { return server_; }
  std::string created_at = "2024-03-05T09:00:00.000Z";

 private:
  std::optional<testing::Answer> respond(const testing::Request& request);

  struct Pending {
    std::string game, slot;
    std::optional<std::string> base;
    std::string sha256, device_name;
    std::uint64_t size = 0;
    std::optional<std::string> bytes;
  };

  mutable std::mutex mutex_;
  std::map<Route, std::deque<testing::Answer>> faults_;
  std::map<std::string, Pending> pending_;       // by revision id
  std::map<std::string, std::string> archives_;  // committed, by revision id
  std::map<std::string, std::map<std::string, std::optional<records::SaveRevision>>> slots_;  // game -> slot
  std::vector<records::SaveRevision> committed_;
  std::vector<records::ReportedSession> reported_;
  int next_id_ = 1;
  testing::HttpServer server_;
};

}  // namespace tarvel::saves::test
