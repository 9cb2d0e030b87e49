#pragma once
// The one road of every cached answer of the account service, generic over the record: after the
// caller checked its input and made the key, the request goes behind the gate; a good answer is
// written to the cache as the record's JSON value (not the server's text) with the clock's time text
// and its pictures are prefetched; a failure of the network class is answered from the cached copy,
// its pictures inlined, read back by the record's value reader (a library's read from its text, its
// pictures kept apart); any other failure is returned as it is.
// A view with a saved copy never waits long for a server that holds its requests (`fetch_or_cache_with`).

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarvel/api/endpoints.hpp"
#include "tarvel/api/request.hpp"
#include "tarvel/json/codec.hpp"
#include "tarvel/offline/account.hpp"
#include "tarvel/offline/answer_progress.hpp"
#include "tarvel/offline/cached.hpp"
#include "tarvel/offline/errors.hpp"
#include "tarvel/offline/images.hpp"
#include "tarvel/records/library.hpp"

namespace tarvel::offline::account {

/// Whether an ask of a request under way was answered its saved copy before the request ended; one lock
/// orders the two sides, so either the ask finds the request over or the request finds the copy shown.
class CopyShown {
 public:
  /// An ask is about to answer the copy: false when the request has ended meanwhile (take its outcome).
  bool shown() {
    const std::lock_guard lock(mu_);
    if (!ended_) shown_ = true;
    return !ended_;
  }
  /// The request has ended (its outcome set): true when an ask was answered the copy.
  bool ended() {
    const std::lock_guard lock(mu_);
    ended_ = true;
    return shown_;
  }

