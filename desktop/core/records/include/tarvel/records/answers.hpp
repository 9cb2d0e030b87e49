#pragma once
// Every record of the store's API, and the readers and writers the rest of the launcher calls, compiled
// once here. Read an answer body with `json::from_json_text<records::GameDetail>(body)`; a failure's
// `text()` is what the API client puts into its decode error.

#include <string_view>
#include <utility>

#include "tarvel/json/codec.hpp"
#include "tarvel/records/api_error.hpp"
#include "tarvel/records/builds.hpp"
#include "tarvel/records/game_detail.hpp"
#include "tarvel/records/library.hpp"
#include "tarvel/records/page.hpp"
#include "tarvel/records/playtime.hpp"
#include "tarvel/records/saves.hpp"
#include "tarvel/records/store.hpp"

// The whole answers (and error bodies) read from an answer's text.
#define TARVEL_RECORDS_ANSWERS(X)                            \
  X(::tarvel::records::Page<::tarvel::records::NewsPost>)    \
  X(::tarvel::records::Page<::tarvel::records::GameSummary>) \
  X(::tarvel::records::GameDetail)                           \
  X(::tarvel::records::LibraryResponse)                      \
  X(::tarvel::records::CurrentBuildResponse)                 \
  X(::tarvel::records::ChunkUrlsResponse)                    \
  X(::tarvel::records::PlaytimeResponse)                     \
  X(::tarvel::records::SaveUploadResponse)                   \
  X(::tarvel::records::SaveRevision)                         \
  X(::tarvel::records::SaveSlotsResponse)                    \
  X(::tarvel::records::SaveRevisionUrlResponse)              \
  X(::tarvel::records::OwnershipResponse)                    \
  X(::tarvel::records::Me)                                   \
  X(::tarvel::records::ApiError)                             \
  X(::tarvel::records::SaveConflict)

// The records written as JSON values: request bodies, queries and the cached copies of answers.
#define TARVEL_RECORDS_WRITTEN(X)                            \
  X(::tarvel::records::ChunkUrlsRequest)                     \
  X(::tarvel::records::PlaytimeReport)                       \
  X(::tarvel::records::SaveUploadRequest)                    \
  X(::tarvel::records::PageQuery)                            \
  X(::tarvel::records::CurrentBuildQuery)                    \
  X(::tarvel::records::Page<::tarvel::records::NewsPost>)    \
  X(::tarvel::records::Page<::tarvel::records::GameSummary>) \
  X(::tarvel::records::GameDetail)                           \
  X(::tarvel::records::LibraryResponse)                      \
  X(::tarvel::records::Me)

// The cached copies of answers, read back from their parsed values.
#define TARVEL_RECORDS_CACHED(X)                             \
  X(::tarvel::records::Page<::tarvel::records::NewsPost>)    \
  X(::tarvel::records::Page<::tarvel::records::GameSummary>) \
  X(::tarvel::records::GameDetail)                           \
  X(::tarvel::records::LibraryResponse)                      \
  X(::tarvel::records::Me)

#define TARVEL_RECORDS_EXTERN_READER(T) \
  extern template ::tarvel::json::ReadResult<T> tarvel::json::from_json_text<T>(std::string_view);
#define TARVEL_RECORDS_EXTERN_WRITER(T) \
  extern template nlohmann::json tarvel::json::to_json_value<T>(const T&);
#define TARVEL_RECORDS_EXTERN_VALUE_READER(T) \
  extern template ::tarvel::json::ReadResult<T> tarvel::json::from_json_value<T>(nlohmann::json);
TARVEL_RECORDS_ANSWERS(TARVEL_RECORDS_EXTERN_READER)
TARVEL_RECORDS_WRITTEN(TARVEL_RECORDS_EXTERN_WRITER)
TARVEL_RECORDS_CACHED(TARVEL_RECORDS_EXTERN_VALUE_READER)
#undef TARVEL_RECORDS_EXTERN_READER
#undef TARVEL_RECORDS_EXTERN_WRITER
#undef TARVEL_RECORDS_EXTERN_VALUE_READER

namespace tarvel::records {

// The readers of cached copies: each takes the parsed value over; errors carry no place.
inline json::ReadResult<Page<NewsPost>> news_post_page_from_json_value(nlohmann::json value) {
  return json::from_json_value<Page<NewsPost>>(std::move(value));
}
inline json::ReadResult<Page<GameSummary>> game_summary_page_from_json_value(nlohmann::json value) {
  return json::from_json_value<Page<GameSummary>>(std::move(value));
}
inline json::ReadResult<GameDetail> game_detail_from_json_value(nlohmann::json value) {
  return json::from_json_value<GameDetail>(std::move(value));
}
inline json::ReadResult<LibraryResponse> library_response_from_json_value(nlohmann::json value) {
  return json::from_json_value<LibraryResponse>(std::move(value));
}
inline json::ReadResult<Me> me_from_json_value(nlohmann::json value) {
  return json::from_json_value<Me>(std::move(value));
}

}  // namespace tarvel::records
