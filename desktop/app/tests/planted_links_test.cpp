// Links planted at the names the launcher writes, in its data folder and in a library folder: the file a
// link leads to keeps its bytes, nothing new appears where it points, and the operation either goes on
// safely or fails cleanly. A sub-folder of the data folder that its user moved elsewhere and linked back
// is the user's choice: everything the launcher keeps there is written through the link and read back.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tarvel/contracts/encoding.hpp"
#include "tarvel/device/device_identity.hpp"
#include "tarvel/download/queue.hpp"
#include "tarvel/folders/atomic_file.hpp"
#include "tarvel/install/installed_state.hpp"
#include "tarvel/news/news_store.hpp"
#include "tarvel/offline/cache.hpp"
#include "tarvel/offline/images.hpp"
#include "tarvel/play/sessions.hpp"
#include "tarvel/settings/settings_file.hpp"
#include "tarvel/testing/http_server.hpp"
#include "tarvel/testing/temp_dir.hpp"
#include "tarvel/testing/test_clocks.hpp"
#include "tarvel/update/http.hpp"

namespace tarvel {
namespace {

namespace fs = std::filesystem;

// Plants a link at the exact name an operation is about to use, runs the operation, then looks at
// the folder outside to see what changed there. The cases() table drives the first test, which
// rebuilds a fresh tree for each pair of case and link kind and calls prepare, at and run in that
// order. The second test drives a table of Kept entries: each writes below a linked sub-folder and
// reads back through newly built objects. Both tests set their clock to kNowMs, because some of
// the names under test contain that time.
enum class Plant {
  Symlink,          // to a file outside
  DanglingSymlink,  // to a name outside where nothing is
  HardLink,         // a second name of a file outside
  FolderLink,       // to a folder outside, in place of a folder
};

// Gives the label that SCOPED_TRACE prints when a case fails. The switch has no default, so a
// compiler can warn when a new kind is left out.
const char* plant_text(Plant plant) {
  switch (plant) {
    case Plant::Symlink:
      return "symlink";
    case Plant::DanglingSymlink:
      return "dangling symlink";
    case Plant::HardLink:
      return "hard link";
    case Plant::FolderLink:
      return "folder link";
  }
  return "";
}

// The time on the test clock. It also forms file names: a damaged sessions.json is expected to
// move to sessions.json.bad-5000.
constexpr std::int64_t kNowMs = 5000;

// Holds names only: nothing below them exists until a case's prepare step or the test creates it.
struct Places {
  fs::path data;
  fs::path game;  // a game's folder in a library folder
  std::shared_ptr<testing::SetClock> clock;
};

// Replaces what the file held and closes it when the statement ends. It does not create folders,
// so the parent must exist already.
void put(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Predicts the temporary name of the next atomic write to the target from this process's id and
// the current counter. The guess holds only while no other atomic write takes a counter value
// before the operation runs; otherwise the link would sit at a name nobody uses and the case would
// prove nothing.
fs::path temporary_of(const fs::path& target) {
  return folders::atomic_temporary_path(target, static_cast<long>(::getpid()),
                                        folders::peek_atomic_counter());
}

// One row of the table, run once for each kind in plants. The order matters for at: an atomic
// write inside prepare would move the counter that temporary_of puts in the name.
struct Case {
  const char* name;
  std::vector<Plant> plants;
  std::function<void(const Places&)> prepare;  // files the operation needs before the link is planted
  std::function<fs::path(const Places&)> at;   // where the link goes (asked after `prepare`)
  std::function<bool(const Places&)> run;      // the operation; true when it went on
  bool goes_on;                                // false: it must fail (and still write nothing outside)
};

// Records session s-1 in a store opened just for this call; the read-back of the linked play
// folder looks for that id. By position, 42 is the process id and 7 its start time. It uses only
// data and clock of the places, so game may stay empty.
bool start_session(const Places& p) {
  play::sessions::SessionStore store(p.data / "play", p.clock);
  return store
      .start_session(
          {"s-1", "demo", "g-1", "dev-1", 42, 7, kNowMs, kNowMs, false, std::nullopt, std::nullopt})
      .has_value();
}

// Each row pairs one name on disk with the operation that writes it. A new row needs a run step
// that really reaches the name given by at.
std::vector<Case> cases() {
  // For operations that need no file beforehand; the test itself creates the parent folder of the
  // link.
  const auto nothing = [](const Places&) {};
  const std::vector<Plant> files = {Plant::Symlink, Plant::DanglingSymlink, Plant::HardLink};
  // Both kinds lead to an existing file, so the set-aside name is already taken when the damaged
  // file has to move there.
  const std::vector<Plant> set_aside = {Plant::Symlink, Plant::HardLink};
  // Every row but the last must go on in spite of the link. In the last one .tarvel itself is a
  // link to the outside folder, so a write below it would land there, and the operation must fail
  // instead. Its prepare step creates just the game folder, which leaves the name .tarvel free for
  // the link.
  return {
      {"the settings' temporary file", files, nothing,
       [](const Places& p) { return temporary_of(settings::settings_path(p.data)); },
       [](const Places& p) {
         return settings::save_settings({}, settings::settings_path(p.data)).has_value();
       },
       true},
      {"the settings' set-aside name", set_aside,
       [](const Places& p) {
         // Needed here because the test creates the link's parent only after prepare has run, and
         // put needs the folder now.
         fs::create_directories(p.data);
         // An opening brace alone is not valid JSON, so loading has to treat the file as damaged
         // and set it aside.
         put(settings::settings_path(p.data), "{");
       },
       [](const Places& p) { return fs::path(settings::settings_path(p.data)).concat(".corrupt"); },
       [](const Places& p) {
         (void)settings::load_settings(settings::settings_path(p.data));
         // The loaded value is ignored; going on means the damaged file has left its own name.
         return !fs::exists(settings::settings_path(p.data));
       },
       true},
      {"the device id's temporary file", files, nothing,
       [](const Places& p) { return temporary_of(p.data / "device-id"); },
       [](const Places& p) { return device::device_id(p.data).has_value(); }, true},
      {"the sessions lock", files, [](const Places& p) { fs::create_directories(p.data / "play"); },
       [](const Places& p) { return p.data / "play" / "sessions.json.lock"; }, start_session, true},
      {"the sessions' temporary file", files,
       [](const Places& p) { fs::create_directories(p.data / "play"); },
       [](const Places& p) { return temporary_of(p.data / "play" / "sessions.json"); }, start_session, true},
      {"the sessions' set-aside name", set_aside,
       [](const Places& p) {
         fs::create_directories(p.data / "play");
         // Not JSON, so starting a session first has to move this file to the set-aside name where
         // the link stands.
         put(p.data / "play" / "sessions.json", "x");
       },
       [](const Places& p) { return p.data / "play" / ("sessions.json.bad-" + std::to_string(kNowMs)); },
       start_session, true},
      {"the read marks' set-aside name", set_aside,
       [](const Places& p) {
         fs::create_directories(p.data / "news");
         put(p.data / "news" / "read.json", "x");
       },
       [](const Places& p) { return p.data / "news" / ("read.json.bad-" + std::to_string(kNowMs)); },
       [](const Places& p) {
         const news::NewsStore store(p.data / "news");
         // The time passed here decides the set-aside name, so it must be the same kNowMs that the
         // row's at step uses.
         return news::mark_read(store, "demo", std::vector<std::string>{"p1"}, kNowMs).has_value();
       },
       true},
      {"installed.json's temporary file", files,
       [](const Places& p) { fs::create_directories(p.game / ".tarvel"); },
       [](const Places& p) { return temporary_of(install::installed_state_path(p.game)); },
       [](const Places& p) { return install::write_installed_state(p.game, {}).has_value(); }, true},
      {"a game's .tarvel folder",
       {Plant::FolderLink},
       [](const Places& p) { fs::create_directories(p.game); },
       [](const Places& p) { return p.game / ".tarvel"; },
       [](const Places& p) { return install::write_installed_state(p.game, {}).has_value(); },
       false},
  };
}

// Sorted because directory iteration has no fixed order. Sub-folders are listed by name but not
// entered.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PlantedLinks, NoNameTheLauncherWritesIsWrittenThroughALink) {
  testing::TempDir dir;
  const fs::path outside = dir / "outside";
  const fs::path victim = outside / "victim";
  // Never created by the test. A write that follows the dangling link would create it, and the
  // listing of the outside folder would then show a second name.
  const fs::path nowhere = outside / "nowhere";
  for (const auto& c : cases()) {
    for (const Plant plant : c.plants) {
      SCOPED_TRACE(std::string(c.name) + ", " + plant_text(plant));
      // Removing a tree deletes the links in it, not what they lead to, so the outside folder is
      // cleared separately. Starting afresh keeps a victim changed by one failing case from
      // failing the next ones.
      fs::remove_all(dir / "data");
      fs::remove_all(dir / "library");
      fs::remove_all(outside);
      fs::create_directories(outside);
      put(victim, "untouched");
      Places places{dir / "data", dir / "library" / "demo", std::make_shared<testing::SetClock>()};
      // Set before prepare, at and run, so that the predicted set-aside name and the one the
      // operation picks agree.
      places.clock->ms = kNowMs;
      c.prepare(places);
      const fs::path at = c.at(places);
      // Covers the rows that prepare nothing; where the folder exists already this does nothing.
      fs::create_directories(at.parent_path());
      switch (plant) {
        case Plant::Symlink:
          fs::create_symlink(victim, at);
          break;
        case Plant::DanglingSymlink:
          fs::create_symlink(nowhere, at);
          break;
        case Plant::HardLink:
          // Such a name looks like an ordinary file, so writing to it in place would change the
          // victim's bytes too. Hard links work here because both names lie in the same temporary
          // folder.
          fs::create_hard_link(victim, at);
          break;
        case Plant::FolderLink:
          fs::create_directory_symlink(outside, at);
          break;
      }

      // An expectation rather than an assertion, so the files outside are still checked when the
      // result is wrong.
      EXPECT_EQ(c.run(places), c.goes_on);
      EXPECT_EQ(testing::read_file(victim), "untouched");
      // The content check above can't see new files. This one catches a file made through the
      // dangling link or the folder link.
      EXPECT_EQ(names_in(outside), std::vector<std::string>{"victim"});
    }
  }
}

// What one linked sub-folder holds: written by one set of objects, read back by fresh ones (as after a
// restart of the launcher).
struct Kept {
  const char* folder;  // below the data folder; the link stands here
  std::function<bool(const fs::path& data)> write;
  std::function<bool(const fs::path& data)> read_back;
};

// Starts with the eight-byte PNG signature and goes on with plain text, so it has the start of a
// PNG but is no complete picture.
const std::string kPicture = std::string("\x89PNG\r\n\x1a\n", 8) + "picture";

TEST(LinkedDataFolders, EverythingKeptInALinkedSubFolderIsWrittenThereAndReadBackAfterARestart) {
  testing::HttpServer server;
  const std::string installer = "the new launcher";
  server.set_default("GET", "/dl/1.2.0", testing::Answer{.body = installer});
  // The hash and size are computed from the very body the server sends, so the download matches
  // its description.
  const auto update = contracts::LauncherUpdate::validate(
      nlohmann::json{{"format", "tarvel-launcher-update/1"},
                     {"version", "1.2.0"},
                     {"platform", "linux"},
                     {"arch", "x64"},
                     {"channel", "stable"},
                     {"url", server.url("/dl/1.2.0")},
                     {"sha256", contracts::encoding::sha256_hex(installer)},
                     {"size", installer.size()},
                     {"notes", ""},
                     {"pubDate", "2026-12-01T10:00:00.000Z"}});
  // The updates entry dereferences this value, so the test can't go on without it.
  ASSERT_TRUE(update);
  const auto clock = std::make_shared<testing::SetClock>();
  clock->ms = kNowMs;
  const auto queue_options = [](const fs::path& data) {
    download::QueueOptions options;
    options.downloads_dir = data / "downloads";
    options.config.platform = contracts::Platform::LinuxX64;
    return options;
  };

  // The entries capture the server, update, clock and queue options by reference, so those must
  // live until the loop below has ended.
  const std::vector<Kept> kept = {
      {"downloads",
       [&](const fs::path& data) {
         const auto queue = download::queue::load_queue(queue_options(data));
         download::queue::start_queue(*queue, {});
         const auto job = download::queue::enqueue_job(*queue, download::JobKind::Install, "demo",
                                                       data / "games", records::GameChannel::Stable);
         return job.has_value();
       },
       [&](const fs::path& data) {
         // This queue is loaded but not started, and no job is added to it, so the one listed must
         // come from the files.
         const auto queue = download::queue::load_queue(queue_options(data));
         const auto jobs = download::queue::list_jobs(*queue);
         return jobs.size() == 1 && jobs.front().game_slug == "demo";
       }},
      {"play",
       [&](const fs::path& data) {
         return start_session({data, {}, clock});
       },
       [&](const fs::path& data) {
         const play::sessions::SessionStore store(data / "play", clock);
         const auto running = store.running_sessions();
         return running && running->size() == 1 && running->front().id == "s-1";
       }},
      {"news",
       [](const fs::path& data) {
         const news::NewsStore store(data / "news");
         return news::mark_read(store, "demo", std::vector<std::string>{"p1"}, kNowMs).has_value();
       },
       [](const fs::path& data) {
         const news::NewsStore store(data / "news");
         const auto marks = news::read_marks(store);
         return marks && marks->contains("demo") && marks->at("demo") == std::vector<std::string>{"p1"};
       }},
      {"cache/public",
       [](const fs::path& data) {
         // The cache is opened at its root, a real folder; the link stands one level deeper, at
         // cache/public.
         const offline::cache::OfflineCache cache(data / "cache");
         return cache.write(offline::cache::public_key("catalog"), nlohmann::json{{"games", 3}}, "then")
             .has_value();
       },
       [](const fs::path& data) {
         const offline::cache::OfflineCache cache(data / "cache");
         const auto entry = cache.read(offline::cache::public_key("catalog"));
         return entry && entry->data == nlohmann::json{{"games", 3}};
       }},
      {"cache/images",
       [](const fs::path& data) {
         const offline::images::ImageCache images(data / "cache", 1 << 20);
         // The bytes are handed in along with the address, which serves to find them again.
         return images.store("https://cdn.example/a.png", kPicture);
       },
       [](const fs::path& data) {
         const offline::images::ImageCache images(data / "cache", 1 << 20);
         return images.data_url("https://cdn.example/a.png").has_value();
       }},
      {"updates",
       [&](const fs::path& data) {
         const auto client = update::agent(server.base_url(), "Test/1");
         return update::download(client, *update, data / "updates", {}, {}).has_value();
       },
       [&](const fs::path& data) {
         return testing::read_file(data / "updates" / update::installer_file_name(*update)) == installer;
       }},
  };

  testing::TempDir dir;
  for (const auto& k : kept) {
    SCOPED_TRACE(k.folder);
    const fs::path data = dir / "data";
    const fs::path elsewhere = dir / "other-disk" / "moved";
    fs::remove_all(data);
    // The linked folder lies outside data and survives the removal above. Left-over files in it
    // would make the last check pass even if this entry wrote nothing there.
    fs::remove_all(dir / "other-disk");
    fs::create_directories(elsewhere);
    // For cache/public this makes cache a real folder and leaves public free for the link.
    fs::create_directories((data / k.folder).parent_path());
    fs::create_directory_symlink(elsewhere, data / k.folder);

    EXPECT_TRUE(k.write(data));
    EXPECT_TRUE(k.read_back(data));
    // Still being a link shows that the write did not replace it with a real folder; the next
    // check shows that the files landed behind it.
    EXPECT_TRUE(fs::is_symlink(data / k.folder));
    EXPECT_FALSE(fs::is_empty(elsewhere));
  }
}

}  // namespace
}  // namespace tarvel
