#include "tarvel/offline/account.hpp"

#include <chrono>
#include <limits>
#include <utility>

#include "tarvel/contracts/encoding.hpp"
#include "tarvel/offline/cached_read.hpp"
#include "tarvel/offline/errors.hpp"
#include "tarvel/records/answers.hpp"

namespace tarvel::offline {
namespace {

// GET games/{slug} for a valid slug, retried, the token sent when there is one.
api::ApiRequest game_request(OfflineAccount& account, std::string_view slug) {
  return api::ApiRequest{.client = account.api(),
                         .method = "GET",
                         .url = api::api_endpoint_url(*account.api(), {"games", slug}),
                         .retry = true,
                         .token = api::TokenUse::IfAvailable,
                         .max_answer_bytes = api::kMaxPageAnswerBytes};
}

}  // namespace

std::uint64_t image_cache_cap(std::uint64_t mib) {
  constexpr std::uint64_t kMib = 1024 * 1024;
  if (mib > std::numeric_limits<std::uint64_t>::max() / kMib)
    return std::numeric_limits<std::uint64_t>::max();
  return mib * kMib;
}

OfflineAccount::OfflineAccount(OfflineAccountParts parts)
    : cache_(parts.cache_folder),
      images_(parts.cache_folder, image_cache_cap(parts.image_cache_mib)),
      people_(std::move(parts.people)),
      api_(std::move(parts.api)),
      events_(std::move(parts.events)),
      clock_(std::move(parts.clock)),
      workers_(std::move(parts.workers)),
      device_id_(std::move(parts.device_id)),
      auth_(std::move(parts.auth)),
      settings_path_(std::move(parts.settings_path)),
      offline_mode_(parts.offline_mode),
      saved_copy_wait_(parts.saved_copy_wait),
      probe_waits_(parts.probe_waits) {
  if (auth_) {
    // The identity service's standing is the page's to know, and its prober's to act on.
    auth_->listen({.served_changed =
                       [this](bool served) {
                         if (!served) start_prober();
                         publish_status();
                       },
                   .ended = [this] { publish_signed_out(); }});
  }
}

// A view's background request holds a reference to the account, so the account waits for its tasks
// before it goes away (after the exit's cancel, a held request ends at once).
OfflineAccount::~OfflineAccount() {
  if (auth_) auth_->listen({});
  // A prober's request still out ends at the cancel, so the join does not wait on the server.
  if (stop_prober()) {
    if (api_) api::cancel_requests(*api_);
    prober_.join();
  }
  wait_for_image_tasks();
}

void OfflineAccount::set_offline_mode(bool on) {
  offline_mode_.store(on);
  if (!on) server_reachable_.store(true);
}

std::chrono::milliseconds OfflineAccount::saved_copy_wait() const {
  return saved_copy_wait_ + store_answer_wait();
}

std::chrono::milliseconds OfflineAccount::store_answer_wait() const {
  std::chrono::milliseconds slowest{0};
  {
    const std::lock_guard lock(answer_times_mu_);
    for (const auto took : answer_times_) slowest = std::max(slowest, took);
  }
  const auto wanted = std::min(slowest + slowest / 2, kLongestAnswerWait);
  return wanted > saved_copy_wait_ ? wanted - saved_copy_wait_ : std::chrono::milliseconds{0};
}

void OfflineAccount::note_answer_time(std::chrono::milliseconds took) {
  if (took > kLongestAnswerWait) return;
  const std::lock_guard lock(answer_times_mu_);
  answer_times_[answer_times_next_] = took;
  answer_times_next_ = (answer_times_next_ + 1) % answer_times_.size();
}

std::function<void(bool)> OfflineAccount::timing_answers(std::function<void(bool)> answering) {
  struct Timing {
    std::chrono::steady_clock::time_point sent = std::chrono::steady_clock::now();
    std::atomic<bool> noted{false};
  };
  return [this, timing = std::make_shared<Timing>(), answering = std::move(answering)](bool over) {
    if (!over && !timing->noted.exchange(true)) {
      note_answer_time(std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - timing->sent));
    }
    if (answering) answering(over);
  };
}

