/*
 * Turns a core event into its page event name and its compact JSON payload. The variant's index
 * picks both texts from two parallel tables, while std::visit picks the write_members overload for
 * the alternative held. core_event_json opens the object, puts "type" first and lets
 * write_event_members add the rest before it closes the object.
 */
#include "tarvel/frontend/core_event.hpp"

#include <array>
#include <variant>

namespace tarvel::frontend {
namespace {

// Both indexed by the variant's position.
constexpr std::array<std::string_view, std::variant_size_v<CoreEvent>> kTypes = {
    "download-progress", "download-state",   "account-state", "play-state",
    "update-state",      "settings-changed", "deep-link",     "rolling-back"};
// DeepLinkEvent is alternative 6, so it takes "deep-link" above and "deep-link:open" here. A new
// alternative needs its text at the same position in both: a missing last entry still compiles and
// reads as empty.
constexpr std::array<std::string_view, std::variant_size_v<CoreEvent>> kNames = {
    "download:progress", "download:state",   "account:state",  "play:state",
    "update:state",      "settings:changed", "deep-link:open", "download:rolling-back"};

using json::write_member;

void write_members(json::TextWriter& w, const DownloadProgressEvent& e) {
  write_member(w, "gameSlug", e.game_slug);
  write_member(w, "buildId", e.build_id);
  write_member(w, "bytesDone", e.bytes_done);
  write_member(w, "bytesTotal", e.bytes_total);
  write_member(w, "bytesPerSecond", e.bytes_per_second);
}

void write_members(json::TextWriter& w, const DownloadStateEvent& e) {
  write_member(w, "gameSlug", e.game_slug);
  write_member(w, "buildId", e.build_id);
  write_member(w, "state", e.state);
  write_member(w, "error", e.error);
}

void write_members(json::TextWriter& w, const AccountStateEvent& e) {
  write_member(w, "signedIn", e.signed_in);
  write_member(w, "name", e.name);
  // Unlike `name`, which is written as null when absent, this member is skipped: a plain sign-out
  // gives {"type":"account-state","signedIn":false,"name":null}.
  if (e.signed_out_because) write_member(w, "signedOutBecause", *e.signed_out_because);
}

void write_members(json::TextWriter& w, const PlayStateEvent& e) {
  write_member(w, "gameSlug", e.game_slug);
  write_member(w, "state", e.state);
  write_member(w, "error", e.error);
}

void write_members(json::TextWriter& w, const UpdateStateEvent& e) {
  write_member(w, "state", e.state);
  write_member(w, "version", e.version);
  write_member(w, "error", e.error);
}

// Adds nothing, so the payload is just {"type":"settings-changed"}; the overload must exist
// because std::visit needs one for each alternative.
void write_members(json::TextWriter&, const SettingsChangedEvent&) {}

void write_members(json::TextWriter& w, const DeepLinkEvent& e) {
  write_member(w, "url", e.url);
}

void write_members(json::TextWriter& w, const RollingBackEvent& e) {
  write_member(w, "gameSlugs", e.game_slugs);
}

}  // namespace

std::string_view core_event_type(const CoreEvent& event) {
  // A variant left valueless by an exception has an index far past the table, which at() answers
  // with std::out_of_range.
  return kTypes.at(event.index());
}
std::string_view core_event_name(const CoreEvent& event) {
  return kNames.at(event.index());
}

void write_event_members(json::TextWriter& w, const CoreEvent& event) {
  std::visit([&w](const auto& e) { write_members(w, e); }, event);
}

std::string core_event_json(const CoreEvent& event) {
  std::string out;
  json::TextWriter w(out, json::TextWriter::Layout::Compact);
  w.begin_object();
  write_member(w, "type", std::string(core_event_type(event)));
  write_event_members(w, event);
  w.end_object();
  return out;
}

}  // namespace tarvel::frontend
