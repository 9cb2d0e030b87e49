/*
 * Answers two calls of a store's HTTP interface: which build of a game is current, and signed
 * links for a list of chunk hashes. Both constructors install respond() as the server's responder;
 * paths it does not know fall through to the server's own routes. Links are signed by the
 * FakeStorage passed in, and its clock also sets their expiry, so one clock rules both sides.
 * Tests change builds, link times and token checks at any moment, which `mutex_` guards against
 * the server's connection threads.
 */
#include "tarvel/testing/fake_store_api.hpp"

#include <ctime>

#include <nlohmann/json.hpp>

namespace tarvel::testing {
namespace {

// Splits "channel=a&platform=b" into its fields. Pieces without '=' are dropped, a repeated name
// keeps its last value, and nothing is decoded.
std::map<std::string, std::string> query_fields(const std::string& query) {
  std::map<std::string, std::string> out;
  std::size_t at = 0;
  while (at <= query.size()) {
    // The end of the text stands in for a missing '&'. `at` then moves one past the size and ends
    // the loop.
    const auto end = std::min(query.find('&', at), query.size());
    const auto part = query.substr(at, end - at);
    const auto eq = part.find('=');
    if (eq != std::string::npos) out[part.substr(0, eq)] = part.substr(eq + 1);
    at = end + 1;
  }
  return out;
}

constexpr std::string_view kGames = "/api/v1/games/";
constexpr std::string_view kCurrent = "/builds/current";
constexpr std::string_view kBuilds = "/api/v1/builds/";
constexpr std::string_view kLinks = "/chunk-urls";

// "YYYY-MM-DDTHH:MM:SSZ".
std::string iso_time(std::int64_t unix_secs) {
  // Uses gmtime_r with a local buffer because several connection threads may format times at once.
  // 0 gives "1970-01-01T00:00:00Z".
  const auto t = static_cast<std::time_t>(unix_secs);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

}  // namespace

// Keeps a reference to the storage, which therefore has to outlive the answering of requests.
FakeStoreApi::FakeStoreApi(FakeStorage& storage, std::string token)
    : storage_(storage), token_(std::move(token)) {
  server_.set_responder([this](const Request& request) { return respond(request); });
}

FakeStoreApi::FakeStoreApi(FakeStorage& storage, const TestAuthority& authority, std::string token)
    : storage_(storage), token_(std::move(token)), server_(authority) {
  server_.set_responder([this](const Request& request) { return respond(request); });
}

// The answer is serialized here, so later changes to the envelope do not show. The same slug,
// channel and platform replace the earlier build.
void FakeStoreApi::set_current_build(const std::string& slug, const std::string& channel,
                                     const std::string& platform, const std::string& build_id,
                                     const std::string& version, const contracts::Envelope& envelope) {
  const nlohmann::json body = {
      {"buildId", build_id}, {"version", version}, {"manifest", envelope.to_json_value()}};
  const std::lock_guard lock(mutex_);
  builds_[slug + "|" + channel + "|" + platform] = body.dump();
}

// With the storage clock at 1000, a lifetime of 60 and 5 ahead give links that expire at 1060 and
// a Date header that says 1005. That lets a test play a server whose clock differs from the
// client's.
void FakeStoreApi::set_link_times(std::int64_t lifetime_secs, std::int64_t date_ahead_secs) {
  const std::lock_guard lock(mutex_);
  link_times_.emplace(lifetime_secs, date_ahead_secs);
}

// Adds to the fixed token, which keeps working whatever the function says.
void FakeStoreApi::accept_tokens(std::function<bool(std::string_view token)> accepts) {
  const std::lock_guard lock(mutex_);
  accepts_ = std::move(accepts);
}

void FakeStoreApi::clear_builds() {
  const std::lock_guard lock(mutex_);
  builds_.clear();
}

// Goes by path alone, so calls that were refused with 401 or 404 are included.
std::vector<Request> FakeStoreApi::build_requests() const {
  std::vector<Request> out;
  for (auto& request : server_.requests()) {
    const auto path = request.path();
    if (path.starts_with(kGames) && path.ends_with(kCurrent)) out.push_back(std::move(request));
  }
  return out;
}

std::vector<Request> FakeStoreApi::link_requests() const {
  std::vector<Request> out;
  for (auto& request : server_.requests()) {
    const auto path = request.path();
    if (path.starts_with(kBuilds) && path.ends_with(kLinks)) out.push_back(std::move(request));
  }
  return out;
}

// The server calls this with its own mutex held, so nothing here may ask `server_` for its records
// or change its routes: that would lock the same mutex twice.
std::optional<Answer> FakeStoreApi::respond(const Request& request) {
  const auto path = request.path();
  const bool current = request.method == "GET" && path.starts_with(kGames) && path.ends_with(kCurrent);
  const bool links = request.method == "POST" && path.starts_with(kBuilds) && path.ends_with(kLinks);
  if (!current && !links) return std::nullopt;
  const std::string bearer = request.header("Authorization").value_or("");
  std::function<bool(std::string_view)> accepts;
  std::optional<std::pair<std::int64_t, std::int64_t>> times;
  {
    // Copied so that the token check runs without `mutex_` and may itself call the setters of this
    // class.
    const std::lock_guard lock(mutex_);
    accepts = accepts_;
    times = link_times_;
  }
  // "Bearer " is 7 characters, so the function sees the bare token. It is asked only when the
  // fixed token did not match.
  const bool known = bearer == "Bearer " + token_ || (bearer.starts_with("Bearer ") && accepts &&
                                                      accepts(std::string_view(bearer).substr(7)));
  if (!known) return Answer::json(R"({"error":{"code":"unauthorized","message":"sign in"}})", 401);
  if (current) {
    // Cuts out what lies between prefix and suffix: "/api/v1/games/foo/builds/current" has 32
    // characters, less 14 and 15 leaves the 3 of "foo".
    const auto slug = path.substr(kGames.size(), path.size() - kGames.size() - kCurrent.size());
    auto fields = query_fields(request.query());
    const std::lock_guard lock(mutex_);
    // A missing field reads as empty text and so finds only a build that was set with an empty
    // channel or platform.
    const auto it = builds_.find(slug + "|" + fields["channel"] + "|" + fields["platform"]);
    if (it == builds_.end())
      return Answer::json(R"({"error":{"code":"not-found","message":"no build"}})", 404);
    return Answer::json(it->second);
  }
  // With exceptions off, broken JSON gives a value that is not an object, so it ends in the same
  // 400 as a missing list.
  const auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("sha256s") || !body["sha256s"].is_array()) {
    return Answer::json(R"({"error":{"code":"bad-request","message":"sha256s"}})", 400);
  }
  const std::int64_t now = storage_.now_secs();
  const std::int64_t expires = times ? now + times->first : 4102444800;
  // Starts as an object so that an empty list is answered with {} and not with null.
  nlohmann::json urls = nlohmann::json::object();
  for (const auto& sha : body["sha256s"]) {
    // Signs hashes whether or not the storage has the chunk; an unknown one fails later, when the
    // link is fetched. Entries that are not text are left out.
    if (sha.is_string()) urls[sha.get<std::string>()] = storage_.sign_url(sha.get<std::string>(), expires);
  }
  const nlohmann::json answer = {{"urls", urls},
                                 {"expiresAt", times ? iso_time(expires) : "2099-01-01T00:00:00Z"}};
  Answer answered = Answer::json(answer.dump());
  answered.headers.emplace_back("Date", http_date(now + (times ? times->second : 0)));
  return answered;
}

}  // namespace tarvel::testing
