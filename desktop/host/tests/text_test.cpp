// The small texts the layer writes and reads itself: quoting, listen arguments, answers, event scripts,
// and the own-origin rule.
#include <gtest/gtest.h>

#include "json_text.hpp"
#include "page_script.hpp"
#include "tarvel/host/error.hpp"
#include "tarvel/host/origin.hpp"
#include "tarvel/host/reply.hpp"

namespace tarvel::host {
namespace {

TEST(Text, QuotesJsonAndScriptSafely) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nnext\ttab\x01", R"("line\nnext\u0009tab\u0001")"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"bad\xFF\xC3", "\"bad\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a lone surrogate is not UTF-8
      {"</script>", R"("</script>")"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::json_quote(c.in), c.out) << c.in;
}

TEST(Text, ReadsListenArguments) {
  const auto a = detail::parse_listen_args(R"({"event":"download:progress","handler":12})");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->event, "download:progress");
  EXPECT_EQ(a->handler, 12u);
  // Member order and whitespace between tokens are free.
  const auto b = detail::parse_listen_args(" { \"handler\" : 3 , \"event\" : \"a-b/c_d\" } ");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->event, "a-b/c_d");
  EXPECT_EQ(b->handler, 3u);
  // The object must hold exactly the two members, once each, with nothing after it. The handler
  // must be a non-negative whole number, and the event must pass the name rule below.
  for (const std::string bad :
       {"", "{}", R"({"event":"x"})", R"({"event":"x","handler":-1})", R"({"event":"x y","handler":1})",
        R"({"event":"x\"","handler":1})", R"({"event":"x","handler":1,"more":2})",
        R"({"event":"x","event":"y"})", R"({"event":"x","handler":1}x)", R"({"event":"","handler":1})",
        R"({"event":"x","handler":1.5})"}) {
    EXPECT_FALSE(detail::parse_listen_args(bad).has_value()) << bad;
  }
}

TEST(Text, EventNames) {
  EXPECT_TRUE(detail::valid_event_name("update:progress"));
  EXPECT_TRUE(detail::valid_event_name("deep-link:open"));
  // The empty name, spaces, quotes, semicolons and non-ASCII letters are refused.
  for (const std::string bad : {"", "a b", "a\"b", "a;b", "caf\xC3\xA9"}) {
    EXPECT_FALSE(detail::valid_event_name(bad)) << bad;
  }
}

TEST(Text, AnswerEnvelopes) {
  // The value text goes in as it is, without being parsed and written again, so "b" stays before
  // "a".
  EXPECT_EQ(encode_reply(JsonReply{R"({"b":1,"a":2})"}), R"({"ok":true,"value":{"b":1,"a":2}})");
  EXPECT_EQ(encode_reply(ErrorReply{"busy", "Wait \"now\"."}),
            R"({"ok":false,"error":{"code":"busy","message":"Wait \"now\"."}})");
  // retryAfter appears only when the reply gives one; the answer above has no such member.
  EXPECT_EQ(encode_reply(ErrorReply{"store-busy", "Busy.", 10}),
            R"({"ok":false,"error":{"code":"store-busy","message":"Busy.","retryAfter":10}})");
  // A TextReply makes "error" a plain string, where an ErrorReply makes it an object.
  EXPECT_EQ(encode_reply(TextReply{"Command x not allowed by ACL"}),
            R"({"ok":false,"error":"Command x not allowed by ACL"})");
}

// A library's answer is tens of megabytes, wrapped on the window thread: in its own buffer, not a copy.
TEST(Text, LargeAnswerIsWrappedInItsOwnBuffer) {
  std::string text = "[" + std::string(1 << 20, '1') + "]";
  // Leaves room for the wrapper, 19 characters in front and one behind, so that adding it need not
  // reallocate.
  text.reserve(text.size() + 64);
  // Taken after reserve, which may itself move the text to a new buffer.
  const char* buffer = text.data();
  const std::string envelope = encode_reply(JsonReply{std::move(text)});
  EXPECT_EQ(envelope.data(), buffer);
  EXPECT_EQ(envelope, R"({"ok":true,"value":[)" + std::string(1 << 20, '1') + "]}");
}

TEST(Text, EventScriptCarriesThePayloadAsAString) {
  // The payload is quoted a second time and reaches dispatch as a string, so the quote and bracket
  // inside it cannot end the call early. The && in front skips the call on a page without
  // __TARVEL_IPC__.
  const std::uint64_t handlers[] = {4, 9};
  EXPECT_EQ(
      detail::event_script(handlers, R"({"x":"');alert(1)//"})"),
      R"(window.__TARVEL_IPC__ && window.__TARVEL_IPC__.dispatch([4,9], "{\"x\":\"');alert(1)//\"}");)");
}

TEST(Text, OwnOrigin) {
  EXPECT_EQ(page_url("index.html"), "tarvel://localhost/index.html");
  EXPECT_EQ(page_url("/index.html"), "tarvel://localhost/index.html");
  for (const std::string yes : {"tarvel://localhost", "tarvel://localhost/",
                                "tarvel://localhost/index.html#/store", "tarvel://localhost?x"}) {
    EXPECT_TRUE(is_own_origin(yes)) << yes;
  }
  // Several of these begin with the full own origin, so a plain prefix test would accept them;
  // what follows the host must be the end, "/" or "?", as in the accepted cases.
  for (const std::string no : {"https://localhost/", "tarvel://localhost.evil/", "tarvel://localhost@evil/",
                               "tarvel://localhost:80/", "tarvel://other/", "about:blank",
                               "tarvel:/localhost/", "xtarvel://localhost/", ""}) {
    EXPECT_FALSE(is_own_origin(no)) << no;
  }
}

TEST(Text, EveryErrorKindHasCodeAndSentence) {
  // Runs from 0 through page_missing, so a kind added after that one goes unchecked until this
  // bound is moved.
  for (int k = 0; k <= static_cast<int>(ErrorKind::page_missing); ++k) {
    const auto kind = static_cast<ErrorKind>(k);
    EXPECT_FALSE(code(kind).empty());
    EXPECT_TRUE(message(kind).ends_with(".")) << code(kind);
  }
  EXPECT_EQ((Error{ErrorKind::duplicate_plugin, "play"}).describe(),
            "Two plugins have the same name. (play)");
}

}  // namespace
}  // namespace tarvel::host
