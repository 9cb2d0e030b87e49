#include "tarvel/contracts/debug_text.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tarvel::contracts {
namespace {

TEST(DebugQuotedTest, EscapesWhatDoesNotPrintAndKeepsTheRest) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"a\\b.sav", R"("a\\b.sav")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {std::string("t\tr\rn\nz\0", 8), R"("t\tr\rn\nz\0")"},
      {"\x01\x7f", R"("\u{1}\u{7f}")"},
      {"caf\xC3\xA9 \xE6\x97\xA5", "\"caf\xC3\xA9 \xE6\x97\xA5\""},  // letters and the plain space print
      {"a\xC2\xA0"
       "b",
       R"("a\u{a0}b")"},                                                          // a no-break space does not
      {"\xE2\x80\xA8\xE2\x80\x8B\xEE\x80\x80", R"("\u{2028}\u{200b}\u{e000}")"},  // Zl, Cf, Co
      {"\xF0\x90\x80\x80\xCD\xB8", "\"\xF0\x90\x80\x80\\u{378}\""},  // U+10000 prints, U+0378 is unassigned
      {"\xFF", "\"\xEF\xBF\xBD\""},
      {"", "\"\""},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_quoted(c.text), c.quoted) << c.quoted;
}

}  // namespace
}  // namespace tarvel::contracts
