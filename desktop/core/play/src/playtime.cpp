#include "tarvel/play/playtime.hpp"

#include "tarvel/api/endpoints.hpp"
#include "tarvel/json/codec.hpp"
#include "tarvel/play/service.hpp"

namespace tarvel::play {

std::expected<std::uint64_t, errors::CommandError> report_playtime(PlayService& service) {
  // Each session goes up under the account that played it, and waits while another is signed in.
  const std::string subject = service.backend()->signed_in_subject();
  const auto client = service.backend()->client_for_person(subject);
  if (!client) return 0;
  const std::lock_guard one_report(service.report_lock());
  const std::int64_t now = service.clock()->now_ms();
  auto unsynced = service.sessions().unsynced_sessions(subject);
  if (!unsynced) return std::unexpected(std::move(unsynced.error()));
  std::uint64_t count = 0;
  std::optional<PlayService::ReportOut> out;
  if (!unsynced->empty()) out.emplace(service);
  for (std::size_t start = 0; start < unsynced->size(); start += kPlaytimeBatch) {
    const std::size_t end = std::min(start + kPlaytimeBatch, unsynced->size());
    records::PlaytimeReport report;
    std::vector<std::string> ids;
    for (std::size_t i = start; i < end; ++i) {
      report.sessions.push_back(sessions::session_record((*unsynced)[i]));
      ids.push_back((*unsynced)[i].id);
    }
    api::ApiRequest request{.client = client,
                            .method = "POST",
                            .url = api::api_endpoint_url(*client, {"playtime"}),
                            .body = json::to_json_value(report),
                            .retry = true,
                            .token = api::TokenUse::Required};
    auto answer = api::send_and_decode<records::PlaytimeResponse>(request);
    if (!answer)
      return std::unexpected(errors::CommandError::make(answer.error().code(), answer.error().message()));
    if (auto marked = service.sessions().mark_reported(ids, now); !marked) {
      return std::unexpected(sessions::store_failure(marked.error()));
    }
    count += ids.size();
  }
  return count;
}

std::expected<sessions::PlaytimeView, errors::CommandError> playtime(PlayService& service,
                                                                     std::string_view slug) {
  (void)report_playtime(service);
  // The totals come with the whole library (at 100,000 games a 40 MB answer): taken again only once
  // they have stood for a while or another person signed in, not for every game page opened, and only
  // from the store (the saved copy's totals are never stored). A slow store doesn't hold the page: past
  // the wait it gets the stored totals while the refresh goes on for the next page. Sessions reported
  // since the totals were taken are added by the view, so this computer's own play shows at once.
  std::string subject = service.backend()->signed_in_subject();
  if (service.backend()->online_client() && service.totals_due(service.clock()->now_ms(), subject)) {
    (void)service.refresh_totals(subject).wait_for(service.config().fresh_wait);
  }
  // The signed-in person's own play only: another's sessions here are theirs to see.
  return service.sessions().playtime_view(slug, service.clock()->now_ms(), subject);
}

}  // namespace tarvel::play
