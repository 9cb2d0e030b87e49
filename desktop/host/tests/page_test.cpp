/*
 * Asks a small fixture page for paths and checks which file answers, with what type, bytes and
 * policy header. Expected bodies are read from the source files under TARVEL_FIXTURE_PAGE and the
 * expected script hash is TARVEL_FIXTURE_HASH, so both must describe the same files as
 * fixture_page(). Header assembly and content types are also tested on their own, without the
 * fixture. The last test alters copies of the file table to reach the failures.
 */
#include "tarvel/host/page.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace tarvel::host::test {
PageAssets fixture_page();
}

namespace tarvel::host {
namespace {

std::string source_file(const std::string& relative) {
  // Binary mode keeps the bytes exact for the comparison. The path is appended as it is, so
  // relative must start with "/"; a file that cannot be opened reads as empty text.
  std::ifstream in(std::string(TARVEL_FIXTURE_PAGE) + relative, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string body_text(const PageResponse& r) {
  return {r.body.begin(), r.body.end()};
}

// Compares names exactly, case included, and gives the first match. The "<absent>" text keeps a
// missing header apart from one with an empty value.
std::string header(const PageResponse& r, std::string_view name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) return v;
  }
  return "<absent>";
}

// The header tests expect the directives in name order, with img-src before script-src, not in the
// order written here.
const CspPolicy kPolicy = {{"default-src", "'none'"},
                           {"script-src", "'self'"},
                           {"style-src", "'self'"},
                           {"img-src", "'self' data:"}};

TEST(Page, TableHoldsEveryFileAndTheBundleHash) {
  const auto page = test::fixture_page();
  ASSERT_EQ(page.files.size(), 4u);
  // sha256 of the fixture bundle, base64 (printf ... | openssl dgst -sha256 -binary | base64).
  ASSERT_EQ(page.script_hashes.size(), 1u);
  EXPECT_EQ(page.script_hashes[0], TARVEL_FIXTURE_HASH);
  // The entry must exist and be empty; the count is asserted first because at() throws for a
  // missing key.
  ASSERT_EQ(page.page_hashes.count("/index.html"), 1u);
  EXPECT_TRUE(page.page_hashes.at("/index.html").empty());
}

TEST(Page, ServesFilesDecompressedWithTheirTypes) {
  const auto page = test::fixture_page();
  struct Case {
    std::string path;
    std::string served;
    std::string type;
  };
  // The /ASSETS case shows that lookup minds case: a match that ignored it would serve the script
  // instead of the page.
  const Case cases[] = {
      {"/index.html", "/index.html", "text/html; charset=utf-8"},
      {"/assets/index-Fx1ture0.js", "/assets/index-Fx1ture0.js", "text/javascript; charset=utf-8"},
      {"/assets/index-Fx1ture0.css", "/assets/index-Fx1ture0.css", "text/css; charset=utf-8"},
      {"/fonts/OFL-Fixture.txt", "/fonts/OFL-Fixture.txt", "text/plain; charset=utf-8"},
      // Unknown paths fall back to the page, which routes by its fragment.
      {"/library", "/index.html", "text/html; charset=utf-8"},
      {"/", "/index.html", "text/html; charset=utf-8"},
      {"", "/index.html", "text/html; charset=utf-8"},
      {"/assets/../index.html", "/index.html", "text/html; charset=utf-8"},
      {"/ASSETS/index-Fx1ture0.js", "/index.html", "text/html; charset=utf-8"},
  };
  for (const auto& c : cases) {
    const auto r = serve_page(page, kPolicy, c.path);
    ASSERT_TRUE(r.has_value()) << c.path;
    EXPECT_EQ(r->status, 200);
    // The response names the file that was served, not the path asked for: "/library" gives
    // "/index.html".
    EXPECT_EQ(r->path, c.served) << c.path;
    EXPECT_EQ(r->content_type, c.type) << c.path;
    EXPECT_EQ(header(*r, "Content-Type"), c.type) << c.path;
    EXPECT_EQ(body_text(*r), source_file(c.served)) << c.path;
  }
}

TEST(Page, OnlyHtmlCarriesThePolicyWithTheBundleHash) {
  const auto page = test::fixture_page();
  const auto html = serve_page(page, kPolicy, "/index.html").value();
  // The bundle hash is added after the 'self' that the policy already has for script-src; the
  // other directives stay as given.
  EXPECT_EQ(header(html, "Content-Security-Policy"),
            std::string("default-src 'none'; img-src 'self' data:; script-src 'self' ") +
                TARVEL_FIXTURE_HASH + "; style-src 'self'");
  const auto script = serve_page(page, kPolicy, "/assets/index-Fx1ture0.js").value();
  EXPECT_EQ(header(script, "Content-Security-Policy"), "<absent>");
}

TEST(Page, PolicyHeaderForms) {
  const std::vector<std::string> none;
  const std::vector<std::string> two = {"'sha256-a'", "'sha256-b'"};
  EXPECT_EQ(csp_header(kPolicy, none),
            "default-src 'none'; img-src 'self' data:; script-src 'self'; style-src 'self'");
  // Without a script-src in the policy, the hashes get a directive of their own, and the 'none' of
  // default-src is not copied into it.
  EXPECT_EQ(csp_header({{"default-src", "'none'"}}, two),
            "default-src 'none'; script-src 'sha256-a' 'sha256-b'");
  EXPECT_EQ(csp_header({}, none), "");
}

TEST(Page, ContentTypesByExtension) {
  EXPECT_EQ(content_type_for("/fonts/a.ttf"), "font/ttf");
  EXPECT_EQ(content_type_for("/fonts/a.woff2"), "font/woff2");
  EXPECT_EQ(content_type_for("/a.svg"), "image/svg+xml");
  EXPECT_EQ(content_type_for("/noext"), "application/octet-stream");
  // Only the last path segment counts, so the ".js" of a folder name gives no type.
  EXPECT_EQ(content_type_for("/dir.js/file"), "application/octet-stream");
}

TEST(Page, MissingIndexAndDamagedStreamsFail) {
  const auto page = test::fixture_page();
  PageAssets without_index = page;
  std::vector<PageFile> files;
  for (const auto& f : page.files) {
    if (f.path != "/index.html") files.push_back(f);
  }
  without_index.files = files;
  // The fallback needs /index.html itself, so an unknown path now fails with page_missing, while
  // files still in the table are served as before.
  const auto missing = serve_page(without_index, kPolicy, "/nothing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ErrorKind::page_missing);
  EXPECT_TRUE(serve_page(without_index, kPolicy, "/assets/index-Fx1ture0.js").has_value());

  std::vector<PageFile> damaged(page.files.begin(), page.files.end());
  for (auto& f : damaged) f.size += 1;  // the recorded size no longer matches the stream
  PageAssets bad = page;
  bad.files = damaged;
  EXPECT_FALSE(serve_page(bad, kPolicy, "/index.html").has_value());
}

}  // namespace
}  // namespace tarvel::host
