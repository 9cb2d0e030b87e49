#pragma once
// A store for the cloud-save tests on the loopback server: the kit's save store (every revision of every
// slot, a commit on a stale base refused with the server's 409 save-conflict answer) and the playtime
// report, keeping every reported session, on a plain server. Faults are queued per route kind and
// answered before the store's logic. Other routes fall through to the server's own.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tarvel/api/client.hpp"
#include "tarvel/records/playtime.hpp"
#include "tarvel/records/saves.hpp"
#include "tarvel/testing/http_server.hpp"
#include "tarvel/testing/save_store.hpp"

namespace tarvel::saves::test {

/// An API client for a fake store at `base_url`, in this process or another: a token while `signed_in`,
/// loopback http allowed and no waiting between retries.
std::shared_ptr<const api::ApiClient> store_client(const std::string& base_url, bool signed_in = true);

class FakeStore {
 public:
  /// The route kinds faults are queued for.
  enum class Route { Slots, Announce, Put, Commit, Link, Fetch, Playtime };

  FakeStore();

  /// An API client for the store with a token, loopback http allowed and no waiting between retries.
  std::shared_ptr<const api::ApiClient> client() const;
  /// The same with nobody signed in: every call that needs a token ends as not signed in, unsent.
  std::shared_ptr<const api::ApiClient> signed_out_client() const;

  /// Answers the next request of `route` with `answer` instead of the store's own.
  void fail_next(Route route, testing::Answer answer);

  /// Carries out the next commit, then answers it with `answer` instead of the store's own: a commit
  /// that landed whose answer was lost (`close_without_answer`) or comes late (`delay`).
  void after_next_commit(testing::Answer answer);

  /// The head of `slot` of `game`, if any.
  std::optional<records::SaveRevision> head(const std::string& game, const std::string& slot) const {
    return store_.head(game, slot);
  }
  /// The archive bytes of a committed revision.
  std::string archive(const std::string& revision_id) const { return store_.archive(revision_id); }
  /// Every committed revision, oldest first.
  std::vector<records::SaveRevision> revisions() const { return store_.revisions(); }
  /// Adds a committed revision made elsewhere, as the new head of its slot.
  records::SaveRevision seed(const std::string& game, const std::string& slot, const std::string& archive,
                             const std::string& device_name) {
    return store_.seed(game, slot, archive, device_name);
  }
  /// Every session the playtime reports carried, in the order received.
  std::vector<records::ReportedSession> reported() const;
  /// Adds an empty slot (no head).
  void add_slot(const std::string& game, const std::string& slot) { store_.add_slot(game, slot); }

  testing::HttpServer& server() { return server_; }

 private:
  std::optional<testing::Answer> respond(const testing::Request& request);

  testing::SaveStore store_;
  mutable std::mutex mutex_;
  std::deque<testing::Answer> playtime_faults_;
  std::deque<testing::Answer> commit_answers_;
  std::vector<records::ReportedSession> reported_;
  testing::HttpServer server_;
};

}  // namespace tarvel::saves::test
