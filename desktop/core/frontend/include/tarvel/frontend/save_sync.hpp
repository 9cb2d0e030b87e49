#pragma once
// What a cloud-save sync reports: its phase, its outcome, a conflict with both sides, and the local
// backups. Answers of the save commands and payloads of the play events.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "tarvel/errors/command_error.hpp"
#include "tarvel/frontend/page_json.hpp"
#include "tarvel/json/enumeration.hpp"
#include "tarvel/records/saves.hpp"

namespace tarvel::frontend {

enum class SyncPhase : std::uint8_t { BeforeLaunch, AfterExit, Resolve, Queue };
constexpr auto describe(json::Tag<SyncPhase>) {
  return json::enumeration<SyncPhase>({"before-launch", "after-exit", "resolve", "queue"});
}

/// {"code","message"}: why a sync failed.
using ErrorInfo = errors::CommandError;

/// A local copy of a game's saves taken before they were replaced.
struct SaveBackup {
  std::string id;
  std::string created_at;
  std::string reason;  ///< "before-download", "before-keep-cloud" or "before-restore"
  std::uint64_t size = 0;
  bool operator==(const SaveBackup&) const = default;
};
constexpr auto describe(json::Tag<SaveBackup>) {
  return json::record<SaveBackup>(
      "SaveBackup", json::field<&SaveBackup::id>("id"), json::field<&SaveBackup::created_at>("createdAt"),
      json::field<&SaveBackup::reason>("reason"), json::field<&SaveBackup::size>("size"));
}

/// One side of a conflict. The local side has no revision; its time is the newest save file's.
struct SaveConflictSide {
  std::optional<std::string> time;
  std::string device_name;
  std::uint64_t size = 0;
  std::optional<std::string> revision_id;
  bool operator==(const SaveConflictSide&) const = default;
};
constexpr auto describe(json::Tag<SaveConflictSide>) {
  return json::record<SaveConflictSide>("SaveConflictSide", json::field<&SaveConflictSide::time>("time"),
                                        json::field<&SaveConflictSide::device_name>("deviceName"),
                                        json::field<&SaveConflictSide::size>("size"),
                                        json::field<&SaveConflictSide::revision_id>("revisionId"));
}

/// Both copies changed since the last sync; `cloud_head` is the revision a resolution works against.
struct SaveConflictInfo {
  std::string slot;
  SaveConflictSide local;
  SaveConflictSide cloud;
  std::string detected_at;
  records::SaveRevision cloud_head;
  /// Set when this computer's saves are another account's (the cloud side is the signed-in person's,
  /// with an empty head when they have none): a choice, not a clash, and never stored.
  std::optional<bool> other_account;
  bool operator==(const SaveConflictInfo&) const = default;
};
constexpr auto describe(json::Tag<SaveConflictInfo>) {
  return json::record<SaveConflictInfo>("SaveConflictInfo", json::field<&SaveConflictInfo::slot>("slot"),
                                        json::field<&SaveConflictInfo::local>("local"),
                                        json::field<&SaveConflictInfo::cloud>("cloud"),
                                        json::field<&SaveConflictInfo::detected_at>("detectedAt"),
                                        json::field<&SaveConflictInfo::cloud_head>("cloudHead"),
                                        json::field<&SaveConflictInfo::other_account>(
                                            "otherAccount", json::kMayBeLeftOff | json::kOmitWhenNone));
}

namespace outcome {
struct Disabled {
  bool operator==(const Disabled&) const = default;
};
struct Offline {
  bool operator==(const Offline&) const = default;
};
struct UpToDate {
  bool operator==(const UpToDate&) const = default;
};
struct Downloaded {
  std::string revision_id;
  std::optional<SaveBackup> backup;
  bool operator==(const Downloaded&) const = default;
};
struct Uploaded {
  std::string revision_id;
  bool operator==(const Uploaded&) const = default;
};
struct Queued {
  bool operator==(const Queued&) const = default;
};
struct Conflict {
  SaveConflictInfo conflict;
  bool operator==(const Conflict&) const = default;
};
struct KeptBoth {
  std::string local_slot;
  std::string local_revision_id;
  std::string revision_id;
  std::optional<SaveBackup> backup;
  bool operator==(const KeptBoth&) const = default;
};
}  // namespace outcome

/// How a sync ended. Written as an object whose first member "kind" names the alternative
/// ("disabled", "offline", "up-to-date", "downloaded", "uploaded", "queued", "conflict", "kept-both").
using SyncOutcome = std::variant<outcome::Disabled, outcome::Offline, outcome::UpToDate, outcome::Downloaded,
                                 outcome::Uploaded, outcome::Queued, outcome::Conflict, outcome::KeptBoth>;

void write_sync_outcome(json::TextWriter& w, const SyncOutcome& outcome);

}  // namespace tarvel::frontend