 private:
  std::mutex mu_;
  bool shown_ = false;
  bool ended_ = false;
};

/// The cached copy under `key` with its pictures inlined, or `offline_not_cached_error`.
std::expected<cache::Entry, api::ErrorParts> cached_copy(OfflineAccount& account, const std::string& key);
/// Writes the value `write_data` writes (see `OfflineCache::write_with`) under `key` with the clock's
/// time text (a failed write is dropped), then starts the prefetch of the pictures at `image_urls`
/// (sorted, each once).
void keep_fresh_copy(OfflineAccount& account, const std::string& key,
                     const std::function<void(json::TextWriter&)>& write_data,
                     std::vector<std::string> image_urls);

/// The picture addresses the record's JSON value names (`images::collect_image_urls`); a library, the
/// longest answer, is read without building its value.
template <class T>
std::vector<std::string> image_urls_of(const T& record) {
  if constexpr (std::is_same_v<T, records::LibraryResponse>) {
    return images::collect_image_urls(record);
  } else {
    return images::collect_image_urls(json::to_json_value(record));
  }
}

/// Writes the record's JSON value under `key` (its text written straight from the record, without the
/// value), then starts the picture prefetch.
template <class T>
void keep_fresh_copy(OfflineAccount& account, const std::string& key, const T& record) {
  keep_fresh_copy(
      account, key, [&](json::TextWriter& w) { json::write_value(w, record); }, image_urls_of(record));
}

/// The steps after the request: `fetched` is the request's outcome behind the gate (its refusals and
/// network-class failures fall back to the cache).
template <class T>
std::expected<Cached<T>, api::ErrorParts> answer_with_cache(OfflineAccount& account, const std::string& key,
                                                            std::expected<T, api::ErrorParts> fetched) {
  if (fetched) {
    keep_fresh_copy(account, key, *fetched);
    return Cached<T>{std::move(*fetched), false, std::nullopt};
  }
  if (!fetched.error().network) return std::unexpected(std::move(fetched.error()));
  // A busy store is there: its copy stands in, or the person is told it is busy, never offline.
  const std::optional<std::uint64_t> busy = fetched.error().busy_retry_secs;
  const auto not_cached = [&] { return busy ? store_busy_error(*busy) : offline_not_cached_error(); };
  if constexpr (std::is_same_v<T, records::LibraryResponse>) {
    // A library's games share a few pictures, which travel apart from it (`library_with_pictures`):
    // inlined, a picture shared by 50,000 games would be 50,000 copies of its data: URL. Its copy, the
    // longest, is read straight into the record, without a JSON value of every game.
    auto entry = account.cache().read_record<T>(key);
    if (!entry) return std::unexpected(not_cached());
    return Cached<T>{std::move(entry->data), true, std::move(entry->cached_at), busy};
  }
  auto entry = cached_copy(account, key);
  if (!entry) return std::unexpected(not_cached());
  auto record = json::from_json_value<T>(std::move(entry->data));
  if (!record) return std::unexpected(not_cached());
  return Cached<T>{std::move(*record), true, std::move(entry->cached_at), busy};
}

/// The whole road for one request: `send(answered)` gives its outcome behind the gate, telling
/// `answered(false)` at each sign that the server answers (a 2xx head, each piece of its body) and
/// `answered(true)` once its part is over. With a saved copy under `key` the request runs on the
/// account's workers, shared with every other ask of the same key while it is under way; the view answers
/// the copy as offline as soon as the server lets `saved_copy_wait` (longer after slow answers) pass without
/// a sign, while the request goes on and keeps its answer (and its count for reachability) for the next ask.
/// An answer that keeps coming is waited for, and once it is in, so is the launcher's reading and keeping of
/// it: a library of 100,000 games takes longer than the wait to come and to decode, and its saved copy longer
/// still. With nothing saved, or the gate shut, the request runs on the caller's thread as always.
template <class T, class Send>
std::expected<Cached<T>, api::ErrorParts> fetch_or_cache_with(OfflineAccount& account, const std::string& key,
                                                              Send send) {
  using Outcome = std::expected<T, api::ErrorParts>;
  // The outcome and how many asks share it: a lone asker takes the record rather than copying it (a
  // library of 10,000 games is tens of thousands of strings).
  struct Shared {
    Outcome outcome;
    std::size_t asks = 0;
  };
  struct Flight {
    std::shared_future<Shared> outcome;
    std::shared_ptr<AnswerProgress> progress;
    std::shared_ptr<CopyShown> copy_shown;
  };
  if (auto allowed = account.gate(); !allowed)
    return answer_with_cache<T>(account, key, std::unexpected(std::move(allowed.error())));
  if (account.in_flight().take_landed(key)) {
    // The view showed its saved copy and has been told the fresh answer landed since: that is the copy now.
    auto landed = answer_with_cache<T>(account, key, std::unexpected(server_unreachable_error()));
    if (landed) return Cached<T>{std::move(landed->data), false, std::nullopt};
  }
  std::error_code error;
  if (!account.workers() || !std::filesystem::exists(account.cache().path_of(key), error))
    return answer_with_cache<T>(account, key, send(account.timing_answers({})));

  const Flight flight = account.in_flight().share<Flight>(key, [&](const std::string& slot) {
    auto promise = std::make_shared<std::promise<Shared>>();
    auto progress = std::make_shared<AnswerProgress>();
    auto copy_shown = std::make_shared<CopyShown>();
    Flight shared{promise->get_future().share(), progress, copy_shown};
    // The account waits for its background tasks before it goes away, and the exit's cancel of the API
    // client ends a held request, so the reference stays good and closing does not wait on the server.
    account.keep_image_task(account.workers()->submit(
        [&account, key, slot, promise, progress, copy_shown, send = std::move(send)] {
          const std::function<void(bool)> tell =
              account.timing_answers([&progress](bool over) { progress->tell(over); });
          Outcome fetched = send(tell);
          tell(true);  // a refusal at the gate never reached the server
          if (fetched) keep_fresh_copy(account, key, *fetched);
          // Closed to new asks first, so the count of readers is final when they read.
          const std::size_t asks = account.in_flight().finish(slot);
          const bool fresh = fetched.has_value();
          promise->set_value(Shared{std::move(fetched), asks});
          if (copy_shown->ended() && fresh) {
            // The page asks again on the account event and gets the answer just kept.
            account.in_flight().note_landed(key);
            account.publish_status();
          }
        }));
    return shared;
  });

  if (!flight.progress->wait_while_answering(account.saved_copy_wait())) {
    if (flight.copy_shown->shown()) {
      auto saved = answer_with_cache<T>(account, key, std::unexpected(server_unreachable_error()));
      if (saved) return saved;
    }
    // The copy could not be read after all: wait for the request, as a view with nothing saved does.
  }
  const Shared& shared = flight.outcome.get();
  if (shared.outcome && shared.asks == 1) {
    // No other ask holds this outcome: the shared state's value is this call's alone to take.
    return Cached<T>{std::move(*const_cast<Outcome&>(shared.outcome)), false, std::nullopt};
  }
  if (shared.outcome) return Cached<T>{*shared.outcome, false, std::nullopt};
  return answer_with_cache<T>(account, key, std::unexpected(shared.outcome.error()));
}

/// The whole road for one API request whose 2xx body reads as T: a view a person asked for, so an
/// overloaded store is waited on at most `api::kClickServerWait`.
template <class T>
std::expected<Cached<T>, api::ErrorParts> fetch_or_cache(OfflineAccount& account, const std::string& key,
                                                         api::ApiRequest request) {
  request.server_wait_budget = api::kClickServerWait;
  return fetch_or_cache_with<T>(account, key, [&account, request](const std::function<void(bool)>& answered) {
    return api::send_through_gate<T>(account, [&] { return api::send_and_decode<T>(request, answered); });
  });
}

}  // namespace tarvel::offline::account
