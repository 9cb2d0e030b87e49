/*
 * Drives UpdateManager against a test server through checking, downloading, cancelling,
 * installing, switching channel and the clean-up done when a manager is built. The tests arrange
 * the server's answers, build a manager with make, and compare its results with the events in the
 * recording sink and the names left in the updates folder. Building a manager stands for a
 * launcher start, so a second make shows what the next run does. Transfers that must be caught
 * halfway run on a second thread, held by a callback or by a server that goes silent. The last
 * tests run the periodic check thread, one of them stepping it by hand through StepSleeper.
 */
#include "tarvel/update/manager.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <latch>
#include <map>
#include <mutex>
#include <random>
#include <semaphore>
#include <thread>

#include "tarvel/contracts/encoding.hpp"
#include "tarvel/testing/process.hpp"
#include "update_fixture.hpp"

namespace tarvel::update {
namespace {

using test::installer_bytes;
using test::linux_config;
using test::state_json;
using testing::Answer;

// The server, folder, activity counters and sink belong to the fixture, so every manager made in
// one test shares them: a second one finds the first one's files and records into the same sink.
class UpdateManagerTest : public ::testing::Test {
 protected:
  // Neither the updates folder nor Old.AppImage is created here; a test that installs writes the
  // old image itself. The process id 4242 comes back in the relaunch plan.
  std::shared_ptr<UpdateManager> make(settings::Channel channel = settings::Channel::Stable,
                                      std::chrono::milliseconds idle_timeout = std::chrono::seconds(60)) {
    return std::make_shared<UpdateManager>(
        s.client(std::chrono::seconds(60), idle_timeout), s.keys, linux_config(channel), dir / "updates",
        InstallMethod::appimage(dir / "Old.AppImage"), activity, sink, ProcessFacts{4242, {}});
  }
  // With the error code a missing folder counts as empty, so an empty result means "no files"
  // whether or not the folder was ever made.
  std::vector<std::string> updates() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir / "updates", ec)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  test::UpdateServer s;
  testing::TempDir dir;
  std::shared_ptr<Activity> activity = std::make_shared<Activity>();
  std::shared_ptr<test::RecordingSink> sink = std::make_shared<test::RecordingSink>();
};

// Each start takes what earlier runs left, finished installers of every platform and partial downloads;
// any other name, however close to them, and every sub-folder are not the launcher's and stay.
TEST_F(UpdateManagerTest, BuildingDeletesOnlyTheInstallersAndPartialDownloadsItLeft) {
  make();  // a missing folder is no error
  // Names for all three platforms, although the manager is configured for Linux. A partial
  // download swaps only the last suffix for .part, so app.tar.gz becomes app.tar.part.
  const std::vector<std::string> ours = {
      "tarvel-launcher-1.0.0.AppImage",          "tarvel-launcher-1.1.0.part",
      "tarvel-launcher-1.2.0_build.7-setup.exe", "tarvel-launcher-1.2.0_build.7-setup.part",
      "tarvel-launcher-1.2.0-beta.1.app.tar.gz", "tarvel-launcher-1.2.0-beta.1.app.tar.part"};
  // Near misses: a word instead of a version, an empty version, something after the suffix,
  // something before the prefix, a space in the version and a capital letter.
  const std::vector<std::string> theirs = {"precious.txt",
                                           "photo.jpg",
                                           "installer.AppImage",
                                           "x.part",
                                           "tarvel-launcher-notes.part",
                                           "tarvel-launcher-.AppImage",
                                           "tarvel-launcher-1.0.0.AppImage.bak",
                                           "old-tarvel-launcher-1.0.0.AppImage",
                                           "tarvel-launcher-1 0.AppImage",
                                           "Tarvel-launcher-1.0.0.AppImage"};
  for (const auto& name : ours) dir.write("updates/" + name, "ours");
  for (const auto& name : theirs) dir.write("updates/" + name, "theirs: " + name);
  dir.make_dir("updates/empty");
  // A folder with exactly an installer's name: what the entry is counts as well as what it is
  // called.
  dir.write("updates/tarvel-launcher-2.0.0.AppImage/inside", "x");
  // This second manager does the deleting; the first was built before the files existed.
  make();
  std::vector<std::string> kept = theirs;
  kept.insert(kept.end(), {"empty", "tarvel-launcher-2.0.0.AppImage"});
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(updates(), kept);
  // The contents are compared too, so a file that was emptied or rewritten under its old name
  // would show.
  for (const auto& name : theirs) EXPECT_EQ(dir.read("updates/" + name), "theirs: " + name);
  EXPECT_TRUE(dir.exists("updates/tarvel-launcher-2.0.0.AppImage/inside"));
}

// The user moved the updates folder to another disk and linked it back, beside files of their own:
// starts, an update offered and downloaded, a newer one and a change of channel take only installers.
TEST_F(UpdateManagerTest, AUsersFilesInALinkedUpdatesFolderOutliveStartsAndDownloads) {
  testing::TempDir elsewhere;
  // The length 9 is given because the photo's bytes contain a NUL, at which a plain string literal
  // would end.
  const std::map<std::string, std::string> theirs = {{"precious.txt", "keep me"},
                                                     {"photo.jpg", std::string("\xFF\xD8\xFF\0photo", 9)},
                                                     {"album/beach.png", "deep"}};
  for (const auto& [name, bytes] : theirs) elsewhere.write(name, bytes);
  elsewhere.write("tarvel-launcher-1.0.0.AppImage", "an old installer");
  elsewhere.write("tarvel-launcher-1.1.0.part", "half");
  // The link is made before the first manager, so each start in this test sees a linked folder.
  std::filesystem::create_directory_symlink(elsewhere.path(), dir / "updates");

  const std::string bytes = installer_bytes(1000);
  s.offer("1.2.0", bytes);
  auto manager = make();
  EXPECT_FALSE(elsewhere.exists("tarvel-launcher-1.0.0.AppImage"));
  EXPECT_FALSE(elsewhere.exists("tarvel-launcher-1.1.0.part"));
  ASSERT_TRUE(manager->download({}).has_value());
  EXPECT_EQ(elsewhere.read("tarvel-launcher-1.2.0.AppImage"), bytes);
  // The finished 1.2.0 installer goes as well: the new manager doesn't take over what the last one
  // had downloaded.
  manager = make();  // the next start
  EXPECT_FALSE(elsewhere.exists("tarvel-launcher-1.2.0.AppImage"));
  ASSERT_TRUE(manager->download({}).has_value());
  // The rest covers the other ways an installer is dropped: the check finds 1.3.0 and takes 1.2.0
  // away, then the change of channel takes 1.3.0.
  s.offer("1.3.0", bytes);
  ASSERT_TRUE(manager->check().has_value());
  ASSERT_TRUE(manager->download({}).has_value());
  manager->set_channel(settings::Channel::Beta);
  manager = make();

  EXPECT_TRUE(std::filesystem::is_symlink(dir / "updates"));
  std::vector<std::string> names;
  // The walk is recursive so that the photo in the sub-folder counts; only the user's own entries
  // may be left.
  for (const auto& e : std::filesystem::recursive_directory_iterator(elsewhere.path()))
    names.push_back(e.path().lexically_relative(elsewhere.path()).string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"album", "album/beach.png", "photo.jpg", "precious.txt"}));
  for (const auto& [name, content] : theirs) EXPECT_EQ(elsewhere.read(name), content) << name;
}

