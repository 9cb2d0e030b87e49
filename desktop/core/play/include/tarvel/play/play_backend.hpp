#pragma once
// The play service's narrow view of the account side: device id, the API client while online, and the
// library, a game's details and its news with the account's offline fall-back.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tarvel/api/client.hpp"
#include "tarvel/api/request_error.hpp"
#include "tarvel/records/cached.hpp"
#include "tarvel/records/game_detail.hpp"
#include "tarvel/records/library.hpp"
#include "tarvel/records/page.hpp"

namespace tarvel::play {

/// The error of a backend fetch: {code, message}; `network` is the offline-class mark ("network",
/// "offline-mode", "offline-not-cached"), set when the server could not be used.
using BackendError = api::ErrorParts;

template <class T>
using BackendAnswer = std::expected<records::Cached<T>, BackendError>;

/// Implemented by the account service and handed to the play service as a shared handle. The fetches
/// block their thread until answered: call them from a task of the worker pool, never the window's thread.
class PlayBackend {
 public:
  virtual ~PlayBackend() = default;

  /// A copy of this computer's device id text.
  virtual std::string device_id() const = 0;
  /// The shared API client while offline mode is off and the server answered the last contact; null
  /// otherwise, which callers take as having no connection.
  virtual std::shared_ptr<const api::ApiClient> online_client() const = 0;
  /// The same, for the person `subject` alone: null unless they are signed in now, and its calls never
  /// carry anyone else's token. By default `online_client` while `signed_in_subject` is `subject`.
  virtual std::shared_ptr<const api::ApiClient> online_client_for(std::string_view subject);
  /// The client for what is done for `subject`, the person read as signed in before this call:
  /// `online_client_for` them, or `online_client` when that was nobody. A sign-in that lands between the
  /// two then leaves no client, never one with the newcomer's token for the earlier person's work.
  std::shared_ptr<const api::ApiClient> client_for_person(std::string_view subject);
  /// The signed-in person's library for a launch: the store's answer however long it takes, or the
  /// offline cache's when the store can't be used (a failed request, offline mode).
  virtual BackendAnswer<records::LibraryResponse> library() = 0;
  /// The game's details for a launch, the same way.
  virtual BackendAnswer<records::GameDetail> game(std::string_view slug) = 0;
  /// The first page of the game's news, fresh or from the offline cache.
  virtual BackendAnswer<records::Page<records::NewsPost>> news_page(std::string_view slug) = 0;
  /// The saved copy of the library alone, marked offline; sends nothing. None saved: "offline-not-cached".
  virtual BackendAnswer<records::LibraryResponse> saved_library();
  /// The saved copy of the game's details alone, marked offline; sends nothing.
  virtual BackendAnswer<records::GameDetail> saved_game(std::string_view slug);
  /// Who is signed in (their subject), whose library `library` answers; empty when nobody or unknown.
  virtual std::string signed_in_subject();
  /// The library from the store alone, never the saved copy (its reading is wasted on a caller that only
  /// wants fresh figures); by default `library`.
  virtual BackendAnswer<records::LibraryResponse> fresh_library();
  /// `listener` runs each time the store answers again after it could not be reached (on the thread that
  /// found out; it must only queue its work). By default never.
  virtual void when_reachable(std::function<void()> listener);
  /// `listener` runs each time a person signs in (on the thread that signed them in; it must only queue
  /// its work). By default never.
  virtual void when_signed_in(std::function<void()> listener);
};

}  // namespace tarvel::play
