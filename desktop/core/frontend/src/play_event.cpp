/*
 * Turns a play event into a channel name and a compact JSON object. The name is picked by the
 * variant's index; the object's braces are written once, and the overload chosen through
 * std::visit fills in the members between them. A new alternative therefore needs both a name and
 * an overload.
 */
#include "tarvel/frontend/play_event.hpp"

#include <array>

namespace tarvel::frontend {
namespace {

using json::write_member;

// Looked up by the variant's index, so the order must follow PlayEvent's alternatives; swapping
// two entries would send events out under the wrong name.
constexpr std::array<std::string_view, 5> kPlayEventNames = {"play:state", "play:saves", "play:save-conflict",
                                                             "play:session", "play:save-download"};

void write_play_members(json::TextWriter& w, const PlayStateEvent& e) {
  // Borrows the core events' member writer, which adds no braces of its own and no "type".
  write_event_members(w, CoreEvent(e));
}

void write_play_members(json::TextWriter& w, const SavesEvent& e) {
  write_member(w, "gameSlug", e.game_slug);
  write_member(w, "phase", e.phase);
  w.key("outcome");
  // The key is written either way, so an absent outcome reads as null.
  if (e.outcome) {
    write_sync_outcome(w, *e.outcome);
  } else {
    w.null();
  }
  write_member(w, "error", e.error);
}

void write_play_members(json::TextWriter& w, const SaveConflictEvent& e) {
  write_member(w, "gameSlug", e.game_slug);
  write_member(w, "conflict", e.conflict);
}

void write_play_members(json::TextWriter& w, const SessionEvent& e) {
  write_member(w, "gameSlug", e.game_slug);
  write_member(w, "session", e.session);
}

void write_play_members(json::TextWriter& w, const SaveDownloadEvent& e) {
  write_member(w, "gameSlug", e.game_slug);
  write_member(w, "bytesDone", e.bytes_done);
  write_member(w, "bytesTotal", e.bytes_total);
}

}  // namespace

std::string_view play_event_name(const PlayEvent& event) {
  return kPlayEventNames.at(event.index());
}

std::string play_event_json(const PlayEvent& event) {
  std::string out;
  json::TextWriter w(out, json::TextWriter::Layout::Compact);
  w.begin_object();
  std::visit([&w](const auto& e) { write_play_members(w, e); }, event);
  w.end_object();
  return out;
}

}  // namespace tarvel::frontend