// A launcher killed by the system halfway through copying the new image beside the old one: the next
// start's manager removes that copy; a running process's copy (a swap under way) and other names stay.
TEST_F(UpdateManagerTest, BuildingRemovesTheCopyOfASwapWhoseLauncherWasKilled) {
  const auto image = dir.write("Old.AppImage", "old image");
  const auto installer = dir.write("updates/tarvel-launcher-1.2.0.AppImage", installer_bytes(1'000'000));
  auto swap = testing::ChildProcess::start(
      {.program = TARVEL_SWAP_HARNESS, .args = {image.string(), installer.string()}});
  ASSERT_TRUE(swap.has_value()) << swap.error();
  // The copy's name ends in the process id of the launcher doing the swap, which is how a later
  // start can tell whether that launcher still runs.
  const std::string killed = ".Old.AppImage.update-" + std::to_string(swap->pid());
  const auto ended = swap->wait();
  // SIGXFSZ is what the system sends a process that writes past its file size limit. It ends the
  // swap here with 500,000 of 1,000,000 bytes copied.
  ASSERT_EQ(ended.signal, SIGXFSZ) << ended.err;
  ASSERT_TRUE(dir.exists(killed));
  EXPECT_EQ(std::filesystem::file_size(dir / killed), 500'000U);
  EXPECT_EQ(testing::read_file(image), "old image");

  // The test's parent process stands for another launcher in the middle of its swap: its id is in
  // use and isn't this process's own.
  const std::string running = ".Old.AppImage.update-" + std::to_string(::getppid());
  for (const auto& name :
       {running, std::string(".Old.AppImage.update-x1"), std::string(".Other.AppImage.update-1")})
    dir.write(name, "kept");
  // A number follows the prefix here too, but this is a folder, and for an AppImage only files are
  // removed.
  dir.make_dir(killed + "0");
  make();
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
  // The killed launcher's copy is the one name missing from this list.
  std::vector<std::string> kept{killed + "0",   ".Old.AppImage.update-x1",
                                running,        ".Other.AppImage.update-1",
                                "Old.AppImage", "updates"};
  std::sort(names.begin(), names.end());
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(names, kept);
}

TEST_F(UpdateManagerTest, TamperedOrForeignAnswersAreRefusedWithTheirExactTextAndNothingIsFetched) {
  const std::string bytes = installer_bytes(1000);
  const auto other_key = testing::generate_ed25519_key_pair();
  // A fixed seed makes the same picks on each run, so the kind and round printed with a failure
  // can be found again.
  std::mt19937 random(2026);
  // Gives an index from 0 to n - 1; n must be at least 1.
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  const std::string untrusted = "the update isn't signed by a trusted key: ";
  // linux-x64 is left out, so whichever pair is picked is foreign to this launcher.
  const std::pair<std::string_view, std::string_view> targets[] = {
      {"windows", "x64"}, {"windows", "arm64"}, {"macos", "x64"}, {"macos", "arm64"}, {"linux", "arm64"}};
  // None is newer than the running 0.1.0: one is equal to it, and 0.1.0-beta.3 comes before its
  // release. 0.0.10 needs its parts compared as numbers.
  const std::string old_versions[] = {"0.0.9", "0.1.0", "0.0.1", "0.1.0-beta.3", "0.0.10"};

  auto manager = make();
  // Five kinds of bad answer, forty rounds each, all against one manager, so a refusal must also
  // leave nothing behind that changes the next answer.
  for (int kind = 0; kind < 5; ++kind) {
    for (int round = 0; round < 40; ++round) {
      auto payload = s.manifest("1.2.0", bytes);
      std::string answer;
      std::string message;
      switch (kind) {
        case 0: {
          auto envelope = testing::sign_envelope(s.key, "update-2026-1", "launcher-update", payload.dump());
          // Way 0 flips a bit in the payload, way 1 in the signature, and way 2 signs with another
          // key under the trusted key's id. All three must give the same text.
          const auto way = pick(3);
          if (way == 2) {
            envelope = testing::sign_envelope(other_key, "update-2026-1", "launcher-update", payload.dump());
          } else {
            // A reference into the envelope, so encoding the changed bytes again below alters the
            // envelope itself.
            std::string& field = way == 0 ? envelope.payload : envelope.sig;
            auto raw = contracts::encoding::decode_base64url(field).value();
            // Picks one bit of the decoded bytes: bit 13, for example, is in byte 1 with mask 1 <<
            // 5. Working on decoded bytes keeps the text valid base64url, so the refusal comes
            // from the signature and not from the encoding.
            const auto bit = pick(raw.size() * 8);
            raw[bit / 8] = static_cast<std::uint8_t>(raw[bit / 8] ^ (1U << (bit % 8)));
            field = contracts::encoding::encode_base64url(raw);
          }
          answer = envelope.to_json_value().dump();
          message = untrusted + "signature does not verify";
          break;
        }
        case 1:
          answer = s.signed_text(payload, "build-2026-1");
          message = untrusted + "no trusted key build-2026-1";
          break;
        case 2:
          // The key id is the same as in the good answers; only the purpose differs, so a
          // statement signed for another use can't pass as an update.
          answer = s.signed_text(payload, "update-2026-1", "build-manifest");
          message = untrusted + "expected purpose launcher-update, got build-manifest";
          break;
        case 3: {
          const auto& [platform, arch] = targets[pick(std::size(targets))];
          payload["platform"] = platform;
          payload["arch"] = arch;
          answer = s.signed_text(payload);
          message = "the update is for " + std::string(platform) + "-" + std::string(arch) +
                    ", not this launcher (linux-x64)";
          break;
        }
        default: {
          const auto& version = old_versions[pick(std::size(old_versions))];
          payload["version"] = version;
          answer = s.signed_text(payload);
          message = "the update (" + version + ") isn't newer than this launcher (0.1.0)";
        }
      }
      s.server.enqueue("GET", "/api/v1/launcher/update", Answer::json(answer));
      sink->clear();
      auto checked = manager->check();
      ASSERT_FALSE(checked.has_value()) << kind << "/" << round;
      EXPECT_EQ(checked.error().message(), message) << kind << "/" << round;
      const std::string code(checked.error().code());
      // The failed event carries the error's code and no version, since nothing has been offered
      // yet.
      EXPECT_EQ(test::payloads(*sink),
                (std::vector<std::string>{state_json("checking"), state_json("failed", {}, code)}));
      EXPECT_FALSE(manager->status().has_value());
    }
  }
  // A refused manifest never leads to a download, even when asked for one.
  s.server.set_default("GET", "/api/v1/launcher/update",
                       Answer::json(s.signed_text(s.manifest("1.2.0", bytes), "x")));
  // Nothing is on offer, so download asks the server itself and returns that check's refusal.
  EXPECT_EQ(manager->download({}).error().code(), "untrusted");
  EXPECT_TRUE(updates().empty());
  EXPECT_TRUE(s.server.requests_to("/dl/1.2.0").empty());
}

TEST_F(UpdateManagerTest, CheckThenDownloadRecordsTheVerifiedInstaller) {
  const std::string bytes = installer_bytes(1000);
  s.offer("1.2.0", bytes);
  auto manager = make();
  EXPECT_FALSE(manager->status().has_value());

  auto found = manager->check();
  // Two layers: the outer one says whether the check worked, the inner one whether there is an
  // update at all.
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ(**found, (UpdateInfo{"1.2.0", "Faster start.", "2026-12-01T10:00:00.000Z", 1000, "stable", false,
                                 "appimage", false}));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  auto ready = manager->download([&](std::uint64_t d, std::uint64_t t) { progress.emplace_back(d, t); });
  ASSERT_TRUE(ready.has_value()) << ready.error().message();
  EXPECT_TRUE(ready->ready);
  // The last report must be the full size out of the full size.
  EXPECT_EQ(progress.back(), std::make_pair(std::uint64_t{1000}, std::uint64_t{1000}));
  EXPECT_EQ(updates(), std::vector<std::string>{"tarvel-launcher-1.2.0.AppImage"});
  EXPECT_TRUE(manager->status()->ready);
  // One event for each change of state; the progress reports go to the callback and not to the
  // sink.
  EXPECT_EQ(test::payloads(*sink),
            (std::vector<std::string>{state_json("checking"), state_json("available", "1.2.0"),
                                      state_json("downloading", "1.2.0"),
                                      state_json("ready-to-install", "1.2.0")}));
  // Already there: no request, no event.
  sink->clear();
  EXPECT_TRUE(manager->download({})->ready);
  EXPECT_EQ(s.server.requests_to("/dl/1.2.0").size(), 1U);
  EXPECT_TRUE(test::payloads(*sink).empty());
}

TEST_F(UpdateManagerTest, ALaterCheckKeepsTheInstallerOnlyForTheSameVersion) {
  const std::string bytes = installer_bytes(1000);
  s.offer("1.2.0", bytes);
  auto manager = make();
  // No check was made before; download makes its own.
  ASSERT_TRUE(manager->download({}).has_value());

  auto same = manager->check();
  EXPECT_TRUE((*same)->ready);
  EXPECT_EQ(updates().size(), 1U);

  s.offer("1.3.0", bytes);
  // The check alone deletes the 1.2.0 installer, before anything of 1.3.0 is fetched, so a file of
  // one version is never kept under an offer of another.
  auto newer = manager->check();
  EXPECT_FALSE((*newer)->ready);
  EXPECT_TRUE(updates().empty());

  s.offer("1.2.0", bytes);
  ASSERT_TRUE(manager->download({}).has_value());
  // An answer of "no update" is a success with nothing in it. It withdraws the offer and its
  // installer, unlike a check that fails.
  s.offer_nothing();
  sink->clear();
  auto none = manager->check();
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(updates().empty());
  EXPECT_FALSE(manager->status().has_value());
  // The event is spelled out here, so its exact text, with null for the version and the error, is
  // pinned.
  EXPECT_EQ(test::payloads(*sink).back(),
            R"({"type":"update-state","state":"up-to-date","version":null,"error":null})");
}

TEST_F(UpdateManagerTest, AFailedCheckKeepsWhatWasOfferedAndDownloadChecksFirst) {
  auto manager = make();
  s.offer_nothing();
  // The check made by download works but finds nothing, so this is "nothing to install" and not a
  // network error.
  EXPECT_EQ(manager->download({}).error(), UpdateError::nothing_to_install());

  s.offer("1.2.0", installer_bytes(10));
  ASSERT_TRUE(manager->check().has_value());
  s.server.set_default("GET", "/api/v1/launcher/update", Answer{.close_without_answer = true});
  sink->clear();
  auto failed = manager->check();
  EXPECT_EQ(failed.error().kind, UpdateErrorKind::Network);
  EXPECT_EQ(test::payloads(*sink),
            (std::vector<std::string>{state_json("checking"), state_json("failed", {}, "network")}));
  // The offer from the check before is still there: a lost connection says nothing about whether
  // the update exists.
  EXPECT_EQ(manager->status()->version, "1.2.0");
}

TEST_F(UpdateManagerTest, MandatoryFollowsTheMinimumVersion) {
  // The launcher is 0.1.0. A minimum of 0.2.0 is above it, so the update is mandatory; a minimum
  // equal to it isn't, and neither is none at all.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"0.2.0", true}, {"0.1.0", false}, {std::nullopt, false}};
  auto manager = make();
  for (const auto& [minimum, mandatory] : cases) {
    auto payload = s.manifest("1.2.0", "x");
    if (minimum) payload["minimumVersion"] = *minimum;
    s.server.enqueue("GET", "/api/v1/launcher/update", Answer::json(s.signed_text(payload)));
    EXPECT_EQ((*manager->check())->mandatory, mandatory) << minimum.value_or("none");
  }
}

// A progress callback that holds the transfer until the test lets it go.
struct HeldProgress {
  std::latch started{1};
  std::binary_semaphore release{0};
  // Only the first report signals and blocks. Without this flag a second one would count the latch
  // below zero, which is undefined, and then wait for a release that never comes.
  bool first = true;
  void operator()(std::uint64_t, std::uint64_t) {
    if (!first) return;
    first = false;
    started.count_down();
    release.acquire();
  }
};

TEST_F(UpdateManagerTest, OneDownloadAtATimeAndAnOfferChangedMeanwhileIsNotInstallable) {
  const std::string bytes = installer_bytes(200'000);
  s.offer("1.2.0", bytes);
  auto manager = make();
  ASSERT_TRUE(manager->check().has_value());
  HeldProgress held;
  // Starts as an error no download gives, so a download that never ran can't be taken for a
  // result.
  std::expected<UpdateInfo, UpdateError> slow = std::unexpected(UpdateError::io("not run"));
  // std::ref is needed because a latch and a semaphore can't be copied.
  std::jthread first([&] { slow = manager->download(std::ref(held)); });
  // From here the transfer is surely under way, so the second download below overlaps with it.
  held.started.wait();

  sink->clear();
  EXPECT_EQ(manager->download({}).error(), UpdateError::already_downloading());
  // The refused request sends no event, as the state shown to the user is still that of the first
  // download.
  EXPECT_TRUE(test::payloads(*sink).empty());

  // This forgets the offer while its transfer is held. When the transfer goes on, there is no
  // offer its file could belong to, so the file is deleted and the download fails.
  manager->set_channel(settings::Channel::Beta);
  held.release.release();
  // The thread writes `slow`, so it must have ended before the result is read.
  first.join();
  EXPECT_EQ(slow.error(), UpdateError::nothing_to_install());
  EXPECT_EQ(test::payloads(*sink), std::vector<std::string>{state_json("failed", {}, "nothing-to-install")});
  EXPECT_TRUE(updates().empty());
  EXPECT_EQ(manager->install(true).error(), UpdateError::nothing_to_install());
}

// The server sends the head and 200,000 of 1,000,017 bytes, then nothing, without closing.
constexpr std::size_t kSilentAfter = 200'000;
// The stall never ends by itself: a transfer given this answer ends through the idle limit, a
// cancel or the guard. The tests queue it for one request, and a later request gets the whole
// body.
Answer silent_after_part(const std::string& bytes) {
  return Answer{.body = bytes, .stall_after_bytes = kSilentAfter, .stall = testing::kForever};
}

// Stops a transfer that is still running after `limit`: a test of the old behaviour then fails instead
// of hanging. Only a guard; a working transfer ends long before it.
struct HangGuard {
  explicit HangGuard(std::chrono::seconds limit)
      : thread([this, limit](std::stop_token done) {
          std::mutex mu;
          std::condition_variable_any cv;
          std::unique_lock lock(mu);
          // The predicate is always false, so this returns false both when the time is up and when
          // the guard is destroyed, and asks for the stop in either case. A transfer using the
          // token must therefore end before the guard leaves its scope.
          if (!cv.wait_for(lock, done, limit, [] { return false; })) stop.request_stop();
        }) {}
  // Declared before the thread, so it exists when the thread starts and is destroyed only after
  // the thread has been joined.
  std::stop_source stop;
  std::jthread thread;
};

TEST_F(UpdateManagerTest, ADownloadWhoseConnectionGoesSilentFailsAsNetworkAndCanBeAskedAgain) {
  const std::string bytes = installer_bytes(1'000'017);
  s.offer("1.2.0", bytes);
  s.server.enqueue("GET", "/dl/1.2.0", silent_after_part(bytes));
  // One second of silence ends the transfer; this is the 1000 ms in the message below.
  auto manager = make(settings::Channel::Stable, std::chrono::milliseconds(1000));
  ASSERT_TRUE(manager->check().has_value());
  sink->clear();

  std::uint64_t last = 0;
  std::expected<UpdateInfo, UpdateError> silent = std::unexpected(UpdateError::io("not run"));
  {
    HangGuard guard(std::chrono::seconds(60));
    silent =
        manager->download([&](std::uint64_t done, std::uint64_t) { last = done; }, guard.stop.get_token());
  }
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error().message(), "network: the connection carried nothing for 1000 ms");
  // Every byte that arrived before the silence was reported, and none after it.
  EXPECT_EQ(last, kSilentAfter);
  EXPECT_EQ(test::payloads(*sink), (std::vector<std::string>{state_json("downloading", "1.2.0"),
                                                             state_json("failed", {}, "network")}));
  // The partial file is gone too, so the next attempt starts from the beginning.
  EXPECT_TRUE(updates().empty());

  // Asked again, the download runs (the whole body this time) rather than "already-downloading".
  auto again = manager->download({});
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_TRUE(again->ready);
}

TEST_F(UpdateManagerTest, ACancelEndsADownloadAtOnceAndTheOfferStands) {
  const std::string bytes = installer_bytes(1'000'017);
  s.offer("1.2.0", bytes);
  s.server.enqueue("GET", "/dl/1.2.0", silent_after_part(bytes));
  auto manager = make();  // the idle limit is a minute: only the cancel ends this transfer
  ASSERT_TRUE(manager->check().has_value());
  // With no transfer running there is nothing to cancel, and the answer says so.
  EXPECT_FALSE(manager->cancel_download());
  sink->clear();

  std::latch stalled(1);
  // Progress may be reported again after the mark is reached, and the latch may be counted down
  // only once.
  bool signalled = false;
  std::expected<UpdateInfo, UpdateError> cancelled = std::unexpected(UpdateError::io("not run"));
  std::jthread downloading([&] {
    cancelled = manager->download([&](std::uint64_t done, std::uint64_t) {
      if (done >= kSilentAfter && !signalled) {
        signalled = true;
        stalled.count_down();
      }
    });
  });
  stalled.wait();
  EXPECT_TRUE(manager->cancel_download());
  // `cancelled` is written by the thread, so it may be read only after the join.
  downloading.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error(), UpdateError::cancelled());
  // A cancel goes back to "available" and not to "failed": the user wanted it, and the offer can
  // still be downloaded.
  EXPECT_EQ(test::payloads(*sink),
            (std::vector<std::string>{state_json("downloading", "1.2.0"), state_json("available", "1.2.0")}));
  EXPECT_TRUE(updates().empty());
  EXPECT_FALSE(manager->cancel_download());
  EXPECT_EQ(manager->status()->version, "1.2.0");
  EXPECT_FALSE(manager->status()->ready);
}

