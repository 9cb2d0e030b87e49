/*
 * Checks how URLs are parsed, written back and extended. A table pairs inputs with the written
 * form or the error expected, and later tests look at the separate fields, then add path segments
 * and query pairs to a parsed URL and compare its href(). The encoders are also tested alone,
 * since paths and form queries escape different characters.
 */
#include "tarvel/net/url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tarvel::net {
namespace {

struct ParseCase {
  const char* input;
  const char* href;  // nullptr when the parse must fail
  // Read only when href is null, so rows that parse can leave it out.
  UrlError error = UrlError::MissingScheme;
};

const ParseCase kParseCases[] = {
    // scheme and host are lower-cased, default ports dropped
    {"HTTP://LocalHost:8080/a", "http://localhost:8080/a"},
    {"https://Example.COM:443/x", "https://example.com/x"},
    {"ftp://h:21/", "ftp://h/"},
    {"http://h:/", "http://h/"},
    {"https://h", "https://h/"},
    {"https://h/prefix/", "https://h/prefix/"},
    // IPv4 forms
    {"http://127.1", "http://127.0.0.1/"},
    {"http://0x7f.1/", "http://127.0.0.1/"},
    {"http://0177.0.0.1/", "http://127.0.0.1/"},
    {"http://2130706433/", "http://127.0.0.1/"},
    {"http://127.0.0.1./", "http://127.0.0.1/"},
    {"http://4294967295/", "http://255.255.255.255/"},
    {"http://4294967296/", nullptr, UrlError::InvalidHost},
    {"http://256.0.0.1/", nullptr, UrlError::InvalidHost},
    {"http://1.2.3.4.5/", nullptr, UrlError::InvalidHost},
    {"http://1..2/", nullptr, UrlError::InvalidHost},
    {"http://09/", nullptr, UrlError::InvalidHost},
    {"http://1.2.3.4x/", "http://1.2.3.4x/"},
    // IPv6 forms
    {"http://[::1]:3000/", "http://[::1]:3000/"},
    {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
    {"http://[::FFFF:127.0.0.1]/", "http://[::ffff:7f00:1]/"},
    {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
    {"http://[1:2:3:4:5:6:7:8]/", "http://[1:2:3:4:5:6:7:8]/"},
    {"http://[::1/", nullptr, UrlError::InvalidHost},
    {"http://[:1]/", nullptr, UrlError::InvalidHost},
    {"http://[1:2:3:4:5:6:7:8:9]/", nullptr, UrlError::InvalidHost},
    // user name and password
    {"https://user@h", "https://user@h/"},
    {"https://:pw@h/", "https://:pw@h/"},
    {"https://a@b:c@h/", "https://a%40b:c@h/"},
    {"http://user@/", nullptr, UrlError::MissingHost},
    // tabs and newlines removed, outer spaces trimmed
    {" \thttps://h/a\nb/\r ", "https://h/ab/"},
    // dot segments
    {"https://h/a/./b/../c", "https://h/a/c"},
    {"https://h/a/%2e%2E/c", "https://h/c"},
    {"https://h/a/..", "https://h/"},
    {"https://h/a/.", "https://h/a/"},
    {"https://h/../../x", "https://h/x"},
    // percent-encoding of path, query and fragment
    {"https://h/a b?q r#f g", "https://h/a%20b?q%20r#f%20g"},
    {"https://h/\xC3\xA9", "https://h/%C3%A9"},
    {"https://h/q?a='b", "https://h/q?a=%27b"},
    {"https://h/100%25", "https://h/100%25"},
    {"https://h/#a?b", "https://h/#a?b"},
    // special schemes skip any slashes and treat backslashes as slashes
    {"https:h", "https://h/"},
    {"https:\\\\h\\a", "https://h/a"},
    {"https:///h/a", "https://h/a"},
    // other schemes keep an opaque host or an opaque path
    {"tarvel-launcher://game/foo?x=1", "tarvel-launcher://game/foo?x=1"},
    {"tarvel-launcher://Game", "tarvel-launcher://Game"},
    {"mailto:someone", "mailto:someone"},
    {"x:/a/../b", "x:/b"},
    // refusals
    {"", nullptr, UrlError::MissingScheme},
    {"h", nullptr, UrlError::MissingScheme},
    {"example.com/path", nullptr, UrlError::MissingScheme},
    {"1http://h/", nullptr, UrlError::MissingScheme},
    {"file:///etc/passwd", nullptr, UrlError::UnsupportedScheme},
    {"http://", nullptr, UrlError::MissingHost},
    {"http://:80/", nullptr, UrlError::MissingHost},
    {"http://h:99999/", nullptr, UrlError::InvalidPort},
    {"http://h:8a/", nullptr, UrlError::InvalidPort},
    {"http://a b/", nullptr, UrlError::InvalidHost},
    {"http://a%20b/", nullptr, UrlError::InvalidHost},
    {"http://h\xC3\xA9/", nullptr, UrlError::InvalidHost},
};

TEST(Url, ParsesAndSerialisesLikeTheUrlStandard) {
  for (const auto& c : kParseCases) {
    SCOPED_TRACE(c.input);
    auto url = parse_url(c.input);
    if (c.href == nullptr) {
      // The message is evaluated only when the assertion fails, that is when a URL does exist, so
      // reading href() there is valid. The success check below reads error() on the same terms.
      ASSERT_FALSE(url.has_value()) << url->href();
      EXPECT_EQ(url.error(), c.error);
      continue;
    }
    ASSERT_TRUE(url.has_value()) << url_error_text(url.error());
    EXPECT_EQ(url->href(), c.href);
    // Serialising is a fixed point: the written form parses back to itself.
    auto again = parse_url(url->href());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->href(), c.href);
  }
}

TEST(Url, SplitsIntoFields) {
  auto url = parse_url("https://User:Pass@[::1]:8443/a/b?c=d#e");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "User");
  EXPECT_EQ(url->password, "Pass");
  // The brackets are part of the stored host, which keeps the address's colons apart from the one
  // before the port.
  EXPECT_EQ(url->host, "[::1]");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path, "/a/b");
  EXPECT_EQ(url->query, "c=d");
  EXPECT_EQ(url->fragment, "e");

