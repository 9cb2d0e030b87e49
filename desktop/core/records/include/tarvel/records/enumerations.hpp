#pragma once
// The closed sets of names in the store's API records. `MediaKind`, `OwnershipSource` and `PriceModel`
// read every name they do not know as `Other` (written back as "other"); `GameChannel`, the
// platform and the progress phase refuse them. Read and written through the json module:
// `json::enum_from_name<GameChannel>`, `json::enum_from_json_value`, `json::enum_from_command_argument`,
// `json::enum_text`, and as members of records.

#include "tarvel/contracts/platform.hpp"
#include "tarvel/json/enumeration.hpp"

namespace tarvel::records {

enum class MediaKind { Screenshot, Trailer, Capsule, Icon, Other };
constexpr auto describe(json::Tag<MediaKind>) {
  return json::enumeration_with_other<MediaKind>({"screenshot", "trailer", "capsule", "icon", "other"});
}

enum class OwnershipSource { Claim, Key, Grant, Purchase, Other };
constexpr auto describe(json::Tag<OwnershipSource>) {
  return json::enumeration_with_other<OwnershipSource>({"claim", "key", "grant", "purchase", "other"});
}

enum class PriceModel { Free, TestPaid, Other };
constexpr auto describe(json::Tag<PriceModel>) {
  return json::enumeration_with_other<PriceModel>({"free", "test-paid", "other"});
}

enum class GameChannel { Stable, Beta, Internal };
constexpr auto describe(json::Tag<GameChannel>) {
  return json::enumeration<GameChannel>({"stable", "beta", "internal"});
}

/// The phase of a download job's progress, as kept with the job in the queue file.
enum class ProgressPhase { Preparing, Downloading, Verifying, Installing, Uninstalling };
constexpr auto describe(json::Tag<ProgressPhase>) {
  return json::enumeration<ProgressPhase>(
      {"preparing", "downloading", "verifying", "installing", "uninstalling"});
}

}  // namespace tarvel::records

namespace tarvel::json {

/// The platform of the contracts, read by the same rules ("unknown variant `x`, expected one of
/// `linux-x64`, ..."); its texts are those of `contracts::as_str`.
constexpr auto describe(Tag<contracts::Platform>) {
  return enumeration<contracts::Platform>({"linux-x64", "windows-x64", "macos-arm64", "macos-x64"});
}

}  // namespace tarvel::json