TEST_F(UpdateManagerTest, InstallWaitsForGamesAndDownloadsUnlessForced) {
  auto manager = make();
  EXPECT_EQ(manager->install(false).error().message(), "no update has been downloaded");
  const std::string bytes = installer_bytes(1000);
  s.offer("1.2.0", bytes);
  ASSERT_TRUE(manager->download({}).has_value());
  dir.write("Old.AppImage", "old image");
  sink->clear();
  {
    // The counter is raised for as long as this object lives, so the refusal applies only inside
    // these braces.
    const frontend::ActivityCount game(activity, &Activity::running_games);
    EXPECT_EQ(manager->install(false).error().message(), "not now: a game is running");
  }
  {
    const frontend::ActivityCount job(activity, &Activity::active_downloads);
    EXPECT_EQ(manager->install(false).error().message(), "not now: a download is active");
    EXPECT_TRUE(test::payloads(*sink).empty());
    // Forcing goes ahead although the download counter is still raised.
    auto plan = manager->install(true);
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    // The process id the helper will wait for, as given in make.
    EXPECT_EQ(plan->args[3], "4242");
  }
  // Both counters are back at zero, so install left no count of its own behind.
  EXPECT_EQ(activity->running_games.load(), 0U);
  EXPECT_EQ(activity->active_downloads.load(), 0U);
  EXPECT_EQ(testing::read_file(dir / "Old.AppImage"), bytes);
}

