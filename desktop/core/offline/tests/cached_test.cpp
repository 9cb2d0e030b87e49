// The cached-answer form as the page receives it.

#include <gtest/gtest.h>

#include "tarvel/offline/cached.hpp"
#include "tarvel/records/answers.hpp"

namespace tarvel::offline {
namespace {

// Pins the exact text cached_json gives for a default-made page and for an offline Me: data,
// offline and cachedAt in that order, null where no time or cursor is set, and an empty list as
// [].
TEST(CachedAnswer, MembersInOrderWithNullForAFreshAnswer) {
  EXPECT_EQ(cached_json(Cached<records::Page<records::GameSummary>>{}),
            R"({"data":{"items":[],"nextCursor":null},"offline":false,"cachedAt":null})");
  const Cached<records::Me> offline{{"s", "n", "e", {}}, true, "2026-01-01T00:00:00.000Z"};
  EXPECT_EQ(cached_json(offline),
            R"({"data":{"sub":"s","name":"n","email":"e","publisherOrgs":[]},"offline":true,)"
            R"("cachedAt":"2026-01-01T00:00:00.000Z"})");
}

}  // namespace
}  // namespace tarvel::offline
