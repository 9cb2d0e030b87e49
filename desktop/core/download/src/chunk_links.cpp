#include <algorithm>
#include <cstdint>
#include <future>
#include <numeric>

#include "tarvel/download/fetch.hpp"

namespace tarvel::download {

namespace {
constexpr std::size_t kMaxBatch = 256;
// Links are dropped this long before the store says they end, or after half their life when that is
// shorter: links that live less than the margin still serve for a while of their own.
constexpr std::int64_t kMarginSecs = 30;

// How long a batch's links may be used from the moment they were asked for: the store's expiry less its
// own time when it answered, so a computer clock that disagrees with the store's changes nothing. None
// when that can't be told (a time missing or unreadable) or comes out as nothing (the store's `Date`
// at or past the clock its links expire by): the batch then serves until the storage refuses one of its
// links, which renews it whole, rather than every link but the asker's being taken for dead on arrival.
std::optional<std::chrono::milliseconds> link_lifetime(const records::ChunkUrlsResponse& answer) {
  const auto expires = fetch::parse_expires_at(answer.expires_at);
  if (!expires || !answer.answered_at) return std::nullopt;
  const auto until = static_cast<std::int64_t>(std::min<std::uint64_t>(*expires, INT64_MAX / 2));
  // Capped at a century, so the end still fits the links' clock.
  std::int64_t life = 0;
  if (__builtin_sub_overflow(until, *answer.answered_at, &life)) life = INT64_MAX;
  life = std::min<std::int64_t>(life, 100LL * 365 * 86400);
  if (life <= 0) return std::nullopt;
  const std::int64_t life_ms = life * 1000;
  return std::chrono::milliseconds(life_ms - std::min<std::int64_t>(kMarginSecs * 1000, life_ms / 2));
}
}  // namespace

struct ChunkLinks::Request {
  std::string requester;
  std::chrono::nanoseconds sent{0};
  std::future<std::expected<records::ChunkUrlsResponse, errors::CoreError>> answer;
  std::jthread worker;
};

ChunkLinks::ChunkLinks(std::string build_id, std::shared_ptr<ChunkSource> source,
                       std::vector<std::string_view> wanted, MonotonicNow now)
    : build_id_(std::move(build_id)),
      source_(std::move(source)),
      now_(std::move(now)),
      wanted_(std::move(wanted)) {
  skip_.resize(wanted_.size() + 1);
  std::iota(skip_.begin(), skip_.end(), std::size_t{0});
  by_sha_.resize(wanted_.size());
  std::iota(by_sha_.begin(), by_sha_.end(), std::size_t{0});
  std::ranges::sort(by_sha_, [this](std::size_t a, std::size_t b) { return wanted_[a] < wanted_[b]; });
}

// The request thread holds only copies, so it can outlive this object once parked; otherwise joining it
// here waits for a request in flight to end.
ChunkLinks::~ChunkLinks() {
  if (request_ && park_ && request_->worker.joinable()) park_(std::move(request_->worker));
}

std::optional<std::string> ChunkLinks::get_locked(std::string_view sha256,
                                                  std::chrono::nanoseconds now) const {
  const auto it = links_.find(sha256);
  if (it == links_.end()) return std::nullopt;
  if (now >= it->second.expires_at) return std::nullopt;
  return it->second.url;
}

std::optional<std::string> ChunkLinks::get(std::string_view sha256) const {
  const auto now = now_();
  std::lock_guard lock(links_mutex_);
  return get_locked(sha256, now);
}

void ChunkLinks::refused(std::string_view sha256, std::string_view url) {
  std::lock_guard lock(links_mutex_);
  const auto it = links_.find(sha256);
  if (it == links_.end() || it->second.url != url) return;
  const std::uint64_t batch = it->second.batch;
  std::erase_if(links_, [batch](const auto& entry) { return entry.second.batch == batch; });
}

void ChunkLinks::mark_done(std::string_view sha256) {
  // The wanted list and its sorted positions never change, so finding the entries needs no lock.
  const auto [first, last] =
      std::ranges::equal_range(by_sha_, sha256, {}, [this](std::size_t i) { return wanted_[i]; });
  if (first != last) {
    std::lock_guard lock(done_mutex_);
    for (auto it = first; it != last; ++it) skip_[*it] = *it + 1;
  }
  std::lock_guard lock(links_mutex_);
  if (const auto it = links_.find(sha256); it != links_.end()) links_.erase(it);
}

std::size_t ChunkLinks::next_open(std::size_t at) {
  // Halving the way on each step keeps every later walk over the same done entries short.
  while (skip_[at] != at) {
    skip_[at] = skip_[skip_[at]];
    at = skip_[at];
  }
  return at;
}

std::uint64_t ChunkLinks::batch_visits() const {
  std::lock_guard lock(done_mutex_);
  return visits_;
}

std::vector<std::string> ChunkLinks::batch_for(std::string_view requester) {
  const auto now = now_();
  std::vector<std::string> batch{std::string(requester)};
  batch.reserve(kMaxBatch);
  std::lock_guard done_lock(done_mutex_);
  std::lock_guard wanted_lock(wanted_mutex_);
  std::lock_guard links_lock(links_mutex_);
  for (std::size_t i = next_open(0); i < wanted_.size() && batch.size() < kMaxBatch; i = next_open(i + 1)) {
    ++visits_;
    const auto& sha = wanted_[i];
    if (sha == requester || get_locked(sha, now)) continue;
    batch.emplace_back(sha);
  }
  return batch;
}

bool ChunkLinks::request_in_flight() const {
  return request_ != nullptr;
}

bool ChunkLinks::start_request(std::string_view requester) {
  if (request_) return false;
  auto batch = batch_for(requester);
  auto request = std::make_unique<Request>();
  request->requester = std::string(requester);
  request->sent = now_();
  std::promise<std::expected<records::ChunkUrlsResponse, errors::CoreError>> promise;
  request->answer = promise.get_future();
  request->worker = std::jthread(
      [source = source_, build_id = build_id_, batch = std::move(batch),
       promise = std::move(promise)]() mutable { promise.set_value(source->chunk_urls(build_id, batch)); });
  request_ = std::move(request);
  return true;
}

std::optional<std::pair<std::string, ChunkLinks::Answer>> ChunkLinks::poll_request(
    std::chrono::milliseconds max_wait) {
  if (!request_) return std::nullopt;
  if (request_->answer.wait_for(max_wait) != std::future_status::ready) return std::nullopt;
  auto result = request_->answer.get();
  std::string requester = std::move(request_->requester);
  const std::chrono::nanoseconds sent = request_->sent;
  request_.reset();  // joins the finished worker
  if (!result) return std::pair{std::move(requester), Answer(std::unexpected(std::move(result.error())))};
  // Counted from the asking, before the store stamped its answer, so the links never outlast its count.
  const auto lifetime = link_lifetime(*result);
  const std::chrono::nanoseconds expiry = lifetime ? sent + *lifetime : std::chrono::nanoseconds::max();
  std::optional<std::string> own;
  {
    std::lock_guard lock(links_mutex_);
    const std::uint64_t batch = ++batches_;
    if (const auto it = result->urls.find(requester); it != result->urls.end()) own = it->second;
    for (auto& [sha, url] : result->urls)
      links_.insert_or_assign(sha, ChunkLink{std::move(url), expiry, batch});
  }
  if (!own) {
    return std::pair{requester, Answer(std::unexpected(errors::CoreError::server(
                                    200, "missing-url", "no link for chunk " + requester)))};
  }
  return std::pair{std::move(requester), Answer(std::move(*own))};
}

}  // namespace tarvel::download
