#pragma once
// The error of every store API call, its code words and user messages, and the three ways other
// subsystems sort it: as an error value with an offline flag, as a cloud-save outcome and as a core error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "tarvel/errors/core_error.hpp"
#include "tarvel/net/http_client.hpp"
#include "tarvel/records/api_error.hpp"

namespace tarvel::api {

/// How long a store that says it is busy without saying for how long is left before it is asked again.
inline constexpr std::uint64_t kBusyRetrySecs = 5;

/// An error value (code and message) plus the offline flag: `network` true means the server could not be
/// reached or is failing, so a cached copy may stand in.
struct ErrorParts {
  std::string code{};
  std::string message{};
  bool network = false;
  /// Set when the store answered that it is overloaded (503 or 429): it is there, only busy, and asks to
  /// be asked again after this many seconds (its Retry-After, or `kBusyRetrySecs` when it gave none).
  std::optional<std::uint64_t> busy_retry_secs{};

  bool operator==(const ErrorParts&) const = default;
};

class RequestError {
 public:
  /// No bearer token could be had, or the server refused it and no fresh one could be had.
  struct NotSignedIn {
    bool operator==(const NotSignedIn&) const = default;
  };
  /// The server answered 404.
  struct NotFound {
    bool operator==(const NotFound&) const = default;
  };
  /// No answer, a time-out, a broken body or a refused address; `text` says which, never naming it.
  struct Network {
    std::string text{};
    bool operator==(const Network&) const = default;
  };
  /// Any other non-2xx answer.
  struct Server {
    std::string code{};
    std::string message{};
    std::uint16_t status = 0;
    /// The answer's Retry-After in seconds, kept for an overloaded answer (5xx or 429) that ended the call.
    std::optional<std::uint64_t> retry_after{};
    bool operator==(const Server&) const = default;
  };
  /// A save commit refused because the cloud save moved on.
  struct SaveConflict {
    records::SaveConflictHead conflict{};
  };
  /// A 2xx answer whose body is not the expected record; `text` is the reader's error.
  struct Decode {
    std::string text{};
    bool operator==(const Decode&) const = default;
  };
  /// The account service failed to give a token for another reason; `text` is its own message.
  struct Auth {
    std::string text{};
    bool operator==(const Auth&) const = default;
  };
  /// The identity service could not renew the sign-in just now (no answer, an error status, an answer
  /// that can't be used, a renewal that takes too long) and the sign-in stands. `code` and `text` are the
  /// account error's own ("network" or "auth", and its sentence). Of the network class, so a saved copy
  /// may stand in; the store was not asked, so it says nothing of the store.
  struct SignIn {
    std::string code{};
    std::string text{};
    bool operator==(const SignIn&) const = default;
  };

  using Kind = std::variant<NotSignedIn, NotFound, Network, Server, SaveConflict, Decode, Auth, SignIn>;

  /// From any one variant: `RequestError err = RequestError::NotFound{};`.
  template <class T>
  requires(std::is_constructible_v<Kind, T&&> && !std::is_same_v<std::remove_cvref_t<T>, RequestError>)
      RequestError(T&& kind)
      : kind_(std::forward<T>(kind)) {}  // NOLINT(google-explicit-constructor)

  static RequestError not_signed_in() { return NotSignedIn{}; }
  static RequestError not_found() { return NotFound{}; }
  static RequestError network(std::string text) { return Network{std::move(text)}; }
  static RequestError server(std::uint16_t status, std::string code, std::string message) {
    return Server{std::move(code), std::move(message), status};
  }
  static RequestError decode(std::string text) { return Decode{std::move(text)}; }
  static RequestError auth(std::string text) { return Auth{std::move(text)}; }
  static RequestError sign_in(std::string code, std::string text) {
    return SignIn{std::move(code), std::move(text)};
  }

  const Kind& kind() const { return kind_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&kind_);
  }

  /// "not-signed-in", "not-found", "network", the server's code, "save-conflict", "decode", "auth", and
  /// for SignIn its own code.
  std::string code() const;
  /// The user message, for example "Couldn't reach the Tarvel Launcher server (timed out).".
  std::string message() const;
  /// Network, SignIn, and Server with status 500 or more or 429.
  bool is_network_class() const;
  /// {code(), message(), is_network_class()}, and for a 503 or 429 how long the store asks to be left.
  ErrorParts into_parts() &&;

 private:
  Kind kind_;
};

/// How a cloud-save upload or download sees a failed call.
struct SyncFailure {
  struct Offline {};
  struct Failed {
    std::string code{};
    std::string message{};
  };
  struct Conflict {
    records::SaveConflictHead conflict{};
  };
  std::variant<Offline, Failed, Conflict> kind{};
};

/// Network-class errors are Offline, a save conflict is Conflict, every other error is Failed with its
/// code and user message. Never fails.
SyncFailure classify_sync_error(RequestError error);

/// The download core's view of an API error: NotSignedIn, NotFound, Network and Server keep their kind;
/// Decode becomes Network "unreadable answer: {text}"; SignIn becomes Network with its sentence (the job
/// waits as for the store); SaveConflict and Auth become Server with status 0, the error's code word and
/// its user message.
errors::CoreError core_error_from_request_error(RequestError error);

/// A non-2xx answer (other than a retried one or a 401) as an error: 409 with a save-conflict body gives
/// SaveConflict, 404 NotFound, a readable error body Server with its code and message, anything else
/// Server "http-{status}" / "The server answered {status}.". Never fails.
RequestError http_status_error(std::uint16_t status, std::string_view body);

/// A short text for a failed exchange: "timed out", "can't connect", or the client's own description
/// with the request's address, and its host (with or without the port), taken out. Never names the server.
std::string network_error_text(const net::TransportError& error);

}  // namespace tarvel::api
