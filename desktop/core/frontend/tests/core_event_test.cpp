/*
 * Pins the event names and the exact JSON text of core events, then the text of each enumerator
 * that those payloads use. The payload cases compare whole strings, so a renamed member, a changed
 * member order or a null that turns into a missing member fails them. The enumerator checks go by
 * numeric value, which ties the text tables to the declaration order.
 */
#include "tarvel/frontend/core_event.hpp"

#include <gtest/gtest.h>

namespace tarvel::frontend {
namespace {

// One event with the name and payload expected for it; the views point at string literals, which
// outlive the test.
struct EventCase {
  CoreEvent event;
  std::string_view name;
  std::string_view json;
};

TEST(CoreEventTest, EveryVariantHasItsNameAndExactPayload) {
  // The cases pair present and absent optionals. An absent error, name or version is written as
  // null, while signedOutBecause is left out when it has no value, as the two signed-out account
  // events show. The first case carries 18446744073709551615, the largest 64-bit unsigned value,
  // which must come out digit for digit and not rounded through a double. The quotes in "disk
  // full" check escaping, and the last case checks that an empty slug list is written as [] and
  // not null.
  const EventCase cases[] = {
      {DownloadProgressEvent{"hollow-pines", "b-1", 10, 18446744073709551615ULL, 0}, "download:progress",
       R"({"type":"download-progress","gameSlug":"hollow-pines","buildId":"b-1","bytesDone":10,)"
       R"("bytesTotal":18446744073709551615,"bytesPerSecond":0})"},
      {DownloadStateEvent{"g", "b", DownloadState::Cancelled, std::nullopt}, "download:state",
       R"({"type":"download-state","gameSlug":"g","buildId":"b","state":"cancelled","error":null})"},
      {DownloadStateEvent{"g", "b", DownloadState::Failed, "disk \"full\""}, "download:state",
       R"({"type":"download-state","gameSlug":"g","buildId":"b","state":"failed","error":"disk \"full\""})"},
      {AccountStateEvent{false, std::nullopt}, "account:state",
       R"({"type":"account-state","signedIn":false,"name":null})"},
      {AccountStateEvent{true, "Ada"}, "account:state",
       R"({"type":"account-state","signedIn":true,"name":"Ada"})"},
      {AccountStateEvent{false, std::nullopt, "Signed out."}, "account:state",
       R"({"type":"account-state","signedIn":false,"name":null,"signedOutBecause":"Signed out."})"},
      {PlayStateEvent{"g", PlayState::Exited, std::nullopt}, "play:state",
       R"({"type":"play-state","gameSlug":"g","state":"exited","error":null})"},
      {UpdateStateEvent{UpdateState::Checking, std::nullopt, std::nullopt}, "update:state",
       R"({"type":"update-state","state":"checking","version":null,"error":null})"},
      {UpdateStateEvent{UpdateState::ReadyToInstall, "0.2.0", std::nullopt}, "update:state",
       R"({"type":"update-state","state":"ready-to-install","version":"0.2.0","error":null})"},
      {UpdateStateEvent{UpdateState::Failed, std::nullopt, "network"}, "update:state",
       R"({"type":"update-state","state":"failed","version":null,"error":"network"})"},
      {SettingsChangedEvent{}, "settings:changed", R"({"type":"settings-changed"})"},
      {DeepLinkEvent{"tarvel-launcher://open/x"}, "deep-link:open",
       R"({"type":"deep-link","url":"tarvel-launcher://open/x"})"},
      {RollingBackEvent{{"big", "hollow-pines"}}, "download:rolling-back",
       R"({"type":"rolling-back","gameSlugs":["big","hollow-pines"]})"},
      {RollingBackEvent{}, "download:rolling-back", R"({"type":"rolling-back","gameSlugs":[]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core_event_name(c.event), c.name);
    EXPECT_EQ(core_event_json(c.event), c.json);
  }
}

TEST(CoreEventTest, StateTextsFollowTheDeclarationOrder) {
  const std::string_view download[] = {"queued", "downloading", "verifying", "installing",
                                       "paused", "done",        "failed",    "cancelled"};
  // Casts each position to the enumeration: 3 must give "installing", for example. An enumerator
  // inserted in the middle shifts the later ones and fails here; one added at the end needs its
  // text added to the list, since the loop's length comes from the texts.
  for (std::size_t i = 0; i < std::size(download); ++i) {
    EXPECT_EQ(json::enum_text(static_cast<DownloadState>(i)), download[i]);
  }
  const std::string_view update[] = {"checking",    "up-to-date",       "available",
                                     "downloading", "ready-to-install", "failed"};
  for (std::size_t i = 0; i < std::size(update); ++i) {
    EXPECT_EQ(json::enum_text(static_cast<UpdateState>(i)), update[i]);
  }
  const std::string_view play[] = {"launching", "running", "exited", "failed"};
  for (std::size_t i = 0; i < std::size(play); ++i)
    EXPECT_EQ(json::enum_text(static_cast<PlayState>(i)), play[i]);
}

}  // namespace
}  // namespace tarvel::frontend
