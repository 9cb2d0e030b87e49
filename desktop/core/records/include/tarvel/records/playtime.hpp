#pragma once
// The playtime report (finished play sessions) and its answer.

#include <cstdint>
#include <string>
#include <vector>

#include "tarvel/json/record.hpp"

namespace tarvel::records {

/// One finished play session; times are the launcher's own time texts.
struct ReportedSession {
  std::string id;
  std::string game_id;
  std::string started_at;
  std::string ended_at;
  std::string device_id;
  friend bool operator==(const ReportedSession&, const ReportedSession&) = default;
};
constexpr auto describe(json::Tag<ReportedSession>) {
  using json::field;
  using R = ReportedSession;
  return json::record<R>("ReportedSession", field<&R::id>("id"), field<&R::game_id>("gameId"),
                         field<&R::started_at>("startedAt"), field<&R::ended_at>("endedAt"),
                         field<&R::device_id>("deviceId"));
}

struct PlaytimeReport {
  std::vector<ReportedSession> sessions;
  friend bool operator==(const PlaytimeReport&, const PlaytimeReport&) = default;
};
constexpr auto describe(json::Tag<PlaytimeReport>) {
  return json::record<PlaytimeReport>("PlaytimeReport", json::field<&PlaytimeReport::sessions>("sessions"));
}

/// How many of the reported sessions the server accepted.
struct PlaytimeResponse {
  std::uint64_t accepted = 0;
  friend bool operator==(const PlaytimeResponse&, const PlaytimeResponse&) = default;
};
constexpr auto describe(json::Tag<PlaytimeResponse>) {
  return json::record<PlaytimeResponse>("PlaytimeResponse",
                                        json::field<&PlaytimeResponse::accepted>("accepted"));
}

}  // namespace tarvel::records
