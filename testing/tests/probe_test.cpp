// The probe is a test tool, but every shell-level check relies on its exit codes and output shape.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <cstdio>
#include <string>

namespace {

struct Outcome {
  int exit_code;
  std::string out;
};

Outcome probe(const std::string& args) {
  const std::string command = std::string(TARVEL_PROBE_PATH) + " " + args + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  const int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(Probe, UnknownOrMissingCommandIsAUsageError) {
  EXPECT_EQ(probe("").exit_code, 2);
  const auto unknown = probe("no-such-command");
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_TRUE(unknown.out.empty());
}

TEST(Probe, TextEncodingsAndPathRules) {
  const std::pair<const char*, const char*> cases[] = {
      {"check-path 'C:x'", "{\"ok\":false,\"error\":\"path-drive-letter\"}\n"},
      {"check-path 'a/b c.txt'", "{\"ok\":true}\n"},
      {"compare-versions 1.0.0-rc.01 1.0.0-rc.1", "{\"order\":\"equal\"}\n"},
      {"compare-versions 1.10.0 1.9.9", "{\"order\":\"greater\"}\n"},
      {"compare-versions 1.0 1.0.0", "{\"order\":\"none\"}\n"},
      {"version 1.2.3-rc.01+b",
       "{\"ok\":true,\"major\":\"1\",\"minor\":\"2\",\"patch\":\"3\",\"pre\":[\"rc\",\"01\"]}\n"},
      {"base64url AA==", "{\"ok\":false,\"error\":\"invalid-base64url\"}\n"},
      {"sha256-hex - </dev/null",
       "{\"sha256\":\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\"}\n"},
  };
  for (const auto& [args, line] : cases) {
    const auto outcome = probe(args);
    EXPECT_EQ(outcome.exit_code, 0) << args;
    EXPECT_EQ(outcome.out, line) << args;
  }
  EXPECT_EQ(probe("compare-versions 1.0.0").exit_code, 2);
}

}  // namespace
