#pragma once
// The store API's build routes on 127.0.0.1, as the download core meets them: the current build of a
// game per channel (GET /api/v1/games/<slug>/builds/current, channel and platform in any order) and
// signed chunk links minted by a `FakeStorage` (POST /api/v1/builds/<id>/chunk-urls). Both want a bearer
// token. Never used by product code.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarvel/contracts/envelope.hpp"
#include "tarvel/testing/fake_storage.hpp"
#include "tarvel/testing/http_server.hpp"

namespace tarvel::testing {

class FakeStoreApi {
 public:
  /// Links point at `storage`, which must outlive the fake.
  explicit FakeStoreApi(FakeStorage& storage, std::string token = "tok");
  /// The same over TLS with a certificate of `authority`.
  FakeStoreApi(FakeStorage& storage, const TestAuthority& authority, std::string token);

  /// "http://127.0.0.1:PORT" (the API client's base; routes live under "/api/v1").
  std::string base_url() const { return server_.base_url(); }
  HttpServer& server() { return server_; }

  /// The answer of the current-build route for this slug, channel ("stable", ...) and platform text.
  void set_current_build(const std::string& slug, const std::string& channel, const std::string& platform,
                         const std::string& build_id, const std::string& version,
                         const contracts::Envelope& envelope);
  /// Drops every current build (the route answers 404).
  void clear_builds();

  /// Links last `lifetime_secs` by the storage's clock and say so in "expiresAt", while the answer's
  /// `Date` runs `date_ahead_secs` ahead of that clock (a front end whose clock differs from the signer's).
  void set_link_times(std::int64_t lifetime_secs, std::int64_t date_ahead_secs);
  /// Bearer tokens the routes take besides the one given at construction (several people's): those
  /// `accepts` says yes to, asked at each request.
  void accept_tokens(std::function<bool(std::string_view token)> accepts);

  /// Requests to the current-build route and to the chunk-urls route, in arrival order.
  std::vector<Request> build_requests() const;
  std::vector<Request> link_requests() const;

 private:
  std::optional<Answer> respond(const Request& request);

  FakeStorage& storage_;
  mutable std::mutex mutex_;
  std::string token_;
  std::function<bool(std::string_view)> accepts_;                    // guarded by mutex_
  std::optional<std::pair<std::int64_t, std::int64_t>> link_times_;  // guarded by mutex_: lifetime, ahead
  std::map<std::string, std::string> builds_;  // guarded by mutex_: "<slug>|<channel>|<platform>" -> body
  HttpServer server_;                          // last: its threads stop before the script goes
};

}  // namespace tarvel::testing
