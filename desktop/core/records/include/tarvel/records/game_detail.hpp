/*
 * Models a game's store page as plain structs, each with a describe overload that lists its
 * members and their JSON names. The json module reads and writes a record through that list, so a
 * member added to a struct stays out of the JSON until it is listed too. The order of the list is
 * also the order of the positional form, where a record is an array instead of an object.
 * GameDetail is the outermost record and holds the others, directly or through lists and maps.
 */
#pragma once
// One game's store page (GET games/{slug}) with its media, age rating, requirements, price and
// cloud-save rules.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tarvel/json/record.hpp"
#include "tarvel/records/enumerations.hpp"

namespace tarvel::records {

/// One picture or video of a game page.
struct Media {
  std::string id;
  // A kind the enumeration does not know also reads as Other: "hologram" gives this value and is
  // written back as "other".
  MediaKind kind = MediaKind::Other;
  std::string url;
  std::string alt_text;
  std::optional<std::string> captions_url;  ///< may also be left off the end of the positional form
  friend bool operator==(const Media&, const Media&) = default;
};
constexpr auto describe(json::Tag<Media>) {
  using json::field;
  // Without the flag on captionsUrl an array of four elements would be refused, since an optional
  // member otherwise needs at least a null in its place.
  return json::record<Media>("Media", field<&Media::id>("id"), field<&Media::kind>("kind"),
                             field<&Media::url>("url"), field<&Media::alt_text>("altText"),
                             field<&Media::captions_url>("captionsUrl", json::kMayBeLeftOff));
}

// All three members are required, so a game without descriptors has to send an empty list.
struct AgeRating {
  std::string system;
  std::uint8_t rating = 0;  ///< the age the rating names
  std::vector<std::string> descriptors;
  friend bool operator==(const AgeRating&, const AgeRating&) = default;
};
constexpr auto describe(json::Tag<AgeRating>) {
  using json::field;
  return json::record<AgeRating>("AgeRating", field<&AgeRating::system>("system"),
                                 field<&AgeRating::rating>("rating"),
                                 field<&AgeRating::descriptors>("descriptors"));
}

/// One tier of system requirements.
struct Requirements {
  std::string os;
  std::string cpu;
  std::uint64_t memory_mb = 0;
  std::string gpu;
  std::uint64_t storage_mb = 0;
  friend bool operator==(const Requirements&, const Requirements&) = default;
};
constexpr auto describe(json::Tag<Requirements>) {
  using json::field;
  // The two sizes are not side by side: an array reads ["Linux","x86-64",4096,"any",2048], with
  // gpu between memory and storage.
  return json::record<Requirements>(
      "Requirements", field<&Requirements::os>("os"), field<&Requirements::cpu>("cpu"),
      field<&Requirements::memory_mb>("memoryMb"), field<&Requirements::gpu>("gpu"),
      field<&Requirements::storage_mb>("storageMb"));
}

// Both tiers must be present; a platform that gives only a minimum is a read error, not a pair
// with an empty half.
struct PlatformRequirements {
  Requirements minimum;
  Requirements recommended;
  friend bool operator==(const PlatformRequirements&, const PlatformRequirements&) = default;
};
constexpr auto describe(json::Tag<PlatformRequirements>) {
  using json::field;
  return json::record<PlatformRequirements>("PlatformRequirements",
                                            field<&PlatformRequirements::minimum>("minimum"),
                                            field<&PlatformRequirements::recommended>("recommended"));
}

struct Price {
  PriceModel model = PriceModel::Other;
  std::string display;  ///< the price as shown, exactly as received
  friend bool operator==(const Price&, const Price&) = default;
};
constexpr auto describe(json::Tag<Price>) {
  using json::field;
  return json::record<Price>("Price", field<&Price::model>("model"), field<&Price::display>("display"));
}

// Both names are required once the record is there; having no names at all is expressed by the
// empty optional in CloudSaves.
struct UnityNames {
  std::string company;
  std::string product;
  friend bool operator==(const UnityNames&, const UnityNames&) = default;
};
constexpr auto describe(json::Tag<UnityNames>) {
  using json::field;
  return json::record<UnityNames>("UnityNames", field<&UnityNames::company>("company"),
                                  field<&UnityNames::product>("product"));
}

/// Where a game keeps its saves on one platform: a root text and include / exclude patterns.
struct SaveLocation {
  std::string root;
  std::vector<std::string> include;
  std::vector<std::string> exclude;
  friend bool operator==(const SaveLocation&, const SaveLocation&) = default;
};
constexpr auto describe(json::Tag<SaveLocation>) {
  using json::field;
  return json::record<SaveLocation>("SaveLocation", field<&SaveLocation::root>("root"),
                                    field<&SaveLocation::include>("include"),
                                    field<&SaveLocation::exclude>("exclude"));
}

/// A game's cloud-save rules; `platforms` is keyed by platform text, kept as received.
struct CloudSaves {
  bool enabled = false;
  std::optional<UnityNames> unity;  ///< may also be left off the positional form
  std::map<std::string, SaveLocation> platforms;
  friend bool operator==(const CloudSaves&, const CloudSaves&) = default;
};
constexpr auto describe(json::Tag<CloudSaves>) {
  using json::field;
  // platforms comes after unity and is required, so the flag does not let an array end early here:
  // [true] is refused as length 2 of 3, the absent unity being counted.
  return json::record<CloudSaves>("CloudSaves", field<&CloudSaves::enabled>("enabled"),
                                  field<&CloudSaves::unity>("unity", json::kMayBeLeftOff),
                                  field<&CloudSaves::platforms>("platforms"));
}

struct GameDetail {
  std::string id;
  std::string slug;
  std::string title;
  std::string short_text;  ///< "short"
  std::string description_md;
  std::vector<Media> media;
  AgeRating age_rating;
  std::map<std::string, PlatformRequirements> system_requirements;
  // Plain texts, because the reader of contracts::Platform refuses unknown names and one new
  // platform would then make the page unreadable.
  std::vector<std::string> platforms;
  Price price;
  std::optional<std::string> released_at;
  CloudSaves cloud_saves;
  friend bool operator==(const GameDetail&, const GameDetail&) = default;
};
constexpr auto describe(json::Tag<GameDetail>) {
  using json::field;
  using G = GameDetail;
  // "short" is a C++ keyword, hence the member's different name. In the object form only
  // releasedAt may be absent.
  return json::record<G>(
      "GameDetail", field<&G::id>("id"), field<&G::slug>("slug"), field<&G::title>("title"),
      field<&G::short_text>("short"), field<&G::description_md>("descriptionMd"), field<&G::media>("media"),
      field<&G::age_rating>("ageRating"), field<&G::system_requirements>("systemRequirements"),
      field<&G::platforms>("platforms"), field<&G::price>("price"), field<&G::released_at>("releasedAt"),
      field<&G::cloud_saves>("cloudSaves"));
}

}  // namespace tarvel::records
