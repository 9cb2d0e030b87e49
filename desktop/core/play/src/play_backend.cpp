/*
 * Answers for a backend that keeps no saved pages and knows no signed-in person: saved pages fail
 * with the offline error, and a fresh library is just the ordinary one.
 */
#include "tarvel/play/play_backend.hpp"

namespace tarvel::play {
namespace {

BackendError nothing_saved() {
  return BackendError{"offline-not-cached",
                      "You're offline, and this page hasn't been saved on this computer yet.", true};
}

}  // namespace

BackendAnswer<records::LibraryResponse> PlayBackend::saved_library() {
  return std::unexpected(nothing_saved());
}

BackendAnswer<records::GameDetail> PlayBackend::saved_game(std::string_view) {
  return std::unexpected(nothing_saved());
}

// Null unless `subject` is the one signed in, so a caller can't act for one person through
// another's client.
std::shared_ptr<const api::ApiClient> PlayBackend::online_client_for(std::string_view subject) {
  return signed_in_subject() == subject ? online_client() : nullptr;
}

std::shared_ptr<const api::ApiClient> PlayBackend::client_for_person(std::string_view subject) {
  return subject.empty() ? online_client() : online_client_for(subject);
}

std::string PlayBackend::signed_in_subject() {
  return {};
}

BackendAnswer<records::LibraryResponse> PlayBackend::fresh_library() {
  return library();
}

// The callback is dropped without being run.
void PlayBackend::when_reachable(std::function<void()>) {}

void PlayBackend::when_signed_in(std::function<void()>) {}

}  // namespace tarvel::play