bool OfflineAccount::try_server_now() {
  if (offline_mode_.load() || !api_) return false;
  api::ApiRequest request{.client = api_,
                          .method = "GET",
                          .url = api::api_endpoint_url(*api_, {"games"}),
                          .token = api::TokenUse::NoToken,
                          .max_answer_bytes = api::kMaxPageAnswerBytes};
  request.url.append_query_pairs(api::query_pairs(json::to_json_value(records::PageQuery{std::nullopt, 1})));
  request.on_answering = timing_answers({});
  const auto answer = api::send_api_request(request);
  const bool answered = answer.has_value() || !answer.error().is_network_class();
  note_server_reachable(answered);
  return answered;
}

void OfflineAccount::when_reachable(std::function<void()> listener) {
  const std::lock_guard lock(probe_mu_);
  reachable_listeners_.push_back(std::move(listener));
}

void OfflineAccount::start_prober() {
  if (!probe_waits_) return;
  {
    const std::lock_guard lock(probe_mu_);
    if (!probe_stop_ && !prober_.joinable()) prober_ = std::thread([this] { probe_loop(); });
  }
  // The flag was stored before the lock above was taken, and the prober reads it under that lock
  // before it sleeps, so no mark goes unseen.
  probe_wake_.notify_all();
}

bool OfflineAccount::stop_prober() {
  bool started = false;
  {
    const std::lock_guard lock(probe_mu_);
    probe_stop_ = true;
    started = prober_.joinable();
  }
  probe_wake_.notify_all();
  return started;
}

// Idle while both servers serve. The store, once marked unreachable, gets one small request after each
// pause; the pause doubles with each request and starts short again only once the store has kept
// answering for the longest pause, so a store that answers the probe and fails the next request is not
// asked every second. The identity service, once it failed a renewal, gets one renewal each time its
// client's own pause has passed.
void OfflineAccount::probe_loop() {
  using Steady = std::chrono::steady_clock;
  const auto store_down = [this] { return !offline_mode_.load() && !server_reachable_.load(); };
  const auto sign_in_down = [this] { return !offline_mode_.load() && auth_ && !auth_->renewals_served(); };
  std::chrono::milliseconds pause = probe_waits_->first;
  // When the store gets its next probe; `kNone` while it is not down.
  constexpr Steady::time_point kNone = Steady::time_point::max();
  Steady::time_point store_due = kNone;
  std::unique_lock lock(probe_mu_);
  while (!probe_stop_) {
    if (!store_down()) store_due = kNone;
    if (!store_down() && !sign_in_down()) {
      if (!probe_wake_.wait_for(lock, probe_waits_->longest,
                                [&] { return probe_stop_ || store_down() || sign_in_down(); }))
        pause = probe_waits_->first;
      continue;
    }
    const auto now = Steady::now();
    if (store_down() && store_due == kNone) store_due = now + pause;
    auto wake = store_due;
    // None while a renewal is under way: it is looked at again after the longest pause.
    if (sign_in_down())
      wake = std::min(wake, now + auth_->renewal_pause_left().value_or(probe_waits_->longest));
    if (probe_wake_.wait_until(lock, wake,
                               [&] { return probe_stop_ || (store_down() && store_due == kNone); }))
      continue;
    lock.unlock();
    if (store_due != kNone && Steady::now() >= store_due && store_down()) {
      (void)try_server_now();
      pause = std::min(pause * 2, probe_waits_->longest);
      store_due = kNone;
    }
    if (sign_in_down() && auth_->renewal_pause_left() == std::chrono::milliseconds{0}) auth_->renew_now();
    lock.lock();
  }
}

std::expected<void, api::ErrorParts> OfflineAccount::gate() {
  if (offline_mode_.load()) return std::unexpected(offline_mode_error());
  if (!server_reachable_.load()) {
    const std::int64_t now = clock_->now_ms();
    const std::int64_t since = unreachable_since_ms_.load();
    std::int64_t elapsed = 0;
    // A wall clock set far back makes the difference negative: still inside the window.
    if (__builtin_sub_overflow(now, since, &elapsed)) elapsed = now < since ? INT64_MIN : INT64_MAX;
    if (elapsed < kUnreachableWindowMs) return std::unexpected(server_unreachable_error());
  }
  return {};
}

