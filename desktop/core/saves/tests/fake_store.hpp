#pragma once
// A store for the cloud-save tests on the loopback server: the kit's save store mounted on a plain
// server, and an API client for it.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarvel/api/client.hpp"
#include "tarvel/records/saves.hpp"
#include "tarvel/testing/http_server.hpp"
#include "tarvel/testing/save_store.hpp"

namespace tarvel::saves::test {

class FakeStore {
 public:
  using Route = testing::SaveStore::Route;

  FakeStore();

  /// An API client for the store with a token, loopback http allowed and no waiting between retries.
  std::shared_ptr<const api::ApiClient> client() const;

  /// Answers the next request of `route` with `answer` instead of the store's own.
  void fail_next(Route route, testing::Answer answer) { store_.fail_next(route, std::move(answer)); }

  std::optional<records::SaveRevision> head(const std::string& game, const std::string& slot) const {
    return store_.head(game, slot);
  }
  std::string archive(const std::string& revision_id) const { return store_.archive(revision_id); }
  std::vector<records::SaveRevision> revisions() const { return store_.revisions(); }
  records::SaveRevision seed(const std::string& game, const std::string& slot, const std::string& archive,
                             const std::string& device_name) {
    return store_.seed(game, slot, archive, device_name);
  }
  void add_slot(const std::string& game, const std::string& slot) { store_.add_slot(game, slot); }

  testing::HttpServer& server() { return server_; }

 private:
  testing::SaveStore store_;
  testing::HttpServer server_;
};

}  // namespace tarvel::saves::test
