// The API enumerations and the platform: their texts, catch-alls and unknown-name errors.

#include <gtest/gtest.h>

#include <initializer_list>
#include <string_view>
#include <utility>

#include "tarvel/records/answers.hpp"

namespace tarvel::records {
namespace {

// Every variant's text, both ways: the text names the variant and the variant is written as the text.
template <class E>
void expect_texts(std::initializer_list<std::pair<E, std::string_view>> variants) {
  // The pairs are written out by hand because an enumeration's texts are matched to its variants
  // by position: two texts swapped in a describe list would still survive a round trip, but not
  // this comparison.
  for (const auto& [variant, text] : variants) {
    EXPECT_EQ(json::enum_text(variant), text);
    const auto read = json::enum_from_name<E>(text);
    // ASSERT leaves this helper before the empty result is dereferenced. It returns only from the
    // helper, so the caller still goes on to the next enumeration.
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(*read, variant) << text;
  }
}

TEST(ApiEnumerations, EveryVariantHasItsText) {
  expect_texts<MediaKind>({{MediaKind::Screenshot, "screenshot"},
                           {MediaKind::Trailer, "trailer"},
                           {MediaKind::Capsule, "capsule"},
                           {MediaKind::Icon, "icon"},
                           {MediaKind::Other, "other"}});
  expect_texts<OwnershipSource>({{OwnershipSource::Claim, "claim"},
                                 {OwnershipSource::Key, "key"},
                                 {OwnershipSource::Grant, "grant"},
                                 {OwnershipSource::Purchase, "purchase"},
                                 {OwnershipSource::Other, "other"}});
  expect_texts<PriceModel>(
      {{PriceModel::Free, "free"}, {PriceModel::TestPaid, "test-paid"}, {PriceModel::Other, "other"}});
  expect_texts<GameChannel>(
      {{GameChannel::Stable, "stable"}, {GameChannel::Beta, "beta"}, {GameChannel::Internal, "internal"}});
  expect_texts<ProgressPhase>({{ProgressPhase::Preparing, "preparing"},
                               {ProgressPhase::Downloading, "downloading"},
                               {ProgressPhase::Verifying, "verifying"},
                               {ProgressPhase::Installing, "installing"},
                               {ProgressPhase::Uninstalling, "uninstalling"}});
  // The platform's texts are listed a second time in its describe overload; this catches that list
  // drifting away from contracts::as_str.
  for (contracts::Platform platform : contracts::kPlatforms) {
    EXPECT_EQ(json::enum_text(platform), contracts::as_str(platform));
  }
}

TEST(ApiEnumerations, UnknownNames) {
  // Names match exactly: a capital letter here, and an underscore for the hyphen below, are enough
  // to make a name unknown.
  EXPECT_EQ(json::enum_from_name<MediaKind>("Trailer").value(), MediaKind::Other);
  EXPECT_EQ(json::enum_from_name<OwnershipSource>("gift").value(), OwnershipSource::Other);
  EXPECT_EQ(json::enum_from_name<PriceModel>("test_paid").value(), PriceModel::Other);
  // The column is that of the last character of the name: "nightly" with its quotes is nine
  // characters long.
  EXPECT_EQ(json::from_json_text<GameChannel>(R"("nightly")").error().text(),
            "unknown variant `nightly`, expected one of `stable`, `beta`, `internal` at line 1 column 9");
  EXPECT_EQ(json::from_json_text<contracts::Platform>(R"("beta")").error().text(),
            "unknown variant `beta`, expected one of `linux-x64`, `windows-x64`, `macos-arm64`, `macos-x64` "
            "at line "
            "1 column 6");
  // A variant may also be an object with its name as the key. The name is refused before its value
  // is read, at column 9: one brace and eight characters of "paused" with quotes.
  EXPECT_EQ(
      json::from_json_text<ProgressPhase>(R"({"paused":null})").error().text(),
      "unknown variant `paused`, expected one of `preparing`, `downloading`, `verifying`, `installing`, "
      "`uninstalling` at line 1 column 9");
  EXPECT_EQ(json::from_json_text<ProgressPhase>(R"("verifying")").value(), ProgressPhase::Verifying);
  // A parsed value has no text positions, so the same message ends without a line and column. The
  // 5 does not matter, as the name fails first.
  const nlohmann::json stored = {{"nightly", 5}};
  EXPECT_EQ(json::enum_from_json_value<GameChannel>(stored).error().text(),
            "unknown variant `nightly`, expected one of `stable`, `beta`, `internal`");
  // The object form with a null value names the variant just as the bare text does.
  EXPECT_EQ(json::enum_from_json_value<MediaKind>(nlohmann::json{{"icon", nullptr}}).value(),
            MediaKind::Icon);
}

}  // namespace
}  // namespace tarvel::records
