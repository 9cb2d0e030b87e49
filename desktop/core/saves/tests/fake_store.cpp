/*
 * Serves the requests of the cloud-save tests and builds the API clients that send them. Requests
 * reach respond, which handles playtime reports itself and hands the rest to the save store.
 * Answers queued here are used up one per request, oldest first. The mutex guards both queues and
 * the reported sessions, so a test can queue or read while requests are served.
 */
#include "fake_store.hpp"

#include <cstdlib>

#include "tarvel/json/codec.hpp"

namespace tarvel::saves::test {
namespace {

class Token final : public api::TokenSource {
 public:
  explicit Token(bool signed_in) : signed_in_(signed_in) {}
  std::expected<std::optional<std::string>, api::RequestError> access_token() override {
    // Being signed out is an empty value, not an error.
    if (!signed_in_) return std::optional<std::string>();
    return std::optional<std::string>("token-1");
  }
  std::expected<std::optional<std::string>, api::RequestError> token_rejected(std::string_view) override {
    return std::optional<std::string>();
  }

 private:
  bool signed_in_;
};

class NoSleep final : public api::Sleeper {
 public:
  void sleep_for(std::chrono::nanoseconds) override {}
};

}  // namespace

// The lambda looks up server_ only when called: server_ is declared after store_, so it doesn't
// exist yet while store_ is being built.
FakeStore::FakeStore()
    : store_([this](std::string_view id) { return server_.url(std::string("/storage/").append(id)); }) {
  server_.set_responder([this](const testing::Request& request) { return respond(request); });
}

std::shared_ptr<const api::ApiClient> store_client(const std::string& base_url, bool signed_in) {
  api::ApiConfig config;
  config.base_url = base_url;
  config.allow_http_loopback = true;
  auto client =
      api::build_api_client(config, std::make_shared<Token>(signed_in), std::make_shared<NoSleep>());
  if (!client) std::abort();
  return *client;
}

std::shared_ptr<const api::ApiClient> FakeStore::client() const {
  return store_client(server_.base_url(), true);
}

std::shared_ptr<const api::ApiClient> FakeStore::signed_out_client() const {
  return store_client(server_.base_url(), false);
}

// Playtime faults wait in this class's own queue; the other kinds go to the save store's, outside
// the mutex.
void FakeStore::fail_next(Route route, testing::Answer answer) {
  using Save = testing::SaveStore::Route;
  switch (route) {
    case Route::Playtime: {
      std::lock_guard hold(mutex_);
      playtime_faults_.push_back(std::move(answer));
      return;
    }
    case Route::Slots:
      return store_.fail_next(Save::Slots, std::move(answer));
    case Route::Announce:
      return store_.fail_next(Save::Announce, std::move(answer));
    case Route::Put:
      return store_.fail_next(Save::Put, std::move(answer));
    case Route::Commit:
      return store_.fail_next(Save::Commit, std::move(answer));
    case Route::Link:
      return store_.fail_next(Save::Link, std::move(answer));
    case Route::Fetch:
      return store_.fail_next(Save::Fetch, std::move(answer));
  }
}

void FakeStore::after_next_commit(testing::Answer answer) {
  std::lock_guard hold(mutex_);
  commit_answers_.push_back(std::move(answer));
}

std::vector<records::ReportedSession> FakeStore::reported() const {
  std::lock_guard hold(mutex_);
  return reported_;
}

std::optional<testing::Answer> FakeStore::respond(const testing::Request& request) {
  if (request.method == "POST" && request.path().ends_with("/commit")) {
    // The store acts first, so the revision is already committed when a queued answer replaces its
    // reply. The replacement covers whatever the store answered, a refusal included.
    std::optional<testing::Answer> answer = store_.respond(request);
    std::lock_guard hold(mutex_);
    if (answer && !commit_answers_.empty()) {
      answer = std::move(commit_answers_.front());
      commit_answers_.pop_front();
    }
    return answer;
  }
  if (request.method != "POST" || request.path() != "/api/v1/playtime") return store_.respond(request);
  std::lock_guard hold(mutex_);
  // A fault goes out before the body is read, so its sessions aren't recorded; a report sent again
  // after one fault is recorded once.
  if (!playtime_faults_.empty()) {
    testing::Answer answer = std::move(playtime_faults_.front());
    playtime_faults_.pop_front();
    return answer;
  }
  auto report = json::from_json_text<records::PlaytimeReport>(request.body);
  if (!report) return testing::Answer::json(R"({"error":{"code":"bad-request","message":"Bad."}})", 400);
  const std::uint64_t accepted = report->sessions.size();
  // Nothing is merged: the same session reported twice is kept twice and counted in both answers.
  for (auto& session : report->sessions) reported_.push_back(std::move(session));
  return testing::Answer::json(json::to_compact_text(records::PlaytimeResponse{accepted}));
}

}  // namespace tarvel::saves::test
