#pragma once
// The one error of the account core: what failed during discovery, sign-in, token requests, ID-token
// checks, the session store and the API client's token source, with its code word and user message.

#include <cstdint>
#include <string>
#include <string_view>

#include "tarvel/api/request_error.hpp"

namespace tarvel::auth {

/// Why the answer at the loopback redirect was not a usable code.
class CallbackError {
 public:
  enum class Kind : std::uint8_t { StateMismatch, Denied, NoCode, Listener };

  static CallbackError state_mismatch() { return CallbackError(Kind::StateMismatch, {}); }
  /// `text`: the service's error code, then " (description)" when it gave one.
  static CallbackError denied(std::string text) { return CallbackError(Kind::Denied, std::move(text)); }
  static CallbackError no_code() { return CallbackError(Kind::NoCode, {}); }
  static CallbackError listener(std::string text) { return CallbackError(Kind::Listener, std::move(text)); }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  /// The code word of an AuthError that carries it.
  std::string_view code() const;
  /// "the sign-in answer had no code", "Tarvel ID did not sign you in: {detail}", ...
  std::string fmt() const;

  bool operator==(const CallbackError&) const = default;

 private:
  CallbackError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

/// Why an ID token could not be parsed or its signature not checked.
class IdTokenError {
 public:
  enum class Kind : std::uint8_t { Malformed, AlgorithmNotAllowed, NoMatchingKey, BadSignature };

  static IdTokenError malformed() { return IdTokenError(Kind::Malformed, {}); }
  /// `alg`: the header's algorithm, or "missing".
  static IdTokenError algorithm_not_allowed(std::string alg) {
    return IdTokenError(Kind::AlgorithmNotAllowed, std::move(alg));
  }
  static IdTokenError no_matching_key() { return IdTokenError(Kind::NoMatchingKey, {}); }
  static IdTokenError bad_signature() { return IdTokenError(Kind::BadSignature, {}); }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  std::string fmt() const;

  bool operator==(const IdTokenError&) const = default;

 private:
  IdTokenError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

class AuthError {
 public:
  enum class Kind : std::uint8_t {
    AuthConfig,
    Network,
    IssuerInvalid,
    Browser,
    SignInTimeout,
    SignInCancelled,
    Callback,
    NonceMismatch,
    IdTokenInvalid,
    TokenRefused,
    NotSignedIn,
    TokenStoreFailed,
  };
  static constexpr std::size_t kKindCount = 12;

  /// A kind with a text payload (every kind but Callback and the four without payload).
  static AuthError make(Kind kind, std::string text = {});
  static AuthError auth_config(std::string text) { return make(Kind::AuthConfig, std::move(text)); }
  static AuthError network(std::string text) { return make(Kind::Network, std::move(text)); }
  static AuthError issuer_invalid(std::string text) { return make(Kind::IssuerInvalid, std::move(text)); }
  static AuthError browser(std::string text) { return make(Kind::Browser, std::move(text)); }
  static AuthError sign_in_timeout() { return make(Kind::SignInTimeout); }
  static AuthError sign_in_cancelled() { return make(Kind::SignInCancelled); }
  static AuthError callback(CallbackError error);
  static AuthError nonce_mismatch() { return make(Kind::NonceMismatch); }
  static AuthError id_token_invalid(std::string text) { return make(Kind::IdTokenInvalid, std::move(text)); }
  static AuthError id_token_invalid(const IdTokenError& error) { return id_token_invalid(error.fmt()); }
  static AuthError token_refused(std::string text) { return make(Kind::TokenRefused, std::move(text)); }
  static AuthError not_signed_in() { return make(Kind::NotSignedIn); }
  static AuthError token_store(std::string text) { return make(Kind::TokenStoreFailed, std::move(text)); }

  Kind kind() const { return kind_; }
  /// The payload text; for Callback the callback error's own text.
  const std::string& detail() const { return detail_; }
  /// Only for Callback.
  const CallbackError* callback_error() const { return kind_ == Kind::Callback ? &callback_ : nullptr; }

  /// The stable code word, for example "sign-in-denied".
  std::string code() const;
  /// The user message, for example "Couldn't reach Tarvel ID (timed out).".
  std::string fmt() const;
  /// {code, message, network}: network is true for Network alone.
  api::ErrorParts into_parts() const;

  bool operator==(const AuthError&) const = default;

 private:
  AuthError(Kind kind, std::string detail, CallbackError callback)
      : kind_(kind), detail_(std::move(detail)), callback_(std::move(callback)) {}
  Kind kind_;
  std::string detail_;
  CallbackError callback_;  // meaningful for Callback only
};

/// Code word and message template ("{}" stands for the payload) of each kind, in declaration order.
/// Callback's code comes from the callback error, so its entry has no code.
struct AuthErrorTexts {
  AuthError::Kind kind;
  std::string_view code;
  std::string_view message;
};
extern const AuthErrorTexts kAuthErrorTexts[AuthError::kKindCount];

/// The token source's view of an account failure. What the identity service did (Network, and the answers
/// it gave that can't be used: IssuerInvalid, TokenRefused, IdTokenInvalid) is SignIn with the code
/// "network" or "auth" and the user message, so a call falls back as it does for a store that can't be
/// reached, without the store being marked; NotSignedIn stays itself; this computer's own failures
/// (AuthConfig, TokenStoreFailed and the sign-in flow's) are Auth with the user message.
api::RequestError request_error_from_auth_error(AuthError error);

}  // namespace tarvel::auth
