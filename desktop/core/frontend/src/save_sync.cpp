/*
 * Writes a sync outcome as a JSON object tagged by "kind", followed by the members of that one
 * alternative. The tag comes from a table indexed by the variant, the rest from an overload chosen
 * through std::visit. The caller owns the writer, so the object can stand alone or as a value
 * inside a larger one.
 */
#include "tarvel/frontend/save_sync.hpp"

#include <array>

namespace tarvel::frontend {
namespace {

using json::write_member;

// Entry n names alternative n of SyncOutcome, so both lists must change together.
constexpr std::array<std::string_view, 8> kKinds = {"disabled", "offline", "up-to-date", "downloaded",
                                                    "uploaded", "queued",  "conflict",   "kept-both"};

// Outcomes with nothing beyond their kind still need an overload, because std::visit compiles the
// lambda for each alternative.
void write_members(json::TextWriter&, const outcome::Disabled&) {}
void write_members(json::TextWriter&, const outcome::Offline&) {}
void write_members(json::TextWriter&, const outcome::UpToDate&) {}
void write_members(json::TextWriter&, const outcome::Queued&) {}

void write_members(json::TextWriter& w, const outcome::Downloaded& o) {
  write_member(w, "revisionId", o.revision_id);
  write_member(w, "backup", o.backup);
}

void write_members(json::TextWriter& w, const outcome::Uploaded& o) {
  write_member(w, "revisionId", o.revision_id);
}

void write_members(json::TextWriter& w, const outcome::Conflict& o) {
  write_member(w, "conflict", o.conflict);
}

void write_members(json::TextWriter& w, const outcome::KeptBoth& o) {
  write_member(w, "localSlot", o.local_slot);
  write_member(w, "localRevisionId", o.local_revision_id);
  write_member(w, "revisionId", o.revision_id);
  write_member(w, "backup", o.backup);
}

}  // namespace

void write_sync_outcome(json::TextWriter& w, const SyncOutcome& outcome) {
  w.begin_object();
  write_member(w, "kind", std::string(kKinds.at(outcome.index())));
  std::visit([&w](const auto& o) { write_members(w, o); }, outcome);
  w.end_object();
}

}  // namespace tarvel::frontend
