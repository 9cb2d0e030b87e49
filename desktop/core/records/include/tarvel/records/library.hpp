/*
 * Holds the records for the games a person has and for the answer to a claim, each with a describe
 * overload through which the json module reads and writes it. LibraryResponse is the outermost
 * record: its entries join a game, its ownership, the builds published per platform and channel,
 * and the playtime. OwnershipResponse stands apart and names its game with the smaller GameRef.
 * Times are kept as the texts received, so a reader that needs to compare them has to parse them
 * first.
 */
#pragma once
// The person's library (GET library) and the claim answer (POST games/{slug}/claim).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tarvel/json/record.hpp"
#include "tarvel/records/enumerations.hpp"

namespace tarvel::records {

struct LibraryGame {
  std::string id;
  std::string slug;
  std::string title;
  // Both addresses may be null or absent in an object, but an array must hold a null for each:
  // three elements are refused as too short for five.
  std::optional<std::string> icon_url;
  std::optional<std::string> capsule_url;
  friend bool operator==(const LibraryGame&, const LibraryGame&) = default;
};
constexpr auto describe(json::Tag<LibraryGame>) {
  using json::field;
  using R = LibraryGame;
  return json::record<R>("LibraryGame", field<&R::id>("id"), field<&R::slug>("slug"),
                         field<&R::title>("title"), field<&R::icon_url>("iconUrl"),
                         field<&R::capsule_url>("capsuleUrl"));
}

struct Ownership {
  // An unknown source also reads as Other, so its original name is lost when the record is written
  // again.
  OwnershipSource source = OwnershipSource::Other;
  std::string acquired_at;
  bool beta_access = false;
  friend bool operator==(const Ownership&, const Ownership&) = default;
};
constexpr auto describe(json::Tag<Ownership>) {
  using json::field;
  return json::record<Ownership>("Ownership", field<&Ownership::source>("source"),
                                 field<&Ownership::acquired_at>("acquiredAt"),
                                 field<&Ownership::beta_access>("betaAccess"));
}

/// The build currently published on one channel.
struct ChannelBuild {
  // Stable is only the value of a fresh struct; a record without a channel is refused and does not
  // fall back to it.
  GameChannel channel = GameChannel::Stable;
  std::string build_id;
  std::string version;
  friend bool operator==(const ChannelBuild&, const ChannelBuild&) = default;
};
constexpr auto describe(json::Tag<ChannelBuild>) {
  using json::field;
  return json::record<ChannelBuild>("ChannelBuild", field<&ChannelBuild::channel>("channel"),
                                    field<&ChannelBuild::build_id>("buildId"),
                                    field<&ChannelBuild::version>("version"));
}

// total_seconds is required even when it is 0; only the last time played may be none.
struct Playtime {
  std::uint64_t total_seconds = 0;
  std::optional<std::string> last_played_at;
  friend bool operator==(const Playtime&, const Playtime&) = default;
};
constexpr auto describe(json::Tag<Playtime>) {
  using json::field;
  return json::record<Playtime>("Playtime", field<&Playtime::total_seconds>("totalSeconds"),
                                field<&Playtime::last_played_at>("lastPlayedAt"));
}

/// One game of the library. `channels` is keyed by platform text (kept as received, sorted by bytes);
/// one unknown channel name anywhere makes the whole answer unreadable.
struct LibraryEntry {
  LibraryGame game;
  std::optional<Ownership> ownership;
  // A platform may have an empty list, and a list may hold several builds of one channel. Their
  // order is kept, and nothing here merges or sorts them.
  std::map<std::string, std::vector<ChannelBuild>> channels;
  Playtime playtime;
  bool cloud_saves = false;
  friend bool operator==(const LibraryEntry&, const LibraryEntry&) = default;
};
constexpr auto describe(json::Tag<LibraryEntry>) {
  using json::field;
  using R = LibraryEntry;
  return json::record<R>("LibraryEntry", field<&R::game>("game"), field<&R::ownership>("ownership"),
                         field<&R::channels>("channels"), field<&R::playtime>("playtime"),
                         field<&R::cloud_saves>("cloudSaves"));
}

// The list is wrapped in an object, so an answer without "items" is an error and not an empty
// library.
struct LibraryResponse {
  std::vector<LibraryEntry> items;
  friend bool operator==(const LibraryResponse&, const LibraryResponse&) = default;
};
constexpr auto describe(json::Tag<LibraryResponse>) {
  return json::record<LibraryResponse>("LibraryResponse", json::field<&LibraryResponse::items>("items"));
}

struct GameRef {
  std::string id;
  std::string slug;
  std::string title;
  friend bool operator==(const GameRef&, const GameRef&) = default;
};
constexpr auto describe(json::Tag<GameRef>) {
  using json::field;
  return json::record<GameRef>("GameRef", field<&GameRef::id>("id"), field<&GameRef::slug>("slug"),
                               field<&GameRef::title>("title"));
}

/// The ownership a claim created.
struct OwnershipResponse {
  GameRef game;
  // Follows the same rule as Ownership::source: a claim answered with "gift" reads as Other.
  OwnershipSource source = OwnershipSource::Other;
  std::string acquired_at;
  friend bool operator==(const OwnershipResponse&, const OwnershipResponse&) = default;
};
constexpr auto describe(json::Tag<OwnershipResponse>) {
  using json::field;
  using R = OwnershipResponse;
  return json::record<R>("OwnershipResponse", field<&R::game>("game"), field<&R::source>("source"),
                         field<&R::acquired_at>("acquiredAt"));
}

}  // namespace tarvel::records
