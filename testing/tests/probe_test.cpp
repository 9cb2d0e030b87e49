// The probe is a test tool, but every shell-level check relies on its exit codes and output shape.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <cstdio>
#include <string>

#include "probe_runner.hpp"
#include "tarvel/testing/temp_dir.hpp"

namespace {

TEST(Probe, UnknownOrMissingCommandIsAUsageError) {
  EXPECT_EQ(probe("").exit_code, 2);
  // Standard output must stay empty on a usage error, so a script never takes an error text for a
  // result.
  const auto unknown = probe("no-such-command");
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_TRUE(unknown.out.empty());
}

TEST(Probe, TextEncodingsAndPathRules) {
  // Version parts compare as numbers, so 1.10.0 is above 1.9.9 and rc.01 equals rc.1, although
  // `version` still prints "01" as written. A text that is not a full version gives "none" instead
  // of an order. Padded base64url is refused. The hash shown is that of empty input.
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
  // A missing argument is a usage error, unlike the unreadable version above, which gets an answer
  // and exit code 0.
  EXPECT_EQ(probe("compare-versions 1.0.0").exit_code, 2);
}

TEST(Probe, TimeTextsAndSettingsFile) {
  // Times are milliseconds since 1970 in UTC, so -1 falls in the last millisecond of 1969. The
  // parser takes a leap day but not a lowercase `t`.
  EXPECT_EQ(probe("time-format -1").out, "{\"text\":\"1969-12-31T23:59:59.999Z\"}\n");
  EXPECT_EQ(probe("time-parse 2024-02-29T12:00:00.000Z").out, "{\"ms\":1709208000000}\n");
  EXPECT_EQ(probe("time-parse 2024-02-29t12:00:00.000Z").out, "{\"ms\":null}\n");
  EXPECT_EQ(probe("time-format 1.5").exit_code, 2);

  // The write and the read are separate processes, so the settings pass between them only through
  // this directory. Its path goes into the command unquoted and must therefore be a single plain
  // shell word.
  const tarvel::testing::TempDir temp;
  const std::string dir = temp.path().string();
  EXPECT_EQ(probe("settings-write " + dir + " '{\"theme\":\"dark\",\"zzz\":[1]}'").out, "{\"ok\":true}\n");
  // Settings that were never written come back with their defaults, and the unknown member `zzz`
  // survives the round trip.
  EXPECT_EQ(probe("settings-read " + dir).out,
            "{\"ok\":true,\"settings\":{\"schemaVersion\":1,\"theme\":\"dark\",\"libraryDir\":null,"
            "\"updateChannel\":\"stable\",\"checkForUpdates\":true,\"downloadLimitKib\":null,"
            "\"downloadConnections\":4,\"closeToTray\":false,\"zzz\":[1]}}\n");
  EXPECT_EQ(
      probe("settings-write " + dir + " '{\"theme\":\"Dark\"}'").out,
      "{\"ok\":false,\"kind\":\"argument\",\"text\":\"unknown variant `Dark`, expected one of `system`, "
      "`light`, `dark`\"}\n");
}

TEST(Probe, AddressesAndApiErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {"url-parse 'HTTP://User@127.1:80/a/../b?x#y'",
       "{\"href\":\"http://User@127.0.0.1/"
       "b?x#y\",\"scheme\":\"http\",\"username\":\"User\",\"password\":\"\","
       "\"host\":\"127.0.0.1\",\"port\":null,\"path\":\"/b\",\"query\":\"x\",\"fragment\":\"y\"}\n"},
      {"url-parse example.com", "{\"error\":\"no scheme\"}\n"},
      {"url-segment 'a b/c'", "{\"segment\":\"a%20b%2Fc\"}\n"},
      {"form-encode cursor 'a b&c'", "{\"text\":\"cursor=a+b%26c\"}\n"},
      {"check-server-url http://127.1 loopback", "{\"accepted\":true}\n"},
      {"check-server-url http://127.1 strict", "{\"accepted\":false}\n"},
      {"retry-after ' +5 '", "{\"seconds\":5}\n"},
      {"retry-after 5.0", "{\"seconds\":null}\n"},
      {"http-status-error 503 '<html>'",
       "{\"code\":\"http-503\",\"message\":\"The server answered 503.\",\"network\":true}\n"},
  };
  for (const auto& [args, line] : cases) {
    const auto outcome = probe(args);
    EXPECT_EQ(outcome.exit_code, 0) << args;
    EXPECT_EQ(outcome.out, line) << args;
  }
  // Form fields come as name and value pairs, so a lone name is a usage error, as is an unknown
  // mode word.
  EXPECT_EQ(probe("form-encode lonely").exit_code, 2);
  EXPECT_EQ(probe("check-server-url https://h maybe").exit_code, 2);
}

}  // namespace