  auto bare = parse_url("http://h");
  ASSERT_TRUE(bare.has_value());
  // Parts that weren't given are absent, not empty or filled in: the port stays unset instead of
  // becoming 80.
  EXPECT_FALSE(bare->port.has_value());
  EXPECT_FALSE(bare->query.has_value());
  EXPECT_FALSE(bare->fragment.has_value());
}

TEST(Url, PathSegmentsStayOneSegment) {
  // A slash inside a segment becomes %2F so that it can't start a new one, and a percent sign
  // becomes %25. Tabs and line breaks are dropped, not encoded.
  const std::pair<const char*, const char*> cases[] = {
      {"a b/c", "a%20b%2Fc"},
      {"x\ty\nz\r", "xyz"},
      {"100%", "100%25"},
      {"\xC3\xA9", "%C3%A9"},
      {"q?#<>\"`{}\\", "q%3F%23%3C%3E%22%60%7B%7D%5C"},
      {"\x01\x7F", "%01%7F"},
      {"keep-these_.~!$&'()*+,;=:@", "keep-these_.~!$&'()*+,;=:@"},
  };
  for (const auto& [segment, encoded] : cases) {
    SCOPED_TRACE(segment);
    EXPECT_EQ(encode_path_segment(segment), encoded);
  }

  auto url = parse_url("https://h/base?x=1#f");
  ASSERT_TRUE(url.has_value());
  // "." and ".." add nothing, so a pushed segment can't climb out of the base path. The other two
  // land before the query and fragment, which stay as they were.
  for (const char* segment : {"games", ".", "..", "a b/c"}) url->push_path_segment(segment);
  EXPECT_EQ(url->href(), "https://h/base/games/a%20b%2Fc?x=1#f");
}

TEST(Url, FormEncodesQueryPairs) {
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"cursor", "a b&c=d/\xC3\xA9*-._~"},
      {"channel", "stable"},
  };
  // Form encoding differs from path encoding: a space becomes + instead of %20, and ~ is escaped
  // as %7E, though a path segment keeps it. The characters *-._ pass unchanged.
  EXPECT_EQ(form_urlencode(pairs), "cursor=a+b%26c%3Dd%2F%C3%A9*-._%7E&channel=stable");

  auto url = parse_url("https://h/x");
  ASSERT_TRUE(url.has_value());
  // An empty list must leave the URL alone, without a bare question mark at its end.
  url->append_query_pairs({});
  EXPECT_EQ(url->href(), "https://h/x");
  url->append_query_pairs(pairs);
  EXPECT_EQ(url->href(), "https://h/x?cursor=a+b%26c%3Dd%2F%C3%A9*-._%7E&channel=stable");

  auto with_query = parse_url("https://h/x?a=1");
  ASSERT_TRUE(with_query.has_value());
  with_query->append_query_pairs(std::vector<std::pair<std::string, std::string>>{{"b", "2"}});
  // An existing query is kept, and the new pair is joined to it with & instead of a second
  // question mark.
  EXPECT_EQ(with_query->href(), "https://h/x?a=1&b=2");
}

}  // namespace
}  // namespace tarvel::net
