// A store API stand-in for runs of the real launcher: TLS on 127.0.0.1 under a test authority made at
// start. Prints one line, "<base address> <authority PEM file>", then serves until its standard input
// ends. GET /api/v1/games answers one page of the store.

#include <unistd.h>

#include <cstdio>
#include <string>

#include "tarvel/testing/http_server.hpp"
#include "tarvel/testing/test_authority.hpp"

int main() {
  const auto& authority = tarvel::testing::TestAuthority::shared();
  tarvel::testing::HttpServer server(authority);
  server.set_default(
      "GET", "/api/v1/games",
      tarvel::testing::Answer::json(
          R"({"items":[{"id":"g1","slug":"alpha","title":"Alpha","short":"A game.","capsuleUrl":null,)"
          R"("iconUrl":null,"platforms":["linux-x64"],"price":{"model":"free","display":"Free"},)"
          R"("releasedAt":null}],"nextCursor":null})"));
  const std::string line = server.base_url() + " " + authority.ca_file().string() + "\n";
  (void)::write(STDOUT_FILENO, line.data(), line.size());
  char buffer[256];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  server.stop();
  return 0;
}
