#include "fake_store.hpp"

#include <cstdlib>

#include "tarvel/json/codec.hpp"
#include "tarvel/records/api_error.hpp"
#include "tarvel/saves/scan.hpp"

namespace tarvel::saves::test {
namespace {

class Token final : public api::TokenSource {
 public:
  std::expected<std::optional<std::string>, api::RequestError> access_token() override {
    return std::optional<std::string>("token-1");
  }
  std::expected<std::optional<std::string>, api::RequestError> token_rejected(std::string_view) override {
    return std::optional<std::string>();
  }
};

class NoSleep final : public api::Sleeper {
 public:
  void sleep_for(std::chrono::nanoseconds) override {}
};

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

}  // namespace

FakeStore::FakeStore() {
  server_.set_responder([this](const testing::Request& request) { return respond(request); });
}

std::shared_ptr<const api::ApiClient> FakeStore::client() const {
  api::ApiConfig config;
  config.base_url = server_.base_url();
  config.allow_http_loopback = true;
  auto client = api::build_api_client(config, std::make_shared<Token>(), std::make_shared<NoSleep>());
  if (!client) std::abort();
  return *client;
}

void FakeStore::fail_next(Route route, testing::Answer answer) {
  std::lock_guard hold(mutex_);
  faults_[route].push_back(std::move(answer));
}

std::optional<records::SaveRevision> FakeStore::head(const std::string& game, const std::string& slot) const {
  std::lock_guard hold(mutex_);
  const auto g = slots_.find(game);
  if (g == slots_.end()) return std::nullopt;
  const auto s = g->second.find(slot);
  return s == g->second.end() ? std::nullopt : s->second;
}

std::string FakeStore::archive(const std::string& revision_id) const {
  std::lock_guard hold(mutex_);
  const auto found = archives_.find(revision_id);
  return found == archives_.end() ? std::string() : found->second;
}

std::vector<records::SaveRevision> FakeStore::revisions() const {
  std::lock_guard hold(mutex_);
  return committed_;
}

records::SaveRevision FakeStore::seed(const std::string& game, const std::string& slot,
                                      const std::string& archive, const std::string& device_name) {
  std::lock_guard hold(mutex_);
  auto& head = slots_[game][slot];
  records::SaveRevision revision{"r" + std::to_string(next_id_++),
                                 slot,
                                 head ? std::optional<std::string>(head->id) : std::nullopt,
                                 sha256_hex(archive),
                                 archive.size(),
                                 device_name,
                                 created_at};
  archives_[revision.id] = archive;
  committed_.push_back(revision);
  head = revision;
  return revision;
}

std::vector<records::ReportedSession> FakeStore::reported() const {
  std::lock_guard hold(mutex_);
  return reported_;
}

void FakeStore::add_slot(const std::string& game, const std::string& slot) {
  std::lock_guard hold(mutex_);
  slots_[game].try_emplace(slot);
}

std::optional<testing::Answer> FakeStore::respond(const testing::Request& request) {
  const std::vector<std::string> p = split_path(request.path());
  std::optional<Route> route;
  // /api/v1/games/{game}/saves[/{slot}/uploads | /{slot}/revisions/{id}/commit | .../url]; /storage/{id}
  const bool api = p.size() >= 5 && p[0] == "api" && p[1] == "v1" && p[2] == "games" && p[4] == "saves";
  if (api && p.size() == 5 && request.method == "GET") route = Route::Slots;
  if (api && p.size() == 7 && p[6] == "uploads" && request.method == "POST") route = Route::Announce;
  if (api && p.size() == 9 && p[8] == "commit" && request.method == "POST") route = Route::Commit;
  if (api && p.size() == 9 && p[8] == "url" && request.method == "GET") route = Route::Link;
  if (p.size() == 2 && p[0] == "storage") route = request.method == "PUT" ? Route::Put : Route::Fetch;
  if (p.size() == 3 && p[0] == "api" && p[1] == "v1" && p[2] == "playtime" && request.method == "POST")
    route = Route::Playtime;
  if (!route) return std::nullopt;

  std::lock_guard hold(mutex_);
  if (auto& queued = faults_[*route]; !queued.empty()) {
    testing::Answer answer = std::move(queued.front());
    queued.pop_front();
    return answer;
  }
  switch (*route) {
    case Route::Slots: {
      records::SaveSlotsResponse answer;
      for (const auto& [slot, head] : slots_[p[3]]) answer.slots.push_back({slot, head});
      return testing::Answer::json(json::to_compact_text(answer));
    }
    case Route::Announce: {
      auto body = json::from_json_text<records::SaveUploadRequest>(request.body);
      if (!body) return testing::Answer::json(R"({"error":{"code":"bad-request","message":"Bad."}})", 400);
      const std::string id = "r" + std::to_string(next_id_++);
      pending_[id] =
          Pending{p[3], p[5], body->base_revision_id, body->sha256, body->device_name, body->size, {}};
      return testing::Answer::json(json::to_compact_text(
          records::SaveUploadResponse{id, server_.url("/storage/" + id), "2099-01-01T00:00:00.000Z"}));
    }
    case Route::Put: {
      const auto found = pending_.find(p[1]);
      if (found == pending_.end()) return testing::Answer::text("no such upload", 404);
      found->second.bytes = request.body;
      return testing::Answer::text("");
    }
    case Route::Commit: {
      const auto found = pending_.find(p[7]);
      if (found == pending_.end() || !found->second.bytes ||
          sha256_hex(*found->second.bytes) != found->second.sha256 ||
          found->second.bytes->size() != found->second.size) {
        return testing::Answer::json(R"({"error":{"code":"upload-incomplete","message":"Not stored."}})",
                                     400);
      }
      Pending pending = found->second;
      auto& head = slots_[pending.game][pending.slot];
      const std::optional<std::string> head_id = head ? std::optional<std::string>(head->id) : std::nullopt;
      if (head_id != pending.base && !head) {
        return testing::Answer::json(R"({"error":{"code":"bad-base","message":"No such base."}})", 400);
      }
      if (head_id != pending.base) {
        records::SaveConflict conflict{{"save-conflict", "The save changed."}, {*head}};
        return testing::Answer::json(json::to_compact_text(conflict), 409);
      }
      pending_.erase(found);
      records::SaveRevision revision{p[7],         pending.slot,        pending.base, pending.sha256,
                                     pending.size, pending.device_name, created_at};
      archives_[revision.id] = *pending.bytes;
      committed_.push_back(revision);
      head = revision;
      return testing::Answer::json(json::to_compact_text(revision));
    }
    case Route::Link:
      if (!archives_.contains(p[7])) return testing::Answer::text("", 404);
      return testing::Answer::json(json::to_compact_text(
          records::SaveRevisionUrlResponse{server_.url("/storage/" + p[7]), "2099-01-01T00:00:00.000Z"}));
    case Route::Playtime: {
      auto report = json::from_json_text<records::PlaytimeReport>(request.body);
      if (!report) return testing::Answer::json(R"({"error":{"code":"bad-request","message":"Bad."}})", 400);
      for (auto& session : report->sessions) reported_.push_back(std::move(session));
      return testing::Answer::json(R"({"accepted":)" + std::to_string(report->sessions.size()) + "}");
    }
    case Route::Fetch: {
      const auto found = archives_.find(p[1]);
      if (found == archives_.end()) return testing::Answer::text("", 404);
      return testing::Answer::text(found->second, 200, "application/zip");
    }
  }
  return std::nullopt;
}

}  // namespace tarvel::saves::test
