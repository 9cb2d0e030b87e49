#pragma once
// A page of a list (news posts, the store's games) and the query that asks for one.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarvel/json/record.hpp"

namespace tarvel::records {

/// One page of items; a page without `next_cursor` is the last. The cursor is opaque: only sent back.
template <class T>
struct Page {
  std::vector<T> items;
  std::optional<std::string> next_cursor;
  friend bool operator==(const Page&, const Page&) = default;
};
template <class T>
constexpr auto describe(json::Tag<Page<T>>) {
  using json::field;
  return json::record<Page<T>>("Page", field<&Page<T>::items>("items"),
                               field<&Page<T>::next_cursor>("nextCursor"));
}

/// The query of a paged request; as a JSON value it holds only the members that are present.
struct PageQuery {
  std::optional<std::string> cursor;
  std::optional<std::uint32_t> limit;
  friend bool operator==(const PageQuery&, const PageQuery&) = default;
};
constexpr auto describe(json::Tag<PageQuery>) {
  using json::field;
  return json::record<PageQuery>("PageQuery", field<&PageQuery::cursor>("cursor", json::kOmitWhenNone),
                                 field<&PageQuery::limit>("limit", json::kOmitWhenNone));
}

/// One news post of a game.
struct NewsPost {
  std::string id;
  std::string game_id;
  std::string title;
  std::string body_md;
  std::optional<std::string> published_at;
  friend bool operator==(const NewsPost&, const NewsPost&) = default;
};
constexpr auto describe(json::Tag<NewsPost>) {
  using json::field;
  return json::record<NewsPost>("NewsPost", field<&NewsPost::id>("id"), field<&NewsPost::game_id>("gameId"),
                                field<&NewsPost::title>("title"), field<&NewsPost::body_md>("bodyMd"),
                                field<&NewsPost::published_at>("publishedAt"));
}

}  // namespace tarvel::records