// A byte of the downloaded installer flipped: the install fails its check, leaves no file and forgets it,
// and the next download fetches it afresh (failing plainly again while the server's copy is bad).
TEST_F(UpdateManagerTest, AnInstallerThatFailsItsCheckIsDeletedAndDownloadedAfresh) {
  const std::string bytes = installer_bytes(1000);
  std::string flipped = bytes;
  // One changed bit keeps the size at 1000, so only the hash can reveal it.
  flipped[500] = static_cast<char>(flipped[500] ^ 0x01);
  s.offer("1.2.0", bytes);
  auto manager = make();
  ASSERT_TRUE(manager->download({}).has_value());
  // The file is replaced without the manager's knowledge; it still believes the installer is
  // ready.
  dir.write("updates/tarvel-launcher-1.2.0.AppImage", flipped);
  dir.write("Old.AppImage", "old image");
  sink->clear();

  EXPECT_EQ(manager->install(true).error().code(), "mismatch");
  EXPECT_TRUE(updates().empty());
  ASSERT_TRUE(manager->status().has_value());
  // The offer stays and only its installer is forgotten, so the update can be downloaded again
  // without a new check.
  EXPECT_FALSE(manager->status()->ready);
  EXPECT_EQ(test::payloads(*sink), (std::vector<std::string>{state_json("failed", "", "mismatch")}));
  // Not the same bad file again.
  EXPECT_EQ(manager->install(true).error(), UpdateError::nothing_to_install());
  EXPECT_EQ(testing::read_file(dir / "Old.AppImage"), "old image");

  // The server's copy is bad too: the new download says so and keeps nothing.
  s.server.set_default("GET", "/dl/1.2.0", Answer{.body = flipped});
  // The mismatch is found by the download itself here, before any install is asked for.
  EXPECT_EQ(manager->download({}).error().code(), "mismatch");
  EXPECT_TRUE(updates().empty());
  EXPECT_FALSE(manager->status()->ready);

  s.server.set_default("GET", "/dl/1.2.0", Answer{.body = bytes});
  ASSERT_TRUE(manager->download({}).has_value());
  // Three requests: the first download, the bad copy and the good one. The failed installs fetched
  // nothing.
  EXPECT_EQ(s.server.requests_to("/dl/1.2.0").size(), 3U);
  EXPECT_TRUE(manager->status()->ready);
  ASSERT_TRUE(manager->install(true).has_value());
  EXPECT_EQ(testing::read_file(dir / "Old.AppImage"), bytes);
}

