#pragma once
// The store list (GET games, a `Page` of `GameSummary`) and the profile (GET me).

#include <optional>
#include <string>
#include <vector>

#include "tarvel/json/record.hpp"
#include "tarvel/records/game_detail.hpp"
#include "tarvel/records/page.hpp"

namespace tarvel::records {

/// One game of the store list; `platforms` holds platform texts as received.
struct GameSummary {
  std::string id;
  std::string slug;
  std::string title;
  std::string short_text;  ///< "short"
  std::optional<std::string> capsule_url;
  std::optional<std::string> icon_url;
  std::vector<std::string> platforms;
  Price price;
  std::optional<std::string> released_at;
  friend bool operator==(const GameSummary&, const GameSummary&) = default;
};
constexpr auto describe(json::Tag<GameSummary>) {
  using json::field;
  using R = GameSummary;
  return json::record<R>(
      "GameSummary", field<&R::id>("id"), field<&R::slug>("slug"), field<&R::title>("title"),
      field<&R::short_text>("short"), field<&R::capsule_url>("capsuleUrl"), field<&R::icon_url>("iconUrl"),
      field<&R::platforms>("platforms"), field<&R::price>("price"), field<&R::released_at>("releasedAt"));
}

struct PublisherOrg {
  std::string id;
  std::string name;
  std::string role;
  friend bool operator==(const PublisherOrg&, const PublisherOrg&) = default;
};
constexpr auto describe(json::Tag<PublisherOrg>) {
  using json::field;
  return json::record<PublisherOrg>("PublisherOrg", field<&PublisherOrg::id>("id"),
                                    field<&PublisherOrg::name>("name"), field<&PublisherOrg::role>("role"));
}

/// The signed-in person's profile as the store knows it.
struct Me {
  std::string sub;
  std::string name;
  std::string email;
  std::vector<PublisherOrg> publisher_orgs;
  friend bool operator==(const Me&, const Me&) = default;
};
constexpr auto describe(json::Tag<Me>) {
  using json::field;
  return json::record<Me>("Me", field<&Me::sub>("sub"), field<&Me::name>("name"), field<&Me::email>("email"),
                          field<&Me::publisher_orgs>("publisherOrgs"));
}

}  // namespace tarvel::records
