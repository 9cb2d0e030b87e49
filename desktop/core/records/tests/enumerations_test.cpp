// The API enumerations and the platform: their texts, catch-alls and unknown-name errors.

#include <gtest/gtest.h>

#include "tarvel/records/answers.hpp"

namespace tarvel::records {
namespace {

TEST(ApiEnumerations, TextsInDeclarationOrder) {
  EXPECT_EQ(json::enum_text(MediaKind::Capsule), "capsule");
  EXPECT_EQ(json::enum_text(OwnershipSource::Key), "key");
  EXPECT_EQ(json::enum_text(PriceModel::TestPaid), "test-paid");
  EXPECT_EQ(json::enum_text(GameChannel::Internal), "internal");
  for (contracts::Platform platform : contracts::kPlatforms) {
    EXPECT_EQ(json::enum_text(platform), contracts::as_str(platform));
  }
}

TEST(ApiEnumerations, UnknownNames) {
  EXPECT_EQ(json::enum_from_name<MediaKind>("Trailer").value(), MediaKind::Other);
  EXPECT_EQ(json::enum_from_name<OwnershipSource>("gift").value(), OwnershipSource::Other);
  EXPECT_EQ(json::enum_from_name<PriceModel>("test_paid").value(), PriceModel::Other);
  EXPECT_EQ(json::from_json_text<GameChannel>(R"("nightly")").error().text(),
            "unknown variant `nightly`, expected one of `stable`, `beta`, `internal` at line 1 column 9");
  EXPECT_EQ(json::from_json_text<contracts::Platform>(R"("beta")").error().text(),
            "unknown variant `beta`, expected one of `linux-x64`, `windows-x64`, `macos-arm64`, `macos-x64` "
            "at line "
            "1 column 6");
  EXPECT_EQ(
      json::from_json_text<ProgressPhase>(R"({"paused":null})").error().text(),
      "unknown variant `paused`, expected one of `preparing`, `downloading`, `verifying`, `installing`, "
      "`uninstalling` at line 1 column 9");
  EXPECT_EQ(json::from_json_text<ProgressPhase>(R"("verifying")").value(), ProgressPhase::Verifying);
  const nlohmann::json stored = {{"nightly", 5}};
  EXPECT_EQ(json::enum_from_json_value<GameChannel>(stored).error().text(),
            "unknown variant `nightly`, expected one of `stable`, `beta`, `internal`");
  EXPECT_EQ(json::enum_from_json_value<MediaKind>(nlohmann::json{{"icon", nullptr}}).value(),
            MediaKind::Icon);
}

}  // namespace
}  // namespace tarvel::records