TEST_F(UpdateManagerTest, AChannelSwitchForgetsTheOfferAndDeletesTheInstaller) {
  s.offer("1.2.0", installer_bytes(10));
  auto manager = make();
  ASSERT_TRUE(manager->download({}).has_value());
  // Setting the channel already in use changes nothing; the offer and its installer stay.
  manager->set_channel(settings::Channel::Stable);
  EXPECT_TRUE(manager->status().has_value());
  EXPECT_EQ(updates().size(), 1U);
  manager->set_channel(settings::Channel::Beta);
  EXPECT_FALSE(manager->status().has_value());
  EXPECT_TRUE(updates().empty());
  ASSERT_TRUE(manager->check().has_value());
  // The next check asks for the new channel.
  EXPECT_EQ(s.server.requests().back().query(), "platform=linux&arch=x64&current=0.1.0&channel=beta");
}

// A sink that asks the manager for its status from inside every event.
class ReenteringSink final : public frontend::EventSink {
 public:
  // status is called while the manager is still inside its own check. If the manager held a plain
  // mutex while sending events, this would deadlock.
  void emit(frontend::CoreEvent) override {
    if (auto m = manager.lock()) seen.push_back(m->status().has_value());
  }
  // Weak, because the manager is given this sink: a strong pointer back would keep both alive for
  // good. It is set after the manager is built, and an event before that is ignored.
  std::weak_ptr<UpdateManager> manager;
  std::vector<bool> seen;
};

