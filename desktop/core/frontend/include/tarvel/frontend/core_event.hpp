#pragma once
// The events core code hands to the shell, and the texts of the states they carry. The shell's sink turns
// each into a named page event whose payload is the event's compact JSON, "type" first.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarvel/json/enumeration.hpp"

namespace tarvel::frontend {

enum class DownloadState : std::uint8_t {
  Queued,
  Downloading,
  Verifying,
  Installing,
  Paused,
  Done,
  Failed,
  Cancelled,
};

enum class UpdateState : std::uint8_t { Checking, UpToDate, Available, Downloading, ReadyToInstall, Failed };

enum class PlayState : std::uint8_t { Launching, Running, Exited, Failed };

constexpr auto describe(json::Tag<DownloadState>) {
  return json::enumeration<DownloadState>(
      {"queued", "downloading", "verifying", "installing", "paused", "done", "failed", "cancelled"});
}
constexpr auto describe(json::Tag<UpdateState>) {
  return json::enumeration<UpdateState>(
      {"checking", "up-to-date", "available", "downloading", "ready-to-install", "failed"});
}
constexpr auto describe(json::Tag<PlayState>) {
  return json::enumeration<PlayState>({"launching", "running", "exited", "failed"});
}

struct DownloadProgressEvent {
  std::string game_slug;
  std::string build_id;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::uint64_t bytes_per_second = 0;
  bool operator==(const DownloadProgressEvent&) const = default;
};

struct DownloadStateEvent {
  std::string game_slug;
  std::string build_id;
  DownloadState state = DownloadState::Queued;
  std::optional<std::string> error;  ///< the message of the job's error
  bool operator==(const DownloadStateEvent&) const = default;
};

struct AccountStateEvent {
  bool signed_in = false;
  std::optional<std::string> name;
  /// Why the launcher signed the person out by itself (the identity service ended the sign-in), for the
  /// page to say once; the member is left out when none.
  std::optional<std::string> signed_out_because{};
  bool operator==(const AccountStateEvent&) const = default;
};

struct PlayStateEvent {
  std::string game_slug;
  PlayState state = PlayState::Launching;
  std::optional<std::string> error;
  bool operator==(const PlayStateEvent&) const = default;
};

struct UpdateStateEvent {
  UpdateState state = UpdateState::Checking;
  std::optional<std::string> version;
  std::optional<std::string> error;  ///< the update error's code word, with Failed only
  bool operator==(const UpdateStateEvent&) const = default;
};

struct SettingsChangedEvent {
  bool operator==(const SettingsChangedEvent&) const = default;
};

struct DeepLinkEvent {
  std::string url;
  bool operator==(const DeepLinkEvent&) const = default;
};

/// Every game whose interrupted install or update the launcher's start is still putting back (sent at
/// each change; empty once it is done).
struct RollingBackEvent {
  std::vector<std::string> game_slugs;
  bool operator==(const RollingBackEvent&) const = default;
};

/// The alternatives' order is part of the contract: it indexes the table of event names.
using CoreEvent = std::variant<DownloadProgressEvent, DownloadStateEvent, AccountStateEvent, PlayStateEvent,
                               UpdateStateEvent, SettingsChangedEvent, DeepLinkEvent, RollingBackEvent>;

/// The variant's "type" text: "download-progress", ..., "deep-link", "rolling-back".
std::string_view core_event_type(const CoreEvent& event);
/// The page event it is emitted under: "download:progress", ..., "deep-link:open", "download:rolling-back".
std::string_view core_event_name(const CoreEvent& event);
/// Appends the event's members after "type" to the object `w` has open.
void write_event_members(json::TextWriter& w, const CoreEvent& event);
/// The payload: compact JSON, "type" first, then the members in their fixed order, absent values as null.
/// Cannot fail (texts that are not UTF-8 are repaired with U+FFFD by the writer).
std::string core_event_json(const CoreEvent& event);

}  // namespace tarvel::frontend
