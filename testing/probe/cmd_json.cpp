// Sub-commands for the JSON record reader: read standard input as a named record of the store's API and
// print it back as compact JSON (members in declaration order), or the reading error's text form.
#include <map>
#include <string>
#include <string_view>

#include "probe.hpp"
#include "tarvel/records/answers.hpp"

namespace tarvel::probe {
namespace {

using Reader = void (*)(std::string_view text);

// Instantiating this for a record type yields a function with the Reader signature, so the table
// below can hold them as plain pointers. T has to work with both from_json_text and
// to_compact_text.
template <class T>
void read_as(std::string_view text) {
  auto record = tarvel::json::from_json_text<T>(text);
  if (record) {
    // The compact text is already JSON, so it goes in unquoted as a nested value; json_string
    // would turn the record into one long string.
    print_line("{\"ok\":true,\"record\":" + tarvel::json::to_compact_text(*record) + "}");
  } else {
    // The error is free text, so it needs json_string: a bare quote or line break in it would
    // spoil the single line of JSON.
    print_line("{\"ok\":false,\"error\":" + json_string(record.error().text()) + "}");
  }
}

// Keys are matched exactly: case counts, and the page types carry their angle brackets without
// spaces. The string_view keys point at literals, which outlive the table. A new record needs one
// more row, in no particular position, because the map orders by key.
const std::map<std::string_view, Reader>& readers() {
  using namespace tarvel::records;
  // Built once, on the first call, so the find and end iterators compared in read_record come from
  // the same map.
  static const std::map<std::string_view, Reader> table = {
      {"AgeRating", &read_as<AgeRating>},
      {"ApiError", &read_as<ApiError>},
      {"ApiErrorBody", &read_as<ApiErrorBody>},
      {"ChannelBuild", &read_as<ChannelBuild>},
      {"ChunkUrlsRequest", &read_as<ChunkUrlsRequest>},
      {"ChunkUrlsResponse", &read_as<ChunkUrlsResponse>},
      {"CloudSaves", &read_as<CloudSaves>},
      {"CurrentBuildQuery", &read_as<CurrentBuildQuery>},
      {"CurrentBuildResponse", &read_as<CurrentBuildResponse>},
      {"Envelope", &read_as<contracts::Envelope>},
      {"GameChannel", &read_as<GameChannel>},
      {"GameDetail", &read_as<GameDetail>},
      {"GameRef", &read_as<GameRef>},
      {"GameSummary", &read_as<GameSummary>},
      {"LibraryEntry", &read_as<LibraryEntry>},
      {"LibraryGame", &read_as<LibraryGame>},
      {"LibraryResponse", &read_as<LibraryResponse>},
      {"Me", &read_as<Me>},
      {"Media", &read_as<Media>},
      {"MediaKind", &read_as<MediaKind>},
      {"NewsPost", &read_as<NewsPost>},
      {"Ownership", &read_as<Ownership>},
      {"OwnershipResponse", &read_as<OwnershipResponse>},
      {"OwnershipSource", &read_as<OwnershipSource>},
      {"Page<GameSummary>", &read_as<Page<GameSummary>>},
      {"Page<NewsPost>", &read_as<Page<NewsPost>>},
      {"PageQuery", &read_as<PageQuery>},
      {"Platform", &read_as<contracts::Platform>},
      {"PlatformRequirements", &read_as<PlatformRequirements>},
      {"Playtime", &read_as<Playtime>},
      {"PlaytimeReport", &read_as<PlaytimeReport>},
      {"PlaytimeResponse", &read_as<PlaytimeResponse>},
      {"Price", &read_as<Price>},
      {"PriceModel", &read_as<PriceModel>},
      {"ProgressPhase", &read_as<ProgressPhase>},
      {"PublisherOrg", &read_as<PublisherOrg>},
      {"ReportedSession", &read_as<ReportedSession>},
      {"Requirements", &read_as<Requirements>},
      {"SaveConflict", &read_as<SaveConflict>},
      {"SaveConflictHead", &read_as<SaveConflictHead>},
      {"SaveLocation", &read_as<SaveLocation>},
      {"SaveRevision", &read_as<SaveRevision>},
      {"SaveRevisionUrlResponse", &read_as<SaveRevisionUrlResponse>},
      {"SaveSlot", &read_as<SaveSlot>},
      {"SaveSlotsResponse", &read_as<SaveSlotsResponse>},
      {"SaveUploadRequest", &read_as<SaveUploadRequest>},
      {"SaveUploadResponse", &read_as<SaveUploadResponse>},
      {"UnityNames", &read_as<UnityNames>},
  };
  return table;
}

// The record name is checked before standard input is read, so a mistyped name returns 2 at once
// instead of waiting for input. Once a reader has run the result is 0 even if the text was
// refused; the caller has to look at the "ok" member.
int read_record(std::span<const std::string_view> args) {
  if (args.size() != 1) return usage_error("read-record");
  const auto it = readers().find(args[0]);
  if (it == readers().end()) return usage_error("read-record");
  it->second(read_stdin());
  return 0;
}

// The name must equal the one read_record passes to usage_error, which looks up this usage text by
// it.
const Registration kReadRecord{
    "read-record",
    "RECORD  (reads standard input as RECORD, e.g. GameDetail or 'Page<NewsPost>'; prints {\"ok\":true,"
    "\"record\":compact JSON} or {\"ok\":false,\"error\":text with line and column})",
    &read_record};

}  // namespace
}  // namespace tarvel::probe