TEST_F(UpdateManagerTest, ASinkMayCallBackIntoTheManager) {
  s.offer("1.2.0", installer_bytes(10));
  auto reentering = std::make_shared<ReenteringSink>();
  auto manager = std::make_shared<UpdateManager>(s.client(), s.keys, linux_config(), dir / "updates",
                                                 InstallMethod::unsupported("x"), activity, reentering);
  reentering->manager = manager;
  ASSERT_TRUE(manager->check().has_value());
  // No offer yet at "checking", but one by the second event: the offer is recorded before it is
  // announced.
  EXPECT_EQ(reentering->seen, (std::vector<bool>{false, true}));
  // The same manager could check, since looking for an update needs no way to install it; only the
  // download is refused.
  EXPECT_EQ(manager->download({}).error().message(), "self-update isn't possible here: x");
}

// Hands each wait to the test, which lets it end (true) or sees it stopped.
class StepSleeper final : public CheckSleeper {
 public:
  // Records the interval before it blocks, so the test can see that a wait has begun. It then ends
  // with true for one wake, or with false on a stop, which wins even if a wake is pending.
  bool wait(std::chrono::seconds interval, std::stop_token stop) override {
    {
      std::unique_lock lock(mu_);
      intervals_.push_back(interval);
      cv_.notify_all();
      // Wakes are counted, so one that comes before the wait starts isn't lost.
      cv_.wait(lock, stop, [&] { return go_ > 0; });
      if (stop.stop_requested()) return false;
      --go_;
    }
    return true;
  }
  // `n` counts the waits begun since the sleeper was made, not since the last call.
  void wait_for_waits(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return intervals_.size() >= n; });
  }
  void wake() {
    const std::lock_guard lock(mu_);
    ++go_;
    // The test and the check thread wait on the same condition variable, so all waiters are woken
    // and each looks at its own condition.
    cv_.notify_all();
  }
  std::vector<std::chrono::seconds> intervals() {
    const std::lock_guard lock(mu_);
    return intervals_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::chrono::seconds> intervals_;
  int go_ = 0;
};

