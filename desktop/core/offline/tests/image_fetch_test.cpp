// Picture downloads against a loopback picture host: the size limit before and while reading, refused
// addresses, and requests that carry no token and no JSON accept header.

#include <gtest/gtest.h>

#include <string>

#include "account_fixture.hpp"
#include "tarvel/offline/image_fetch.hpp"

namespace tarvel::offline::test {
namespace {

using testing::Answer;

// Fetches pictures through the account's own API client from the fixture's server and compares the
// outcome, either a picture or a code with its message. Each test first scripts the server's
// answer for a path, then fetches that path. The fixture sets a token before each test, so the
// check that no authorization header is sent has something to catch.
constexpr std::uint64_t kLimit = images::kMaxImageBytes;

// A success reads as "ok", so a picture accepted by mistake fails the comparison with its outcome
// in the message.
std::string failure(const std::expected<account::FetchedImage, api::RequestError>& fetched) {
  return fetched ? "ok" : fetched.error().code() + ": " + fetched.error().message();
}

const std::string kTooLarge = "decode: The server's answer is unreadable (too large).";
const std::string kNotFound = "not-found: Not found.";

class ImageFetch : public AccountTest {
 protected:
  void SetUp() override { tokens->token = "secret-token"; }
  std::expected<account::FetchedImage, api::RequestError> fetch(const std::string& path) {
    return account::fetch_image(*account->api(), server.url(path), kLimit);
  }
};

TEST_F(ImageFetch, TheLimitHoldsWhetherTheLengthIsAnnouncedOrNot) {
  // Exactly kLimit bytes still pass; the two cases below are one byte over.
  server.set_default("GET", "/max.png", Answer::text(std::string(kLimit, 'x'), 200, "image/png"));
  auto max = fetch("/max.png");
  ASSERT_TRUE(max.has_value()) << max.error().message();
  EXPECT_EQ(max->body.size(), kLimit);
  EXPECT_EQ(max->content_type, "image/png");

  // The body is held back until the server stops: only the announced length can end this early.
  server.set_default(
      "GET", "/held.png",
      Answer{.body = std::string(kLimit + 1, 'x'), .stall_after_bytes = 0, .stall = testing::kForever});
  EXPECT_EQ(failure(fetch("/held.png")), kTooLarge);

  // Chunked transfer announces no length, so only counting the bytes as they arrive can find the
  // one too many.
  server.set_default("GET", "/chunked.png",
                     Answer{.body = std::string(kLimit + 1, 'x'), .chunked = true, .chunk_size = 65536});
  EXPECT_EQ(failure(fetch("/chunked.png")), kTooLarge);

  for (const auto& request : server.requests()) {
    EXPECT_FALSE(request.headers.has("authorization")) << request.target;
    EXPECT_FALSE(request.headers.has("accept")) << request.target;
  }
}

TEST_F(ImageFetch, RefusedAddressesAndFailedAnswers) {
  EXPECT_EQ(failure(account::fetch_image(*account->api(), "http://example.com/a.png", kLimit)), kNotFound);
  EXPECT_EQ(failure(account::fetch_image(*account->api(), "ftp://127.0.0.1/a.png", kLimit)), kNotFound);
  EXPECT_EQ(server.request_count(), 0u);

  server.set_default("GET", "/gone.png", Answer{.status = 404});
  EXPECT_EQ(failure(fetch("/gone.png")), kNotFound);
  // This body is over the limit too, yet the status decides the error, not the size.
  server.set_default("GET", "/busy.png", Answer::text(std::string(kLimit + 10, 'e'), 503));
  EXPECT_EQ(fetch("/busy.png").error().code(), "http-503");
  server.set_default("GET", "/cut.png", Answer{.body = std::string(100, 'x'), .close_after_bytes = 10});
  EXPECT_EQ(fetch("/cut.png").error().code(), "network");
  // One request for each of the three fetches: neither the 503 nor the cut body is tried again.
  EXPECT_EQ(server.request_count(), 3u);
}

}  // namespace
}  // namespace tarvel::offline::test
