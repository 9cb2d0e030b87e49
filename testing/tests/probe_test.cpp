// The probe is a test tool, but every shell-level check relies on its exit codes and output shape.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>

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

}  // namespace