TEST_F(UpdateManagerTest, TheCheckThreadChecksAtOnceThenAfterEachIntervalWhileAllowed) {
  s.offer_nothing();
  auto sleeper = std::make_shared<StepSleeper>();
  // Atomic because the check thread reads it while the test writes it, and declared before the
  // thread so that it outlives it.
  std::atomic<bool> allowed = false;
  UpdateCheckThread thread(
      make(), kUpdateCheckInterval, [&] { return allowed.load(); }, sleeper);
  sleeper->wait_for_waits(1);
  // The thread has reached its first wait, so its turn at the start is over; it sent nothing
  // because checks weren't allowed.
  EXPECT_EQ(s.server.request_count(), 0U);
  allowed = true;
  sleeper->wake();
  // A new wait begins only after the check before it has ended, so the request count can be read
  // without a race.
  sleeper->wait_for_waits(2);
  EXPECT_EQ(s.server.request_count(), 1U);
  sleeper->wake();
  sleeper->wait_for_waits(3);
  EXPECT_EQ(s.server.request_count(), 2U);
  thread.stop();
  // Three waits, each of 21,600 seconds, which is six hours; the wait after the skipped check is
  // no shorter.
  EXPECT_EQ(sleeper->intervals(), std::vector<std::chrono::seconds>(3, std::chrono::seconds(21'600)));
}

TEST_F(UpdateManagerTest, StoppingTheCheckThreadEndsACheckTheServerNeverAnswers) {
  s.server.set_default("GET", "/api/v1/launcher/update", Answer{.status = 204, .delay = testing::kForever});
  UpdateCheckThread thread(
      make(), kUpdateCheckInterval, [] { return true; }, steady_sleeper());
  // Once the server has the request, the thread is inside a check that nothing but the stop will
  // end in time.
  ASSERT_TRUE(s.server.wait_for_requests(1));
  thread.stop();  // returns only once the thread has ended
  // The thread has ended, so no later event can follow this one. A check that was broken off is
  // reported as a network failure.
  EXPECT_EQ(test::payloads(*sink).back(), state_json("failed", {}, "network"));
}

}  // namespace
}  // namespace tarvel::update
