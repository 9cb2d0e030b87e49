#include <gtest/gtest.h>

#include <sys/wait.h>
#include <cstdio>
#include <string>

namespace {

std::string probe(const std::string& args) {
  const std::string command = std::string(TARVEL_PROBE_PATH) + " " + args + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  EXPECT_EQ(pclose(pipe), 0) << args;
  return out;
}

TEST(ProbeAuth, AuthorizationUrl) {
  EXPECT_EQ(
      probe("auth-url 'https://id.test/auth?a=1#f' 'a~b c' 49152 S N "
            "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
      "{\"url\":\"https://id.test/"
      "auth?a=1&response_type=code&client_id=a%7Eb+c&redirect_uri=http%3A%2F%2F127."
      "0.0.1%3A49152%2Fcallback&scope=openid+profile+email+offline_access&state=S&nonce=N&code_challenge="
      "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM&code_challenge_method=S256#f\"}\n");
}

TEST(ProbeAuth, CallbackQuery) {
  const std::pair<const char*, const char*> cases[] = {
      {"'code=a&code=b' code", "{\"value\":\"a\"}\n"}, {"'%63ode=x' code", "{\"value\":\"x\"}\n"},
      {"state state", "{\"value\":\"\"}\n"},           {"'a=%ZZ' a", "{\"value\":\"%ZZ\"}\n"},
      {"'x=1' state", "{\"value\":null}\n"},
  };
  for (const auto& [args, expected] : cases)
    EXPECT_EQ(probe(std::string("callback-query ") + args), expected);
}

}  // namespace