void OfflineAccount::note_server_reachable(bool answered) {
  if (!answered) unreachable_since_ms_.store(clock_->now_ms());
  const bool flipped = server_reachable_.exchange(answered) != answered;
  if (!answered) {
    start_prober();
    if (flipped) publish_status();
    return;
  }
  if (!flipped) return;
  publish_status();
  std::vector<std::function<void()>> listeners;
  {
    const std::lock_guard lock(probe_mu_);
    listeners = reachable_listeners_;
  }
  for (const auto& listener : listeners) listener();
}

void OfflineAccount::publish_signed_out() {
  // Said only while it is still true: a sign-in that came in between is what the page shows.
  if (people_ && people_->signed_in_person()) return publish_status();
  frontend::AccountStateEvent event{false, std::nullopt, std::string(kSignedOutBecause)};
  if (events_) events_->emit(std::move(event));
}

void OfflineAccount::publish_status() {
  std::optional<SignedInPerson> person = people_ ? people_->signed_in_person() : std::nullopt;
  frontend::AccountStateEvent event{person.has_value(), person ? std::move(person->name) : std::nullopt};
  if (events_) events_->emit(std::move(event));
}

// Every request of the play side is bound to the person it started under: a sign-out and another person's
// sign-in while it runs never hand it their token.
std::shared_ptr<const api::ApiClient> OfflineAccount::online_client() const {
  if (offline_mode_.load() || !server_reachable_.load()) return nullptr;
  const auto person = auth_ ? auth_->person() : std::nullopt;
  return client_as(person ? person->sub : std::string());
}

std::shared_ptr<const api::ApiClient> OfflineAccount::client_as(std::string_view sub) const {
  if (!auth_) return api_;
  if (auto bound = auth::client_for_account(api_, auth_, sub)) return bound;
  auto nobodys = std::make_shared<api::ApiClient>(*api_);
  nobodys->tokens = nullptr;
  return nobodys;
}

std::shared_ptr<const api::ApiClient> OfflineAccount::online_client_for(std::string_view subject) {
  if (offline_mode_.load() || !server_reachable_.load()) return nullptr;
  if (!auth_) return api_;
  return auth::client_for_account(api_, auth_, subject);
}

// Play never waits on a store already known not to answer: while the server is marked unreachable the
// play service's lookups take the saved copies at once, past the gate's window too. The account's own
// commands and its prober are what try the server again and mark it reachable. A store that answers is
// waited for however slow, on the caller's thread: a launch on the saved copy may run the game on an old
// save, and the player can go on without the answer. One that fails is asked once: the launch goes on.
play::BackendAnswer<records::LibraryResponse> OfflineAccount::library() {
  if (!server_reachable_.load()) return saved_library();
  auto sub = account::signed_in_person(*this);
  if (!sub) return std::unexpected(std::move(sub.error()));
  return account::answer_with_cache<records::LibraryResponse>(
      *this, cache::people_key(*sub, "library"),
      api::fetch_library(client_as(*sub), *this, timing_answers({}), false));
}

play::BackendAnswer<records::GameDetail> OfflineAccount::game(std::string_view slug) {
  if (!server_reachable_.load() || !contracts::encoding::is_slug(slug)) return saved_game(slug);
  api::ApiRequest request = game_request(*this, slug);
  request.retry = false;
  return account::answer_with_cache<records::GameDetail>(
      *this, cache::public_key("game-" + std::string(slug)),
      api::send_through_gate<records::GameDetail>(
          *this, [&] { return api::send_and_decode<records::GameDetail>(request, timing_answers({})); }));
}

play::BackendAnswer<records::LibraryResponse> OfflineAccount::saved_library() {
  auto sub = account::signed_in_person(*this);
  if (!sub) return std::unexpected(std::move(sub.error()));
  return account::answer_with_cache<records::LibraryResponse>(*this, cache::people_key(*sub, "library"),
                                                              std::unexpected(server_unreachable_error()));
}

play::BackendAnswer<records::GameDetail> OfflineAccount::saved_game(std::string_view slug) {
  if (!contracts::encoding::is_slug(slug))
    return std::unexpected(api::RequestError::not_found().into_parts());
  return account::answer_with_cache<records::GameDetail>(
      *this, cache::public_key("game-" + std::string(slug)), std::unexpected(server_unreachable_error()));
}

std::string OfflineAccount::signed_in_subject() {
  auto sub = account::signed_in_person(*this);
  return sub ? std::move(*sub) : std::string();
}

