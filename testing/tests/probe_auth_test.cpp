/*
 * Builds a login address and reads callback queries through the probe command, run in a shell, and
 * compares the whole printed line, newline included. Both tests go through auth_probe, which also
 * expects exit code 0.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <cstdio>
#include <string>

#include "probe_runner.hpp"

namespace {

std::string auth_probe(const std::string& args) {
  const auto outcome = probe(args);
  EXPECT_EQ(outcome.exit_code, 0) << args;
  return outcome.out;
}

// The address's own query `a=1` stays in front and its fragment `#f` stays last, with the new
// parameters between them.
TEST(ProbeAuth, AuthorizationUrl) {
  EXPECT_EQ(
      auth_probe("auth-url 'https://id.test/auth?a=1#f' 'a~b c' 49152 S N "
                 "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
      "{\"url\":\"https://id.test/"
      "auth?a=1&response_type=code&client_id=a%7Eb+c&redirect_uri=http%3A%2F%2F127."
      "0.0.1%3A49152%2Fcallback&scope=openid+profile+email+offline_access&state=S&nonce=N&code_challenge="
      "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM&code_challenge_method=S256#f\"}\n");
}

TEST(ProbeAuth, CallbackQuery) {
  // A repeated name yields its first value, names are percent-decoded before matching, and a bare
  // name has an empty value. A malformed escape is kept as typed, and null means the name is
  // absent.
  const std::pair<const char*, const char*> cases[] = {
      {"'code=a&code=b' code", "{\"value\":\"a\"}\n"}, {"'%63ode=x' code", "{\"value\":\"x\"}\n"},
      {"state state", "{\"value\":\"\"}\n"},           {"'a=%ZZ' a", "{\"value\":\"%ZZ\"}\n"},
      {"'x=1' state", "{\"value\":null}\n"},
  };
  for (const auto& [args, expected] : cases)
    EXPECT_EQ(auth_probe(std::string("callback-query ") + args), expected);
}

}  // namespace
