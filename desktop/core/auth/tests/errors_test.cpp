/*
 * Pins the codes, messages and network marks that sign-in failures turn into. The first test walks
 * the table kAuthErrorTexts itself, the second builds concrete errors and compares what code(),
 * fmt() and into_parts() make of them, and the third converts errors with
 * request_error_from_auth_error and compares what the API client would get. Expected texts are
 * written out in full instead of read from the table, so a change of wording or code has to be
 * repeated here.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tarvel/auth/auth_error.hpp"

namespace tarvel::auth {
namespace {

TEST(AuthErrorTexts, EveryKindHasACodeAndATemplateInDeclarationOrder) {
  std::set<std::string_view> codes;
  // A row's index must equal the numeric value of its kind, so swapping two rows or two
  // enumerators without the other fails here. The index is streamed to show which row is wrong.
  for (std::size_t i = 0; i < AuthError::kKindCount; ++i) {
    const auto& entry = kAuthErrorTexts[i];
    EXPECT_EQ(static_cast<std::size_t>(entry.kind), i);
    EXPECT_FALSE(entry.message.empty()) << i;
    // The Callback row leaves its code empty because the code comes from the CallbackError inside:
    // denied gives sign-in-denied, state_mismatch gives state-mismatch.
    if (entry.kind == AuthError::Kind::Callback) {
      EXPECT_TRUE(entry.code.empty());
    } else {
      EXPECT_FALSE(entry.code.empty()) << i;
      // insert() reports false in second for a code already seen, so two kinds sharing a code
      // fail.
      EXPECT_TRUE(codes.insert(entry.code).second) << entry.code;
    }
  }
  // Non-emptiness is all that is asked of these codes, not uniqueness: no_code and listener share
  // callback-invalid.
  const CallbackError callbacks[] = {CallbackError::state_mismatch(), CallbackError::denied("x"),
                                     CallbackError::no_code(), CallbackError::listener("x")};
  for (const auto& callback : callbacks) {
    EXPECT_FALSE(callback.code().empty());
    EXPECT_FALSE(callback.fmt().empty());
  }
}

TEST(AuthErrorTexts, CodesMessagesAndOfflineMark) {
  struct Case {
    AuthError error;
    std::string code;
    std::string message;
    bool network;
  };
  // Details are nested from the inside out: HS256 goes in parentheses into the ID token's reason,
  // which goes in parentheses into the sign-in message. The auth_config text, by contrast, is the
  // whole message.
  const Case cases[] = {
      {AuthError::callback(CallbackError::denied("access_denied (User said no)")), "sign-in-denied",
       "Sign-in failed: Tarvel ID did not sign you in: access_denied (User said no).", false},
      {AuthError::callback(CallbackError::state_mismatch()), "state-mismatch",
       "Sign-in failed: the sign-in answer did not match this sign-in (state mismatch).", false},
      {AuthError::callback(CallbackError::no_code()), "callback-invalid",
       "Sign-in failed: the sign-in answer had no code.", false},
      {AuthError::callback(CallbackError::listener("bad fd")), "callback-invalid",
       "Sign-in failed: the sign-in listener failed: bad fd.", false},
      {AuthError::id_token_invalid(IdTokenError::algorithm_not_allowed("HS256")), "id-token-invalid",
       "Sign-in failed: Tarvel ID's ID token can't be trusted (the ID token uses an algorithm that is not "
       "allowed (HS256)).",
       false},
      {AuthError::network("timed out"), "network", "Couldn't reach Tarvel ID (timed out).", true},
      {AuthError::auth_config("Sign-in isn't set up."), "auth-config", "Sign-in isn't set up.", false},
      {AuthError::issuer_invalid("an unreadable answer"), "issuer-invalid",
       "Tarvel ID's settings can't be used: an unreadable answer.", false},
      {AuthError::browser("no handler"), "browser", "Couldn't open the browser: no handler.", false},
      {AuthError::sign_in_timeout(), "sign-in-timeout", "Sign-in took too long. Try again.", false},
      {AuthError::sign_in_cancelled(), "sign-in-cancelled", "Sign-in was cancelled.", false},
      {AuthError::nonce_mismatch(), "nonce-mismatch",
       "Sign-in failed: the answer doesn't belong to this sign-in (nonce mismatch).", false},
      {AuthError::token_refused("invalid_grant"), "token-refused", "Tarvel ID refused: invalid_grant.",
       false},
      {AuthError::not_signed_in(), "not-signed-in", "You're not signed in.", false},
      {AuthError::token_store("keychain: locked"), "token-store",
       "Couldn't keep the sign-in on this computer: keychain: locked.", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.fmt(), c.message);
    EXPECT_EQ(c.error.into_parts(), (api::ErrorParts{c.code, c.message, c.network}));
  }
}

// What the identity service did falls back like a store that can't be reached (a saved copy, a game
// started offline) and names the identity service; this computer's own failures stay what they are.
TEST(AuthErrorTexts, AsTheApiClientsError) {
  // The conversion can change code and mark while keeping the message: token_refused has the parts
  // token-refused and false by itself, but auth and true here. token_store also becomes auth, yet
  // keeps false, so the code alone doesn't tell the two groups apart.
  const struct {
    AuthError error;
    api::ErrorParts parts;
    bool identity_service;
  } cases[] = {
      {AuthError::network("timed out"), {"network", "Couldn't reach Tarvel ID (timed out).", true}, true},
      {AuthError::token_refused("invalid_request"),
       {"auth", "Tarvel ID refused: invalid_request.", true},
       true},
      {AuthError::issuer_invalid("an unreadable answer"),
       {"auth", "Tarvel ID's settings can't be used: an unreadable answer.", true},
       true},
      {AuthError::id_token_invalid(std::string("it names someone else")),
       {"auth", "Sign-in failed: Tarvel ID's ID token can't be trusted (it names someone else).", true},
       true},
      {AuthError::token_store("keychain: locked"),
       {"auth", "Couldn't keep the sign-in on this computer: keychain: locked.", false},
       false},
      {AuthError::auth_config("no client id"), {"auth", "no client id", false}, false},
      {AuthError::not_signed_in(), {"not-signed-in", "You're not signed in.", false}, false},
  };
  for (const auto& c : cases) {
    auto error = request_error_from_auth_error(c.error);
    // The alternative has to be looked at first, since the next line moves from error.
    EXPECT_EQ(error.get_if<api::RequestError::SignIn>() != nullptr, c.identity_service) << c.parts.message;
    EXPECT_EQ(std::move(error).into_parts(), c.parts);
  }
}

}  // namespace
}  // namespace tarvel::auth