play::BackendAnswer<records::LibraryResponse> OfflineAccount::fresh_library() {
  if (!server_reachable_.load()) return std::unexpected(server_unreachable_error());
  return account::fresh_library(*this);
}

play::BackendAnswer<records::Page<records::NewsPost>> OfflineAccount::news_page(std::string_view slug) {
  return account::news_page(*this, slug, std::nullopt);
}

void OfflineAccount::keep_image_task(std::future<void> task) {
  const std::lock_guard lock(image_tasks_mu_);
  std::erase_if(image_tasks_, [](const std::future<void>& kept) {
    return kept.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
  image_tasks_.push_back(std::move(task));
}

void OfflineAccount::shutdown() {
  (void)stop_prober();
  if (api_) api::cancel_requests(*api_);
  if (auth_) auth_->shutdown();
}

void OfflineAccount::wait_for_image_tasks() {
  std::vector<std::future<void>> tasks;
  {
    const std::lock_guard lock(image_tasks_mu_);
    tasks.swap(image_tasks_);
  }
  for (std::future<void>& task : tasks) task.wait();
}

void OfflineAccount::when_signed_in(std::function<void()> listener) {
  const std::lock_guard lock(signed_in_mu_);
  signed_in_listeners_.push_back(std::move(listener));
}

void OfflineAccount::note_signed_in() {
  std::vector<std::function<void()>> listeners;
  {
    const std::lock_guard lock(signed_in_mu_);
    listeners = signed_in_listeners_;
  }
  for (const auto& listener : listeners) listener();
}

namespace account {

std::expected<void, api::ErrorParts> request_gate(OfflineAccount& account) {
  return account.gate();
}

void note_server_reachable(OfflineAccount& account, bool reachable) {
  account.note_server_reachable(reachable);
}

void publish_status(OfflineAccount& account) {
  account.publish_status();
}

std::expected<std::string, api::ErrorParts> signed_in_person(OfflineAccount& account) {
  std::optional<SignedInPerson> person =
      account.people() ? account.people()->signed_in_person() : std::nullopt;
  if (!person) return std::unexpected(api::RequestError::not_signed_in().into_parts());
  return std::move(person->sub);
}

std::expected<cache::Entry, api::ErrorParts> cached_copy(OfflineAccount& account, const std::string& key) {
  std::optional<cache::Entry> entry = account.cache().read(key);
  if (!entry) return std::unexpected(offline_not_cached_error());
  images::inline_cached_images(entry->data, account.images());
  return std::move(*entry);
}

void keep_fresh_copy(OfflineAccount& account, const std::string& key,
                     const std::function<void(json::TextWriter&)>& write_data,
                     std::vector<std::string> image_urls) {
  // A copy that could not be written only means the next offline answer is older.
  (void)account.cache().write_with(key, account.clock()->now_text(), write_data);
  prefetch_image_urls(account, std::move(image_urls));
}

std::expected<Cached<records::GameDetail>, api::ErrorParts> game(OfflineAccount& account,
                                                                 std::string_view slug) {
  if (!contracts::encoding::is_slug(slug))
    return std::unexpected(api::RequestError::not_found().into_parts());
  const std::string key = cache::public_key("game-" + std::string(slug));
  return fetch_or_cache<records::GameDetail>(account, key, game_request(account, slug));
}

std::expected<Cached<records::Page<records::GameSummary>>, api::ErrorParts> store_games(
    OfflineAccount& account, const std::optional<std::string>& cursor) {
  const std::string key = cache::public_key(cursor ? "games-" + *cursor : std::string("games"));
  api::ApiRequest request{.client = account.api(),
                          .method = "GET",
                          .url = api::api_endpoint_url(*account.api(), {"games"}),
                          .retry = true,
                          .token = api::TokenUse::IfAvailable,
                          .max_answer_bytes = api::kMaxPageAnswerBytes};
  request.url.append_query_pairs(
      api::query_pairs(json::to_json_value(records::PageQuery{cursor, std::nullopt})));
  return fetch_or_cache<records::Page<records::GameSummary>>(account, key, request);
}

std::expected<Cached<records::Page<records::NewsPost>>, api::ErrorParts> news_page(
    OfflineAccount& account, std::string_view slug, const std::optional<std::string>& cursor) {
  if (!contracts::encoding::is_slug(slug))
    return std::unexpected(api::RequestError::not_found().into_parts());
  const std::string key = cache::news_page_key(slug, cursor);
  api::ApiRequest request{.client = account.api(),
                          .method = "GET",
                          .url = api::api_endpoint_url(*account.api(), {"games", slug, "news"}),
                          .retry = true,
                          .token = api::TokenUse::IfAvailable,
                          .max_answer_bytes = api::kMaxPageAnswerBytes};
  request.url.append_query_pairs(
      api::query_pairs(json::to_json_value(records::PageQuery{cursor, std::nullopt})));
  return fetch_or_cache<records::Page<records::NewsPost>>(account, key, request);
}

std::expected<Cached<records::LibraryResponse>, api::ErrorParts> library(OfflineAccount& account) {
  auto sub = signed_in_person(account);
  if (!sub) return std::unexpected(std::move(sub.error()));
  const std::string key = cache::people_key(*sub, "library");
  return fetch_or_cache_with<records::LibraryResponse>(
      account, key,
      [&account, client = account.client_as(*sub)](const std::function<void(bool over)>& answered) {
        return api::fetch_library(client, account, answered, true, api::kClickServerWait);
      });
}

std::expected<LibraryAnswer, api::ErrorParts> library_with_pictures(OfflineAccount& account) {
  auto answer = library(account);
  if (!answer) return std::unexpected(std::move(answer.error()));
  std::optional<std::map<std::string, std::string>> pictures;
  if (answer->offline) pictures = images::cached_pictures(answer->data, account.images());
  return LibraryAnswer{.data = std::move(answer->data),
                       .offline = answer->offline,
                       .cached_at = std::move(answer->cached_at),
                       .pictures = std::move(pictures),
                       .busy_retry_secs = answer->busy_retry_secs};
}

std::expected<std::string, api::ErrorParts> library_text(OfflineAccount& account) {
  auto answer = library_with_pictures(account);
  if (!answer) return std::unexpected(std::move(answer.error()));
  std::string out;
  // A fresh answer and the saved copy hold the same games, give or take the few that changed since.
  const auto sub = signed_in_person(account);
  if (const auto saved = sub ? account.cache().room_for(cache::people_key(*sub, "library")) : std::nullopt) {
    // And a line break before each game and after the last.
    std::size_t room = *saved + 256 + answer->data.items.size() + 1;
    if (answer->pictures) {
      for (const auto& [url, data] : *answer->pictures) room += url.size() + data.size() + 8;
    }
    out.reserve(room);
  }
  json::TextWriter w(out, json::TextWriter::Layout::Compact);
  // Each game on a line of its own (the answer's object, then data, then items: depth 3): the page
  // reads a large library a slice of games at a time, never holding its thread for the whole text.
  w.break_lines_at(3);
  json::write_value(w, *answer);
  return out;
}

std::expected<Cached<records::LibraryResponse>, api::ErrorParts> fresh_library(OfflineAccount& account) {
  auto sub = signed_in_person(account);
  if (!sub) return std::unexpected(std::move(sub.error()));
  auto fetched = api::fetch_library(account.client_as(*sub), account);
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  keep_fresh_copy(account, cache::people_key(*sub, "library"), *fetched);
  return Cached<records::LibraryResponse>{std::move(*fetched), false, std::nullopt};
}

std::expected<Cached<records::Me>, api::ErrorParts> me(OfflineAccount& account) {
  auto sub = signed_in_person(account);
  if (!sub) return std::unexpected(std::move(sub.error()));
  const api::ApiRequest request{.client = account.client_as(*sub),
                                .method = "GET",
                                .url = api::api_endpoint_url(*account.api(), {"me"}),
                                .retry = true,
                                .token = api::TokenUse::Required};
  return fetch_or_cache<records::Me>(account, cache::people_key(*sub, "me"), request);
}

void refresh_library_after_claim(OfflineAccount& account) {
  auto sub = signed_in_person(account);
  if (!sub) return;
  auto library = api::fetch_library(account.client_as(*sub), account);
  if (!library) return;
  (void)account.cache().write_with(cache::people_key(*sub, "library"), account.clock()->now_text(),
                                   [&](json::TextWriter& w) { json::write_value(w, *library); });
}

}  // namespace account
}  // namespace tarvel::offline
