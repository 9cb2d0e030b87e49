/*
 * Turns sign-in failures into a code, a sentence for the user and the request error that callers
 * of the API get. Each kind is cast to an index into a constant table, so the rows must stand in
 * the order of their enum; fill then puts the detail into the row's template. A callback failure
 * keeps its own CallbackError, which supplies the code and whose finished text becomes the detail.
 */
#include "tarvel/auth/auth_error.hpp"

#include <cstdlib>
#include <utility>

namespace tarvel::auth {
namespace {

struct KindTexts {
  std::string_view code;
  std::string_view text;
};

// The last two kinds share a code, so only the text tells them apart.
constexpr KindTexts kCallbackTexts[] = {
    {"state-mismatch", "the sign-in answer did not match this sign-in (state mismatch)"},
    {"sign-in-denied", "Tarvel ID did not sign you in: {}"},
    {"callback-invalid", "the sign-in answer had no code"},
    {"callback-invalid", "the sign-in listener failed: {}"},
};

constexpr std::string_view kIdTokenTexts[] = {
    "the ID token is malformed",
    "the ID token uses an algorithm that is not allowed ({})",
    "no key in the issuer's key set matches the ID token",
    "the ID token's signature does not verify",
};

// Every template holds at most one "{}".
std::string fill(std::string_view pattern, std::string_view payload) {
  // A template without "{}" drops the payload. The payload is not scanned again, so a "{}" inside
  // it stays as it is: "a {} b" with "x" gives "a x b".
  const auto at = pattern.find("{}");
  if (at == std::string_view::npos) return std::string(pattern);
  std::string out;
  out.reserve(pattern.size() + payload.size());
  out.append(pattern.substr(0, at));
  out.append(payload);
  out.append(pattern.substr(at + 2));
  return out;
}

}  // namespace

// The Callback row has an empty code because code() asks the CallbackError instead.
const AuthErrorTexts kAuthErrorTexts[AuthError::kKindCount] = {
    {AuthError::Kind::AuthConfig, "auth-config", "{}"},
    {AuthError::Kind::Network, "network", "Couldn't reach Tarvel ID ({})."},
    {AuthError::Kind::IssuerInvalid, "issuer-invalid", "Tarvel ID's settings can't be used: {}."},
    {AuthError::Kind::Browser, "browser", "Couldn't open the browser: {}."},
    {AuthError::Kind::SignInTimeout, "sign-in-timeout", "Sign-in took too long. Try again."},
    {AuthError::Kind::SignInCancelled, "sign-in-cancelled", "Sign-in was cancelled."},
    {AuthError::Kind::Callback, "", "Sign-in failed: {}."},
    {AuthError::Kind::NonceMismatch, "nonce-mismatch",
     "Sign-in failed: the answer doesn't belong to this sign-in (nonce mismatch)."},
    {AuthError::Kind::IdTokenInvalid, "id-token-invalid",
     "Sign-in failed: Tarvel ID's ID token can't be trusted ({})."},
    {AuthError::Kind::TokenRefused, "token-refused", "Tarvel ID refused: {}."},
    {AuthError::Kind::NotSignedIn, "not-signed-in", "You're not signed in."},
    {AuthError::Kind::TokenStoreFailed, "token-store", "Couldn't keep the sign-in on this computer: {}."},
};

std::string_view CallbackError::code() const {
  return kCallbackTexts[static_cast<std::size_t>(kind_)].code;
}

std::string CallbackError::fmt() const {
  return fill(kCallbackTexts[static_cast<std::size_t>(kind_)].text, detail_);
}

std::string IdTokenError::fmt() const {
  return fill(kIdTokenTexts[static_cast<std::size_t>(kind_)], detail_);
}

AuthError AuthError::make(Kind kind, std::string text) {
  // Callback errors carry their own record; making one without it is our own bug.
  if (kind == Kind::Callback) std::abort();
  return AuthError(kind, std::move(text), CallbackError::no_code());
}

AuthError AuthError::callback(CallbackError error) {
  // Formatted before `error` is moved into the record. The two templates nest: "the sign-in answer
  // had no code" ends up as "Sign-in failed: the sign-in answer had no code."
  std::string text = error.fmt();
  return AuthError(Kind::Callback, std::move(text), std::move(error));
}

std::string AuthError::code() const {
  if (kind_ == Kind::Callback) return std::string(callback_.code());
  return std::string(kAuthErrorTexts[static_cast<std::size_t>(kind_)].code);
}

std::string AuthError::fmt() const {
  return fill(kAuthErrorTexts[static_cast<std::size_t>(kind_)].message, detail_);
}

api::ErrorParts AuthError::into_parts() const {
  return {code(), fmt(), kind_ == Kind::Network};
}

api::RequestError request_error_from_auth_error(AuthError error) {
  // An unreachable service stays apart from answers that were refused or could not be used. The
  // default takes the remaining kinds, such as a failed token store, and would also take any kind
  // added later without a case here.
  switch (error.kind()) {
    case AuthError::Kind::Network:
      return api::RequestError::sign_in("network", error.fmt());
    case AuthError::Kind::IssuerInvalid:
    case AuthError::Kind::TokenRefused:
    case AuthError::Kind::IdTokenInvalid:
      return api::RequestError::sign_in("auth", error.fmt());
    case AuthError::Kind::NotSignedIn:
      return api::RequestError::not_signed_in();
    default:
      return api::RequestError::auth(error.fmt());
  }
}

}  // namespace tarvel::auth
