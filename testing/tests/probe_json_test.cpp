// read-record: standard input read as a named record, printed back or refused with the reader's text.
#include <gtest/gtest.h>

#include <string>

#include "tarvel/testing/process.hpp"

namespace {

// Starts the program directly with an argument list, not through a shell, so the angle brackets in
// a name such as Page<NewsPost> need no quoting. If the run itself fails, the error is reported
// and a default result is returned, so the caller can go on comparing.
tarvel::testing::ProcessResult read_record(const std::string& record, const std::string& input) {
  auto result = tarvel::testing::run_process(
      {.program = TARVEL_PROBE_PATH, .args = {"read-record", record}, .stdin_text = input});
  EXPECT_TRUE(result) << result.error();
  return result.value_or(tarvel::testing::ProcessResult{});
}

// A record may also come as an array, with its fields by position. An unknown price model turns
// into `other`, while an unknown channel is refused. Columns point at the end of the value:
// `"nightly"` with its quotes is 9 characters, hence column 9.
TEST(ProbeJson, ReadRecord) {
  const struct {
    const char* record;
    const char* input;
    const char* line;
  } cases[] = {
      {"Page<NewsPost>", "{}", "{\"ok\":false,\"error\":\"missing field `items` at line 1 column 2\"}\n"},
      {"Page<NewsPost>", "[[],null]", "{\"ok\":true,\"record\":{\"items\":[],\"nextCursor\":null}}\n"},
      {"Price", R"({"display":"1","model":"subscription"})",
       "{\"ok\":true,\"record\":{\"model\":\"other\",\"display\":\"1\"}}\n"},
      {"CloudSaves", "[true]",
       "{\"ok\":false,\"error\":\"invalid length 2, expected struct CloudSaves with 3 elements at line 1 "
       "column 6\"}\n"},
      {"GameChannel", R"("nightly")",
       "{\"ok\":false,\"error\":\"unknown variant `nightly`, expected one of `stable`, `beta`, `internal` at "
       "line 1 "
       "column 9\"}\n"},
  };
  for (const auto& c : cases) {
    const auto outcome = read_record(c.record, c.input);
    EXPECT_EQ(outcome.exit_code, 0) << c.record << " " << c.input;
    EXPECT_EQ(outcome.out, c.line) << c.record << " " << c.input;
  }
  // A refused input still exits with 0; an unknown record name exits with 2.
  EXPECT_EQ(read_record("NoSuchRecord", "{}").exit_code, 2);
}

}  // namespace
