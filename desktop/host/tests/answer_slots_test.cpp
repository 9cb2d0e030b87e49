/*
 * Checks that an answer set aside with hold() can be collected through take() once, by its own
 * page and at the exact address returned. held() shows what is still waiting after refused
 * attempts and after a page is dropped.
 */
#include "answer_slots.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tarvel::host::detail {
namespace {

TEST(AnswerSlots, AnAnswerIsHandedOnceToItsOwnPage) {
  AnswerSlots slots;
  std::string text(100000, 'x');
  const auto url = slots.hold(7, text);
  ASSERT_TRUE(url.has_value());
  EXPECT_TRUE(url->starts_with("ipc://localhost/"));
  // A 16-character prefix and 32 more characters, 48 in all.
  EXPECT_EQ(url->size(), std::string("ipc://localhost/").size() + 32);
  EXPECT_TRUE(text.empty());  // moved, not copied

  // Another page, a page not of our origin, a changed address: nothing, and the answer stays.
  EXPECT_FALSE(slots.take(*url, 8, true));
  EXPECT_FALSE(slots.take(*url, 7, false));
  EXPECT_FALSE(slots.take(*url + "0", 7, true));
  EXPECT_FALSE(slots.take(url->substr(0, url->size() - 1), 7, true));
  // substr(16) cuts off exactly the prefix, so only the scheme is wrong here and the rest is
  // genuine.
  EXPECT_FALSE(slots.take("tarvel://localhost/" + url->substr(16), 7, true));
  EXPECT_FALSE(slots.take("ipc://localhost/", 7, true));
  EXPECT_EQ(slots.held(), 1u);

  const auto got = slots.take(*url, 7, true);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::string(100000, 'x'));
  EXPECT_FALSE(slots.take(*url, 7, true));  // spent
  EXPECT_EQ(slots.held(), 0u);
}

TEST(AnswerSlots, AddressesAreDistinctAndGoWithTheirPage) {
  AnswerSlots slots;
  std::set<std::string> urls;
  for (int i = 0; i < 6; ++i) {
    std::string text = "answer " + std::to_string(i);
    // Even numbers go to page 1 and odd ones to page 2, three each.
    urls.insert(*slots.hold(i % 2 == 0 ? 1 : 2, text));
  }
  EXPECT_EQ(urls.size(), 6u);
  slots.drop_view(1);
  EXPECT_EQ(slots.held(), 3u);
  int left = 0;
  for (const auto& url : urls) {
    // Page 1 asks first: its own answers are gone, and its refused request must not use up those
    // of page 2.
    EXPECT_FALSE(slots.take(url, 1, true));
    if (slots.take(url, 2, true)) ++left;
  }
  EXPECT_EQ(left, 3);
}

TEST(AnswerSlots, APageThatNeverFetchesCannotHoldMoreThanTheLimit) {
  AnswerSlots slots;
  // Filling right up to the limit must succeed; only the next answer is refused.
  for (std::size_t i = 0; i < kMaxHeldAnswers; ++i) {
    std::string text = "a";
    ASSERT_TRUE(slots.hold(1, text));
  }
  std::string text = "kept by the caller";
  EXPECT_FALSE(slots.hold(1, text));
  EXPECT_EQ(text, "kept by the caller");  // the caller sends it in the message instead
}

}  // namespace
}  // namespace tarvel::host::detail
