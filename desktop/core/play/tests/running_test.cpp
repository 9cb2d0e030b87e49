// Real children: starting, watching, stopping and re-attaching games, and the events and counts that
// follow their ends.

#include <gtest/gtest.h>
#include <link.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include "fake_backend.hpp"
#include "recording_sink.hpp"
#include "tarvel/device/device_identity.hpp"
#include "tarvel/folders/atomic_file.hpp"
#include "tarvel/play/background.hpp"
#include "tarvel/play/service.hpp"
#include "tarvel/testing/temp_dir.hpp"
#include "test_clock.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace tarvel::play {
namespace {

using namespace std::chrono_literals;
using frontend::PlayState;
using frontend::PlayStateEvent;
using frontend::SavesEvent;
using frontend::SessionEvent;

OwnedProcess start(std::vector<std::string> args, const std::filesystem::path& cwd = "/") {
  auto p = spawn_process({"/bin/sh", std::move(args), cwd, {}});
  if (!p) ADD_FAILURE() << p.error();
  return std::move(*p);
}

ProcessEnd wait_end(OwnedProcess& p) {
  for (;;) {
    if (auto end = p.poll()) return *end;
    ::usleep(1000);  // waiting for the child to end, not for time to pass
  }
}

TEST(ProcessLayer, ExitCodesSignalsAndStartErrors) {
  auto three = start({"-c", "exit 3"});
  EXPECT_EQ(wait_end(three).code, 3);
  auto killed = start({"-c", "kill -9 $$"});
  EXPECT_EQ(wait_end(killed).code, 137);

  testing::TempDir dir;
  const auto plain = dir.write("not-executable", "#!/bin/sh\n");
  auto refused = spawn_process({plain, {}, dir.path(), {}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Permission denied (os error 13)");
  auto no_dir = spawn_process({"/bin/sh", {"-c", "exit 0"}, dir / "missing", {}});
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error(), "the folder " + (dir / "missing").string() +
                                " is missing (No such file or directory (os error 2))");
}

// The loader this test program was started by, as its program headers name it.
std::string own_loader() {
  std::string found;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* out) {
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          if (info->dlpi_phdr[i].p_type == PT_INTERP)
            *static_cast<std::string*>(out) =
                reinterpret_cast<const char*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
        }
        return 1;  // the first is the program itself
      },
      &found);
  return found;
}

// The system says "No such file or directory" alike when the program, its interpreter or its loader is
// missing: the failure names which.
TEST(ProcessLayer, AStartThatFailsNamesTheMissingFile) {
  testing::TempDir dir;
  const auto script = dir.write("start.sh", "#!/no/such/interpreter -x\necho hi\n");
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  // A program whose loader is gone, as a 32-bit game on a system without 32-bit libraries.
  const std::string loader = own_loader();
  ASSERT_FALSE(loader.empty());
  std::string program = testing::read_file("/bin/true").value_or("");
  const auto at = program.find(loader + '\0');
  ASSERT_NE(at, std::string::npos);
  std::string other = "/no/such/loader";
  other.resize(loader.size(), '\0');
  program.replace(at, loader.size(), other);
  const auto no_loader = dir.write("true", program);
  ASSERT_EQ(::chmod(no_loader.c_str(), 0755), 0);

  const std::string os = " (No such file or directory (os error 2))";
  const std::vector<std::pair<std::filesystem::path, std::string>> cases{
      {script, "the interpreter /no/such/interpreter that " + script.string() + " needs is missing" + os},
      {no_loader, "the loader /no/such/loader that " + no_loader.string() + " needs is missing" + os},
      {dir / "gone", "the program " + (dir / "gone").string() + " is missing" + os},
  };
  for (const auto& [path, error] : cases) {
    auto started = spawn_process({path, {}, dir.path(), {}});
    ASSERT_FALSE(started) << path;
    EXPECT_EQ(started.error(), error);
  }
}

// The launch records a game before it runs: the waiting child already has the pid and start time that
// stand for the game (it stays the program's parent), runs nothing when dropped, and deletes its marker
// only when let run. It is a small program of its own, never a copy of the launcher (copying a large
// process stalls it).
TEST(ProcessLayer, AHeldChildRunsItsProgramOnlyOnceReleased) {
  testing::TempDir dir;
  const auto marker = dir.write("marker", "");
  const auto ran = dir / "ran";
  const auto done = dir / "done";
  // The program stays until told, so its start time is read while it surely still runs.
  const SpawnRequest request{"/bin/sh",
                             {"-c", "echo $PPID > '" + ran.string() + "'; while [ ! -e '" + done.string() +
                                        "' ]; do sleep 0.01; done"},
                             "/",
                             {}};
  {
    auto dropped = spawn_held(request, marker);
    ASSERT_TRUE(dropped) << dropped.error();
    EXPECT_TRUE(process_start_time(static_cast<std::uint32_t>(dropped->pid())));
    const auto program = std::filesystem::read_symlink("/proc/" + std::to_string(dropped->pid()) + "/exe");
    EXPECT_EQ(program.filename(), "tarvel-launch-helper");
  }
  EXPECT_FALSE(std::filesystem::exists(ran));
  EXPECT_TRUE(std::filesystem::exists(marker));

  auto held = spawn_held(request, marker);
  ASSERT_TRUE(held) << held.error();
  const auto pid = held->pid();
  const auto start_time = process_start_time(static_cast<std::uint32_t>(pid));
  ASSERT_TRUE(start_time);
  auto running = std::move(*held).release();
  ASSERT_TRUE(running) << running.error();
  EXPECT_EQ(running->pid(), pid);
  EXPECT_EQ(process_start_time(static_cast<std::uint32_t>(pid)).value_or(0), *start_time);
  dir.write("done", "");
  EXPECT_EQ(wait_end(*running).code, 0);
  EXPECT_EQ(testing::read_file(ran), std::to_string(pid) + "\n");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// The status line `key` of a /proc/<pid>/status text, e.g. the hex mask after "SigBlk:".
std::string status_line(const std::string& text, const std::string& key) {
  const auto at = text.find("\n" + key + ":");
  if (at == std::string::npos) return {};
  const auto start = text.find_first_not_of(" \t", at + key.size() + 2);
  return text.substr(start, text.find('\n', start) - start);
}

// A launcher that blocks or ignores signals (GTK and others do) hands none of that to the game.
TEST(ProcessLayer, TheGameStartsWithNoSignalBlockedOrIgnored) {
  testing::TempDir dir;
  const auto status = dir / "status";
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigset_t before;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &before), 0);
  const auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  // The copy is made by the started program itself, so it shows that program's own signal state.
  auto copier = spawn_process({"/bin/cp", {"/proc/self/status", status.string()}, "/", {}});
  ::signal(SIGPIPE, old_pipe);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ASSERT_TRUE(copier) << copier.error();
  ASSERT_EQ(wait_end(*copier).code, 0);
  const auto text = testing::read_file(status).value_or("");
  EXPECT_EQ(status_line(text, "SigBlk"), "0000000000000000") << text;
  EXPECT_EQ(status_line(text, "SigIgn"), "0000000000000000") << text;
}

TEST(ProcessLayer, StartTimesIdentifyAProcessAndOnlyTheRightOneIsStopped) {
  auto sleeper = start({"-c", "exec sleep 600"});
  const auto pid = static_cast<std::uint32_t>(sleeper.pid());
  const auto started = process_start_time(pid);
  ASSERT_TRUE(started);
  EXPECT_GT(*started, 0U);
  EXPECT_EQ(process_start_time(pid), started);

  EXPECT_TRUE(terminate_process(pid, *started + 1));
  EXPECT_TRUE(terminate_process(pid, 0));
  EXPECT_FALSE(sleeper.poll());  // the wrong start time left it alone

  ASSERT_TRUE(terminate_process(pid, *started));
  EXPECT_EQ(wait_end(sleeper).code, 143);  // asked first
  EXPECT_FALSE(process_start_time(pid));
  EXPECT_TRUE(terminate_process(pid, *started));  // gone counts as stopped
}

// A game's session number given out again after the game ended, to a process that leads a session with
// processes of its own: none of them is the game, to any of the checks that follow a game.
TEST(ProcessLayer, ASessionNumberGivenOutAgainIsNoGame) {
  testing::TempDir dir;
  const auto child = dir.path() / "child";
  auto leader = start({"-c", "sleep 600 & echo $! > \"$0\"; wait", child.string()});
  const auto pid = leader.game_pid();
  ASSERT_GT(pid, 0U);
  while (testing::read_file(child).value_or("").empty()) ::usleep(1000);  // waiting for the child to start
  // The game ran under the same number, started earlier than the process that has it now.
  const GameIds gone{0, 0, pid, leader.game_start() - 1};
  EXPECT_FALSE(game_running(gone));
  EXPECT_TRUE(game_processes(gone).empty());
  EXPECT_EQ(signal_game(gone, SIGKILL).signalled, 0U);
  GameWatch watch(gone, std::nullopt);
  EXPECT_FALSE(watch.look().running);

  // The real game's session is followed as before.
  const GameIds game{0, 0, pid, leader.game_start()};
  EXPECT_TRUE(game_running(game));
  EXPECT_EQ(game_processes(game).size(), 2U);
  EXPECT_EQ(signal_game(game, SIGKILL).signalled, 2U);
  (void)wait_end(leader);
}

// Waits until a watcher of `service` has looked at session `id` since the clock last moved: true when it
// recorded a heartbeat then, false when the session ended instead.
bool seen_running_now(PlayService& service, const std::string& id, std::int64_t now_ms) {
  for (;;) {
    const auto list = service.sessions().running_sessions().value_or(std::vector<sessions::RunningSession>{});
    const auto it = std::ranges::find(list, id, &sessions::RunningSession::id);
    if (it == list.end()) return false;
    if (it->last_seen_ms == now_ms) return true;
    ::usleep(1000);  // waiting for the watcher's look, not for time to pass
  }
}

struct ServiceTest : ::testing::Test {
  testing::TempDir dir;
  std::shared_ptr<test::SharedFakeClock> clock = std::make_shared<test::SharedFakeClock>();
  std::shared_ptr<test::RecordingSink> sink = std::make_shared<test::RecordingSink>();
  std::shared_ptr<test::FakeBackend> backend = std::make_shared<test::FakeBackend>();
  std::shared_ptr<frontend::Activity> activity = std::make_shared<frontend::Activity>();
  std::shared_ptr<PlayService> service;

  void SetUp() override {
    PlayConfig config;
    config.poll_interval = 10ms;
    config.heartbeat_interval = 30s;
    service = PlayService::create({dir.path(), backend, sink, clock, config, activity});
    // The HTTP library's one-time set-up keeps state on the thread that runs it: run it here, not on a
    // pool thread of after play.
    service->saves();
  }
  void TearDown() override { service->shutdown(); }

  sessions::RunningSession session_for(std::string slug, const OwnedProcess* process, std::int64_t started) {
    sessions::RunningSession s{
        device::new_uuid_v4(), std::move(slug), "g-1",        "device-1",  0, 0, started, started, false,
        std::nullopt,          std::nullopt,    std::nullopt, std::nullopt};
    if (process != nullptr) {
      s.pid = static_cast<std::uint32_t>(process->pid());
      s.process_start = process_start_time(s.pid).value_or(0);
      s.game_session = process->game_pid();
      s.game_start = process->game_start();
    }
    return s;
  }

  // Starts `script` as the game `slug`, recorded in the store as a launch would.
  sessions::RunningSession launch(std::string slug, const std::string& script) {
    auto process = start({"-c", script});
    auto s = session_for(std::move(slug), &process, clock->now_ms());
    EXPECT_TRUE(service->sessions().start_session(s));
    service->track_running_game(s, std::move(process));
    return s;
  }

  std::filesystem::path record_of(const std::string& slug) const { return dir / slug / "record"; }

  // The install folder of `slug` with its start script: "$GAME" is the stand-in game, "$R" the record it
  // is told to write, and the script's own pid goes to "$R.first" (whole, by a rename) before `body` runs.
  std::filesystem::path install(const std::string& slug, const std::string& body) const {
    const auto script = dir.write(
        slug + "/start.sh", "#!/bin/sh\nGAME='" TARVEL_FAKE_GAME_PATH "'\nR='" + record_of(slug).string() +
                                "'\necho $$ > \"$R.pid\"\nmv \"$R.pid\" \"$R.first\"\n" + body + "\n");
    EXPECT_EQ(::chmod(script.c_str(), 0755), 0);
    return script;
  }

  // Launches the installed game as the launch does.
  sessions::RunningSession launch_installed(const std::string& slug, const std::string& body) {
    auto process = spawn_process({install(slug, body), {}, dir / slug, {}});
    if (!process) {
      ADD_FAILURE() << slug << ": " << process.error();
      return session_for(slug, nullptr, clock->now_ms());
    }
    auto s = session_for(slug, &*process, clock->now_ms());
    EXPECT_TRUE(service->sessions().start_session(s));
    service->track_running_game(s, std::move(*process));
    return s;
  }

  // A pid the game's record (or its script) names, with its start time, once the game has written it.
  std::pair<std::uint32_t, std::uint64_t> recorded(const std::filesystem::path& file,
                                                   const std::string& key = "pid") const {
    while (!std::filesystem::exists(file)) ::usleep(1000);  // waiting for the game to write
    std::uint32_t pid = 0;
    const std::string text = testing::read_file(file).value_or("");
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(key + "\t"))
        pid = static_cast<std::uint32_t>(std::stoul(line.substr(key.size() + 1)));
    }
    if (key.empty()) pid = static_cast<std::uint32_t>(std::stoul(text));
    return {pid, process_start_time(pid).value_or(0)};
  }
};

std::vector<PlayStateEvent> states(const std::vector<frontend::PlayEvent>& events) {
  std::vector<PlayStateEvent> out;
  for (const auto& e : events) {
    if (const auto* s = std::get_if<PlayStateEvent>(&e)) out.push_back(*s);
  }
  return out;
}

TEST_F(ServiceTest, AGameThatExitsIsEndedRemovedAndReported) {
  auto s = launch("demo", "read x; exit 3");  // stdin is the null device: read ends at once
  EXPECT_EQ(activity->running_games.load(), 1U);
  const auto events = sink->wait_count<SessionEvent>(1);
  // The after-exit save sync runs on behind the session event, so its report may already be there too.
  ASSERT_GE(events.size(), 3U);
  for (std::size_t i = 3; i < events.size(); ++i) EXPECT_TRUE(std::holds_alternative<SavesEvent>(events[i]));
  EXPECT_EQ(std::get<PlayStateEvent>(events[0]), (PlayStateEvent{"demo", PlayState::Running, std::nullopt}));
  EXPECT_EQ(std::get<PlayStateEvent>(events[1]),
            (PlayStateEvent{"demo", PlayState::Exited, "The game exited with code 3."}));
  const auto& session = std::get<SessionEvent>(events[2]);
  EXPECT_EQ(session.session.id, s.id);
  EXPECT_EQ(session.session.device_id, "device-1");
  EXPECT_EQ(activity->running_games.load(), 0U);
  EXPECT_FALSE(service->is_running("demo"));
  EXPECT_TRUE(service->sessions().running_sessions()->empty());
  EXPECT_EQ(service->sessions().unsynced_sessions()->size(), 1U);
}

TEST_F(ServiceTest, StoppingNeedsConfirmationAndEndsTheRightGame) {
  auto confirm = service->stop_game("demo", false);
  EXPECT_EQ(confirm.error(),
            errors::CommandError::from_texts(
                "confirm-required", "Stopping a game loses anything it hasn't saved; confirm to stop it."));
  EXPECT_EQ(service->stop_game("demo", true).error(),
            errors::CommandError::from_texts("not-running", "This game isn't running."));

  launch("zeta", "exec sleep 600");
  launch("alpha", "exec sleep 600");
  ASSERT_TRUE(service->try_reserve("beta"));
  EXPECT_FALSE(service->try_reserve("beta"));
  EXPECT_FALSE(service->try_reserve("alpha"));
  const auto games = service->running_games();
  ASSERT_EQ(games.size(), 2U);
  EXPECT_EQ(games[0].game_slug, "alpha");
  EXPECT_EQ(games[1].game_slug, "zeta");
  EXPECT_EQ(json::to_compact_text(games[0]).find(R"({"gameSlug":"alpha","sessionId":")"), 0U);
  EXPECT_EQ(service->stop_game("beta", true).error().code, "not-running");
  EXPECT_EQ(activity->running_games.load(), 2U);

  EXPECT_EQ(service->stop_game("alpha", false).error().code, "confirm-required");
  ASSERT_TRUE(service->stop_game("alpha", true));
  const auto events = sink->wait_count<SessionEvent>(1);
  std::vector<PlayStateEvent> exits;
  for (const auto& e : states(events)) {
    if (e.state == PlayState::Exited) exits.push_back(e);
  }
  ASSERT_EQ(exits.size(), 1U);
  EXPECT_EQ(exits[0], (PlayStateEvent{"alpha", PlayState::Exited, "The game exited with code 143."}));
  EXPECT_EQ(activity->running_games.load(), 1U);
  EXPECT_TRUE(service->is_running("zeta"));
  service->release_reservation("beta");
  EXPECT_FALSE(service->is_running("beta"));
  ASSERT_TRUE(service->stop_game("zeta", true));
  sink->wait_count<SessionEvent>(2);
  EXPECT_EQ(activity->running_games.load(), 0U);
}

TEST_F(ServiceTest, ReattachedGamesAreRecognisedByStartTimeAndHeartbeatWhenDue) {
  auto other = start({"-c", "exec sleep 600"});
  // A live unrelated process under the recorded pid, but another start time: ended, never signalled.
  auto stale = session_for("stale", &other, clock->now_ms());
  stale.process_start += 1;
  *stale.game_start += 1;
  auto unknown = session_for("unknown", nullptr, clock->now_ms());
  unknown.pid = static_cast<std::uint32_t>(other.pid());
  auto same = session_for("same", &other, clock->now_ms() - 40'000);
  for (const auto* s : {&stale, &unknown, &same}) ASSERT_TRUE(service->sessions().start_session(*s));
  service->track_running_game(stale, std::nullopt);
  service->track_running_game(unknown, std::nullopt);
  service->track_running_game(same, std::nullopt);

  // The two that are not the recorded process end as soon as their watchers look, which on a busy machine
  // may be before this thread goes on: only what stands once they have ended is certain.
  const auto events = sink->wait_count<SessionEvent>(2);
  EXPECT_EQ(activity->running_games.load(), 1U);
  for (const auto& s : states(events)) {
    if (s.state == PlayState::Exited) {
      EXPECT_NE(s.game_slug, "same");
      EXPECT_FALSE(s.error);
    }
  }
  EXPECT_FALSE(other.poll());

  // The heartbeat that was due (last seen 40 s ago) reaches the store.
  for (;;) {
    auto list = service->sessions().running_sessions();
    ASSERT_TRUE(list);
    if (list->size() == 1 && (*list)[0].last_seen_ms == clock->now_ms()) break;
    ::usleep(1000);  // waiting for the watcher's write, not for time to pass
  }
  EXPECT_EQ(service->running_games().size(), 1U);
  ASSERT_TRUE(service->stop_game("same", true));
  sink->wait_count<SessionEvent>(3);
  EXPECT_EQ(wait_end(other).code, 143);
  EXPECT_EQ(activity->running_games.load(), 0U);
}

// A launcher that dies as its game's program fails to start (a missing interpreter here): the next
// start finds a stored session with no process and must not count it as a play.
TEST_F(ServiceTest, AProgramThatFailedToStartAfterItsLauncherDiedIsNoPlay) {
  const auto program = dir.write("game", "#!/no/such/interpreter\n");
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  auto session = session_for("demo", nullptr, clock->now_ms());
  const pid_t launcher = ::fork();
  if (launcher == 0) {
    // The launch's own order up to the release; the launcher is then gone before it cleans up.
    auto& store = service->sessions();
    const auto marker = store.launch_marker(session.id);
    if (!folders::write_file_atomic(marker, "")) ::_exit(2);
    auto held = spawn_held({program, {}, dir.path(), {}}, marker);
    if (!held) ::_exit(3);
    session.pid = static_cast<std::uint32_t>(held->pid());
    session.process_start = process_start_time(session.pid).value_or(0);
    if (!store.start_session(session)) ::_exit(4);
    ::_exit(std::move(*held).release() ? 5 : 0);
  }
  int code = -1;
  ASSERT_EQ(::waitpid(launcher, &code, 0), launcher);
  ASSERT_TRUE(WIFEXITED(code) && WEXITSTATUS(code) == 0) << code;

  take_over_sessions(*service);
  EXPECT_FALSE(service->is_running("demo"));
  const auto store = service->sessions().load_store().value();
  EXPECT_TRUE(store.running.empty());
  EXPECT_TRUE(store.sessions.empty());
  EXPECT_TRUE(states(sink->events()).empty());
}

TEST_F(ServiceTest, ShutdownAbortsWatchersAndLeavesSessionsRunning) {
  auto s = launch("demo", "exec sleep 600");
  EXPECT_EQ(service->live_watchers(), 1U);
  service->shutdown();
  for (;;) {
    auto list = service->sessions().running_sessions();
    if (list && list->size() == 1 && service.use_count() == 1) break;
    ::usleep(1000);  // waiting for the aborted watcher to let go of the service
  }
  EXPECT_TRUE(any_game_running(dir.path()));
  const auto entry = service->running_entry("demo");
  ASSERT_TRUE(entry);
  ASSERT_TRUE(terminate_process(entry->game.pid, entry->process_start));
  EXPECT_EQ(states(sink->events()).size(), 1U);  // nobody watches: no exit is reported
}

// The shapes games ship in, each a start script: stopped, none of the game's processes outlives the
// "exited" the page hears. A game that ignores the polite signal is killed after the stop wait.
TEST_F(ServiceTest, StopEndsEveryProcessOfTheGameBeforeItCountsAsEnded) {
  struct Shape {
    std::string slug;
    std::string body;
    std::optional<std::string> stopped_with;  // the exit message, when it says something of the stop
  };
  const std::vector<Shape> shapes{
      {"exec", R"(exec "$GAME" --record="$R" --forever)", "The game exited with code 143."},
      {"wrapper", "LD_LIBRARY_PATH=\"$PWD\" \"$GAME\" --record=\"$R\" --forever\nexit $?", std::nullopt},
      {"group", "\"$GAME\" --record=\"$R\" --forever --own-group &\nwait", std::nullopt},
      {"session", "\"$GAME\" --record=\"$R\" --forever --own-session &\nwait", std::nullopt},
      {"hand-over", R"("$GAME" --record="$R" --forever &)", std::nullopt},
      {"daemon", R"("$GAME" --record="$R" --forever --daemon)", std::nullopt},
      {"ignores-term", R"(exec "$GAME" --record="$R" --forever --ignore-term)",
       "The game exited with code 137."},
      {"wrapped-ignores-term", "\"$GAME\" --record=\"$R\" --forever --ignore-term\nexit $?", std::nullopt},
  };
  std::vector<std::pair<std::uint32_t, std::uint64_t>> processes;
  for (const auto& shape : shapes) launch_installed(shape.slug, shape.body);
  for (const auto& shape : shapes) {
    processes.push_back(recorded(record_of(shape.slug)));
    processes.push_back(recorded(record_of(shape.slug).string() + ".first", ""));
  }
  for (const auto& shape : shapes) EXPECT_TRUE(service->stop_game(shape.slug, true)) << shape.slug;

  const auto events = sink->wait_for([&](const auto& all) {
    return std::ranges::all_of(shapes, [&](const Shape& shape) {
      return std::ranges::any_of(states(all), [&](const PlayStateEvent& e) {
        return e.game_slug == shape.slug && e.state == PlayState::Exited;
      });
    });
  });
  for (std::size_t i = 0; i < processes.size(); ++i) {
    EXPECT_FALSE(process_start_time(processes[i].first))
        << shapes[i / 2].slug << " left pid " << processes[i].first;
  }
  for (const auto& shape : shapes) {
    if (!shape.stopped_with) continue;
    EXPECT_TRUE(
        std::ranges::count(states(events), PlayStateEvent{shape.slug, PlayState::Exited, shape.stopped_with}))
        << shape.slug;
  }
  EXPECT_EQ(activity->running_games.load(), 0U);
  for (const auto& [pid, start_time] : processes)
    (void)terminate_process(pid, start_time);  // a failed case's leftovers
}

// Whether an "exited" for `slug` is among `all`.
bool exited(const std::vector<frontend::PlayEvent>& all, const std::string& slug) {
  return std::ranges::any_of(states(all), [&](const PlayStateEvent& e) {
    return e.game_slug == slug && e.state == PlayState::Exited;
  });
}

// What a game sends its parent or its own group, and a keeper ended from outside: the game is still shown
// running, a second copy refused, Stop ends every process of it, and the play is as long as it ran. The
// sender ignores what it sends, so it lives to say it has sent it; the game itself keeps out of its start
// script's group, so only the keeper's reach is tried.
TEST_F(ServiceTest, NothingTheGameSendsEndsWhatFollowsIt) {
  struct Case {
    std::string slug;
    std::string send;  // run by the game; empty: the keeper is killed from outside
  };
  const std::vector<Case> cases{
      {"int-group", "kill -INT 0"},
      {"hup-group", "kill -HUP 0"},
      {"usr1-parent", "kill -USR1 $PPID"},
      {"hup-parent", "kill -HUP $PPID"},
      {"term-parent", "kill -TERM $PPID"},
      {"stop-parent", "kill -STOP $PPID"},
      {"killed", ""},
  };
  std::map<std::string, sessions::RunningSession> launched;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> processes;
  for (const auto& c : cases) {
    const std::string sender =
        c.send.empty() ? std::string()
                       : "(trap '' INT HUP USR1 TERM\nwhile [ ! -e \"$R\" ]; do :; done\n" + c.send +
                             "\necho sent > \"$R.sending\"; mv \"$R.sending\" \"$R.sent\")\n";
    launched[c.slug] =
        launch_installed(c.slug, "\"$GAME\" --record=\"$R\" --forever --own-group &\n" + sender + "wait");
  }
  for (const auto& c : cases) {
    processes.push_back(recorded(record_of(c.slug)));
    if (c.send.empty()) {
      ASSERT_EQ(::kill(static_cast<pid_t>(launched[c.slug].pid), SIGKILL), 0);
    } else {
      while (!std::filesystem::exists(record_of(c.slug).string() + ".sent"))
        ::usleep(1000);  // the game's send
    }
  }

  clock->advance(40s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slug);
    EXPECT_TRUE(seen_running_now(*service, launched[c.slug].id, clock->now_ms()));
    EXPECT_TRUE(service->is_running(c.slug));
    if (service->try_reserve(c.slug)) {  // the launch's "already-running" check
      ADD_FAILURE() << "a second copy could start";
      service->release_reservation(c.slug);
    }
    EXPECT_TRUE(service->stop_game(c.slug, true));
  }
  sink->wait_for([&](const auto& all) {
    return std::ranges::all_of(cases, [&](const Case& c) { return exited(all, c.slug); });
  });
  const auto pieces = service->sessions().load_store().value().sessions;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].slug);
    EXPECT_FALSE(process_start_time(processes[i].first)) << "left pid " << processes[i].first;
    const auto piece = std::ranges::find(pieces, launched[cases[i].slug].id, &sessions::LocalSession::id);
    ASSERT_NE(piece, pieces.end());
    EXPECT_EQ(piece->ended_ms - piece->started_ms, 40'000);
  }
  EXPECT_EQ(activity->running_games.load(), 0U);
  for (const auto& [pid, start_time] : processes) (void)terminate_process(pid, start_time);
}

// A launcher closed while its game runs, then the game's keeper killed: the launcher started again still
// finds the game by its session, refuses a second copy, stops all of it and records the play's length.
TEST_F(ServiceTest, AGameWhoseKeeperWasKilledWhileNoLauncherRanIsTakenOverWhole) {
  const auto s = launch_installed("demo", "\"$GAME\" --record=\"$R\" --forever\nexit $?");
  const auto [game, game_start] = recorded(record_of("demo"));
  service->shutdown();
  ASSERT_EQ(::kill(static_cast<pid_t>(s.pid), SIGKILL), 0);
  while (process_start_time(s.pid)) ::usleep(1000);  // waiting for the keeper's end

  auto seen = std::make_shared<test::RecordingSink>();
  PlayConfig config;
  config.poll_interval = 10ms;
  auto again = PlayService::create({dir.path(), backend, seen, clock, config, activity});
  take_over_sessions(*again);
  clock->advance(40s);
  EXPECT_TRUE(seen_running_now(*again, s.id, clock->now_ms()));
  EXPECT_FALSE(again->try_reserve("demo"));
  EXPECT_TRUE(again->stop_game("demo", true));
  seen->wait_first<PlayStateEvent>([](const auto& e) { return e.state == PlayState::Exited; });
  EXPECT_FALSE(process_start_time(game));
  const auto pieces = again->sessions().load_store().value().sessions;
  ASSERT_EQ(pieces.size(), 1U);
  EXPECT_EQ(pieces[0].ended_ms - pieces[0].started_ms, 40'000);
  again->shutdown();
  (void)terminate_process(game, game_start);
}

// A start script that ends its own process group as it exits takes its children with it, as it does when
// started on its own: the game leads its own group.
TEST_F(ServiceTest, AStartScriptThatEndsItsGroupOnExitEndsTheGame) {
  launch_installed("trap",
                   "trap 'kill -- -$$ || echo refused > \"$R.trap\"' EXIT\n"
                   "\"$GAME\" --record=\"$R\" --forever &\n"
                   "while [ ! -e \"$R\" ]; do :; done");
  const auto [script, script_start] = recorded(record_of("trap").string() + ".first", "");
  const auto [game, game_start] = recorded(record_of("trap"));
  while (process_start_time(script)) ::usleep(1000);  // waiting for the script and its trap to end
  EXPECT_FALSE(std::filesystem::exists(record_of("trap").string() + ".trap"));
  EXPECT_TRUE(exited(sink->wait_for([](const auto& all) { return exited(all, "trap"); }), "trap"));
  EXPECT_FALSE(process_start_time(game));
  (void)terminate_process(game, game_start);
}

// The page is told while a stop waits and when only a process the game left behind still runs.
TEST_F(ServiceTest, TheRunningListSaysWhileAStopWaitsAndWhenOnlyABackgroundProcessRuns) {
  launch_installed("left", "\"$GAME\" --record=\"$R\" --forever --ignore-term &");
  const auto [game, game_start] = recorded(record_of("left"));
  const auto [script, script_start] = recorded(record_of("left").string() + ".first", "");
  while (process_start_time(script)) ::usleep(1000);  // the program ends, its child runs on
  sink->wait_for([](const auto& all) {
    return std::ranges::count(states(all), PlayStateEvent{"left", PlayState::Running, std::nullopt}) >= 2;
  });
  auto games = service->running_games();
  ASSERT_EQ(games.size(), 1U);
  EXPECT_TRUE(games[0].background);
  EXPECT_FALSE(games[0].stopping);

  ASSERT_TRUE(service->stop_game("left", true));
  games = service->running_games();
  ASSERT_EQ(games.size(), 1U);
  EXPECT_TRUE(games[0].stopping);
  EXPECT_TRUE(service->stop_game("left", true));  // a second press while it waits changes nothing
  EXPECT_TRUE(exited(sink->wait_for([](const auto& all) { return exited(all, "left"); }), "left"));
  EXPECT_FALSE(process_start_time(game));
  (void)terminate_process(game, game_start);
}

// An ordinary user, the launcher's, from here to the end of its scope; back to root however the test
// ends, before the fixture's own clean-up.
constexpr uid_t kUser = 65534;
struct AsUser {
  AsUser() { ok = ::setresgid(kUser, kUser, 0) == 0 && ::setresuid(kUser, kUser, 0) == 0; }
  ~AsUser() {
    (void)::setresuid(0, 0, 0);
    (void)::setresgid(0, 0, 0);
  }
  bool ok = false;
};

// A game that is wholly a set-user-id program become root: the stop is refused, and says which process
// refused and why.
TEST_F(ServiceTest, AStopThatTheWholeGameRefusesSaysWhichAndWhy) {
  if (::getuid() != 0) GTEST_SKIP() << "making a process of another user needs root";
  const auto rooted = dir / "root-game";
  std::filesystem::copy_file(TARVEL_FAKE_GAME_PATH, rooted);
  ASSERT_EQ(::chmod(rooted.c_str(), 04755), 0);
  install("whole", "exec '" + rooted.string() + "' --record=\"$R\" --forever --all-root");
  for (const auto& folder : {dir.path(), dir / "whole"}) ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  std::pair<std::uint32_t, std::uint64_t> game{};
  {
    const AsUser as_user;
    ASSERT_TRUE(as_user.ok);
    auto process = spawn_process({dir / "whole" / "start.sh", {}, dir / "whole", {}});
    ASSERT_TRUE(process) << process.error();
    auto s = session_for("whole", &*process, clock->now_ms());
    ASSERT_TRUE(service->sessions().start_session(s));
    service->track_running_game(s, std::move(*process));
    game = recorded(record_of("whole"));
    const auto stopped = service->stop_game("whole", true);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().code, "stop-failed");
    EXPECT_EQ(stopped.error().message, "The game couldn't be stopped: root-game (process " +
                                           std::to_string(game.first) + "): it runs as another user");
    EXPECT_TRUE(process_start_time(game.first));
  }
  ASSERT_EQ(::kill(static_cast<pid_t>(game.first), SIGKILL), 0);
}

// A process of the game that the launcher's user may not signal (a set-user-id program that became root
// for good): the stop kills the rest, gives up on it after the forceful wait, says which and why, and
// stops looking. Made for real: the launcher runs as an ordinary user here, so it needs root to set up.
TEST_F(ServiceTest, AStopGivesUpOnWhatItCannotSignalAndSaysWhich) {
  if (::getuid() != 0) GTEST_SKIP() << "making a process of another user needs root";
  const auto rooted = dir / "root-helper";
  std::filesystem::copy_file(TARVEL_FAKE_GAME_PATH, rooted);
  ASSERT_EQ(::chmod(rooted.c_str(), 04755), 0);
  install("rooted", "\"$GAME\" --record=\"$R\" --forever &\n'" + rooted.string() +
                        "' --record=\"$R.root\" --forever --all-root &\nwait");
  for (const auto& folder : {dir.path(), dir / "rooted"}) ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  std::pair<std::uint32_t, std::uint64_t> root_game{};
  {
    const AsUser as_user;
    ASSERT_TRUE(as_user.ok);
    auto process = spawn_process({dir / "rooted" / "start.sh", {}, dir / "rooted", {}});
    ASSERT_TRUE(process) << process.error();
    auto s = session_for("rooted", &*process, clock->now_ms());
    ASSERT_TRUE(service->sessions().start_session(s));
    service->track_running_game(s, std::move(*process));
    const auto game = recorded(record_of("rooted"));
    root_game = recorded(record_of("rooted").string() + ".root");
    ASSERT_TRUE(service->stop_game("rooted", true));
    const auto events = sink->wait_for([](const auto& all) { return exited(all, "rooted"); });
    EXPECT_TRUE(std::ranges::count(
        states(events),
        PlayStateEvent{"rooted", PlayState::Exited,
                       "The game was stopped, but root-helper (process " + std::to_string(root_game.first) +
                           ") is still running: it runs as another user, so it can't be stopped."}))
        << ::testing::PrintToString(states(events).back().error);
    EXPECT_FALSE(process_start_time(game.first));
    EXPECT_TRUE(process_start_time(root_game.first));
    while (service->live_watchers() != 0) ::usleep(1000);  // nothing keeps looking once it gave up
  }
  ASSERT_EQ(::kill(static_cast<pid_t>(root_game.first), SIGKILL), 0);
}

// A start program that starts the real game and exits, watched by the launcher that started it or by a
// launcher started again after the first was killed: the play lasts the real game's life, Play is
// refused meanwhile, and a stop of a wrapped game started before the restart still ends all of it.
TEST_F(ServiceTest, AGameThatHandsOverPlaysUntilTheGameItStartedEnds) {
  const std::string hand_over = R"("$GAME" --record="$R" --forever &)";
  const std::string wrapper = "\"$GAME\" --record=\"$R\" --forever\nexit $?";
  for (const bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "taken over by a launcher started again" : "watched by its launcher");
    const std::string slug = restarted ? "later" : "now";
    std::shared_ptr<PlayService> watching = service;
    auto seen = sink;
    std::string id;
    if (!restarted) {
      id = launch_installed(slug, hand_over).id;
    } else {
      // A launcher that starts two games and is gone before it watches them.
      const auto wrapped = install("wrapped", wrapper);
      const auto handing = install(slug, hand_over);
      const pid_t launcher = ::fork();
      if (launcher == 0) {
        // A store of its own: the parent's threads may hold the service's lock at the fork.
        sessions::SessionStore store(dir / "play", clock);
        for (const auto& [name, script] :
             {std::pair{std::string("wrapped"), wrapped}, std::pair{slug, handing}}) {
          auto session = session_for(name, nullptr, clock->now_ms());
          const auto marker = store.launch_marker(session.id);
          if (!folders::write_file_atomic(marker, "")) ::_exit(2);
          auto held = spawn_held({script, {}, script.parent_path(), {}}, marker);
          if (!held) ::_exit(3);
          session.pid = static_cast<std::uint32_t>(held->pid());
          session.process_start = process_start_time(session.pid).value_or(0);
          if (!store.start_session(session)) ::_exit(4);
          if (!std::move(*held).release()) ::_exit(5);
        }
        ::_exit(0);
      }
      int code = -1;
      ASSERT_EQ(::waitpid(launcher, &code, 0), launcher);
      ASSERT_TRUE(WIFEXITED(code) && WEXITSTATUS(code) == 0) << code;
      const auto stored = service->sessions().running_sessions().value();
      for (const auto& session : stored) {
        if (session.game_slug == slug) id = session.id;
      }
      service->shutdown();
      seen = std::make_shared<test::RecordingSink>();
      PlayConfig config;
      config.poll_interval = 10ms;
      watching = PlayService::create({dir.path(), backend, seen, clock, config, activity});
      take_over_sessions(*watching);
    }
    const auto [first, first_start] = recorded(record_of(slug).string() + ".first", "");
    const auto [game, game_start] = recorded(record_of(slug));
    EXPECT_NE(game_start, 0U);
    while (process_start_time(first)) ::usleep(1000);  // waiting for the start program to end

    clock->advance(40s);
    EXPECT_TRUE(seen_running_now(*watching, id, clock->now_ms()));
    EXPECT_TRUE(watching->is_running(slug));
    if (watching->try_reserve(slug)) {  // the launch's "already-running" check
      ADD_FAILURE() << "a second copy could start";
      watching->release_reservation(slug);
    }
    ASSERT_EQ(::kill(static_cast<pid_t>(game), SIGTERM), 0);
    seen->wait_first<PlayStateEvent>(
        [&](const auto& e) { return e.game_slug == slug && e.state == PlayState::Exited; });
    // The play's end goes on after "exited" and changes the sessions file once its saves are done; the
    // next round forks, and its child must not take a copy of that file's lock along.
    seen->wait_first<SavesEvent>([&](const auto& e) { return e.game_slug == slug; });
    const auto pieces = watching->sessions().load_store().value().sessions;
    const auto piece = std::ranges::find(pieces, id, &sessions::LocalSession::id);
    ASSERT_NE(piece, pieces.end());
    EXPECT_EQ(piece->ended_ms - piece->started_ms, 40'000);

    if (restarted) {
      const auto [wrapped_game, wrapped_start] = recorded(record_of("wrapped"));
      EXPECT_TRUE(watching->stop_game("wrapped", true));
      seen->wait_first<PlayStateEvent>(
          [&](const auto& e) { return e.game_slug == "wrapped" && e.state == PlayState::Exited; });
      EXPECT_FALSE(process_start_time(wrapped_game));
      (void)terminate_process(wrapped_game, wrapped_start);
      watching->shutdown();
    }
    (void)terminate_process(game, game_start);
  }
}

// A session as the launch records it: with the monotonic clock and the boot it counts from.
sessions::RunningSession as_launched(sessions::RunningSession s, const clock::Clock& clock) {
  s.started_monotonic_ms = clock.monotonic_ms();
  s.boot_id = clock.boot_id();
  return s;
}

// Entries that a power cut, a killed launcher or an earlier version left in the store, naming processes
// that now belong to someone else: the pid and start of a live process under another boot, a session
// number whose leader has gone (under another boot, and within this one after the numbers wrapped), and
// an earlier version's entry from two days back. None is taken for the game: nothing is listed or
// signalled, the stranger lives on, and each play ends at its last look.
TEST_F(ServiceTest, AStrangerUnderARecordedNumberIsNeverTheGame) {
  const auto child = dir.path() / "child";
  auto stranger = start({"-c", "exec sleep 600"});
  auto orphaned = start({"-c", "sleep 600 & echo $! > \"$0\"", child.string()});
  while (testing::read_file(child).value_or("").empty()) ::usleep(1000);  // waiting for the child
  const auto member = static_cast<std::uint32_t>(std::stoul(*testing::read_file(child)));
  const auto leader = orphaned.game_pid();
  while (process_start_time(leader)) ::usleep(1000);  // waiting for the leader to end
  const auto stranger_start = process_start_time(static_cast<std::uint32_t>(stranger.pid())).value();
  const auto member_start = process_start_time(member).value();

  struct Case {
    std::string slug;
    std::optional<std::string> boot;  // none: an earlier version's entry
    std::uint32_t pid;
    std::uint64_t start;
    std::optional<std::uint32_t> session;
    std::uint64_t session_start;
    std::int64_t age_ms;
  };
  const std::int64_t two_days = 2 * 86'400'000LL;
  const std::vector<Case> cases{
      {"reused-pid", "boot-0", static_cast<std::uint32_t>(stranger.pid()), stranger_start,
       stranger.game_pid(), stranger.game_start(), 60'000},
      {"reused-session", "boot-0", 1'000'000, 5, leader, 1, 60'000},
      {"wrapped-session", clock->boot_id(), 1'000'000, 5, leader, member_start - 1, 60'000},
      {"two-days-old", std::nullopt, static_cast<std::uint32_t>(stranger.pid()), stranger_start, std::nullopt,
       0, two_days},
  };
  std::map<std::string, std::string> ids;
  for (const auto& c : cases) {
    auto s = session_for(c.slug, nullptr, clock->now_ms() - c.age_ms);
    s.last_seen_ms = s.started_ms + 10'000;
    s.pid = c.pid;
    s.process_start = c.start;
    s.game_session = c.session;
    if (c.session) s.game_start = c.session_start;
    if (c.boot) {
      s.boot_id = c.boot;
      s.started_monotonic_ms = 1000;
      s.ran_ms = 10'000;
    }
    ids[c.slug] = s.id;
    ASSERT_TRUE(service->sessions().start_session(s));
  }
  // The take-over decides before it returns: what it ends is ended then, what it follows is listed.
  take_over_sessions(*service);
  for (const auto& e : states(sink->events())) EXPECT_NE(e.state, PlayState::Running) << e.game_slug;
  const auto store = service->sessions().load_store().value();
  EXPECT_TRUE(store.running.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slug);
    EXPECT_FALSE(service->is_running(c.slug));
    const auto piece = std::ranges::find(store.sessions, ids[c.slug], &sessions::LocalSession::id);
    ASSERT_NE(piece, store.sessions.end());
    EXPECT_EQ(piece->ended_ms - piece->started_ms, 10'000);
    EXPECT_EQ(std::ranges::count(store.sessions, c.slug, &sessions::LocalSession::game_slug), 1);
  }
  EXPECT_FALSE(stranger.poll());
  EXPECT_TRUE(process_start_time(member));
  (void)::kill(static_cast<pid_t>(member), SIGKILL);
  stranger.kill();
  (void)wait_end(stranger);
  (void)wait_end(orphaned);
}

// A launcher closed while its game runs notes when it last saw it: a game that ends before the next start
// is recorded as long as it ran by then, not up to an older heartbeat.
TEST_F(ServiceTest, AClosedLauncherNotesWhenItLastSawEachGame) {
  auto process = start({"-c", "exec sleep 600"});
  const auto s = as_launched(session_for("demo", &process, clock->now_ms()), *clock);
  ASSERT_TRUE(service->sessions().start_session(s));
  service->track_running_game(s, std::move(process));
  clock->advance(12s);
  service->shutdown();
  const auto held = service->sessions().running_sessions().value();
  ASSERT_EQ(held.size(), 1U);
  EXPECT_EQ(held[0].last_seen_ms, clock->now_ms());
  ASSERT_TRUE(terminate_process(s.pid, s.process_start));
  while (process_start_time(s.pid)) ::usleep(1000);  // waiting for the game's end

  clock->advance(100s);
  auto seen = std::make_shared<test::RecordingSink>();
  auto again = PlayService::create({dir.path(), backend, seen, clock, service->config(), activity});
  take_over_sessions(*again);
  const auto pieces = again->sessions().load_store().value().sessions;
  ASSERT_EQ(pieces.size(), 1U);
  EXPECT_EQ(pieces[0].ended_ms - pieces[0].started_ms, 12'000);
}

// A child that leaves the game's session as a daemon does (fork, a session of its own, fork), then the
// game's keeper ended from outside while the launcher runs: the child is still the game while it lives,
// listed, a second copy refused, and the play lasts until it ends, by itself or by Stop.
TEST_F(ServiceTest, AChildThatLeftTheGamesSessionStaysTheGameWhenItsKeeperIsKilled) {
  for (const bool stopped : {false, true}) {
    const std::string slug = stopped ? "stopped" : "ends";
    SCOPED_TRACE(slug);
    const auto s = launch_installed(slug, "\"$GAME\" --record=\"$R\" --forever --daemon");
    const auto [daemon, daemon_start] = recorded(record_of(slug));
    clock->advance(40s);
    ASSERT_TRUE(seen_running_now(*service, s.id, clock->now_ms()));  // a look since the child was made
    ASSERT_EQ(::kill(static_cast<pid_t>(s.pid), SIGKILL), 0);
    while (process_start_time(s.pid)) ::usleep(1000);  // waiting for the keeper's end

    clock->advance(40s);
    EXPECT_TRUE(seen_running_now(*service, s.id, clock->now_ms()));
    if (service->try_reserve(slug)) {  // the launch's "already-running" check
      ADD_FAILURE() << "a second copy could start";
      service->release_reservation(slug);
    }
    if (stopped) {
      EXPECT_TRUE(service->stop_game(slug, true));
    } else {
      ASSERT_EQ(::kill(static_cast<pid_t>(daemon), SIGTERM), 0);
    }
    sink->wait_for([&](const auto& all) { return exited(all, slug); });
    EXPECT_FALSE(process_start_time(daemon));
    const auto pieces = service->sessions().load_store().value().sessions;
    const auto piece = std::ranges::find(pieces, s.id, &sessions::LocalSession::id);
    ASSERT_NE(piece, pieces.end());
    EXPECT_EQ(piece->ended_ms - piece->started_ms, 80'000);
    (void)terminate_process(daemon, daemon_start);
  }
}

// A stop the player confirmed, then the launcher closed while the game ignores the polite signal: the
// close finishes the stop, its forceful end included, before it returns, and the play ends with it.
TEST_F(ServiceTest, AClosingLauncherFinishesTheStopUnderWay) {
  const auto s = launch_installed("hung", "exec \"$GAME\" --record=\"$R\" --forever --ignore-term");
  const auto [game, game_start] = recorded(record_of("hung"));
  ASSERT_TRUE(service->stop_game("hung", true));
  service->shutdown();
  EXPECT_FALSE(process_start_time(game));
  const auto store = service->sessions().load_store().value();
  EXPECT_TRUE(store.running.empty());
  EXPECT_EQ(std::ranges::count(store.sessions, s.id, &sessions::LocalSession::id), 1);
  (void)terminate_process(game, game_start);
}

// A launcher killed right after the player confirmed a stop of a game that ignores the polite signal: the
// next start carries the stop on and shows it as stopping from the first moment, never as playing.
TEST_F(ServiceTest, AStopConfirmedBeforeTheLauncherWasKilledIsCarriedOnAtTheNextStart) {
  const auto script = install("hung", "exec \"$GAME\" --record=\"$R\" --forever --ignore-term");
  auto session = as_launched(session_for("hung", nullptr, clock->now_ms()), *clock);
  const pid_t launcher = ::fork();
  if (launcher == 0) {
    // A store of its own: the parent's threads may hold the service's lock at the fork.
    sessions::SessionStore store(dir / "play", clock);
    auto held = spawn_held({script, {}, script.parent_path(), {}});
    if (!held) ::_exit(3);
    session.pid = static_cast<std::uint32_t>(held->pid());
    session.process_start = process_start_time(session.pid).value_or(0);
    session.game_session = static_cast<std::uint32_t>(held->game_pid());
    session.game_start = held->game_start();
    if (!store.start_session(session)) ::_exit(4);
    if (!std::move(*held).release()) ::_exit(5);
    while (!std::filesystem::exists(record_of("hung"))) ::usleep(1000);  // the game is up
    // The stop as a confirm makes it, then the launcher is gone before its wait is over.
    if (!store.request_stop(session.id, clock->now_ms())) ::_exit(6);
    if (signal_game(game_ids(session, *clock), SIGTERM).signalled == 0) ::_exit(7);
    ::_exit(0);
  }
  int code = -1;
  ASSERT_EQ(::waitpid(launcher, &code, 0), launcher);
  ASSERT_TRUE(WIFEXITED(code) && WEXITSTATUS(code) == 0) << code;
  const auto [game, game_start] = recorded(record_of("hung"));
  const auto stored = service->sessions().running_sessions().value();
  ASSERT_EQ(stored.size(), 1U);

  clock->advance(2s);
  take_over_sessions(*service);
  const auto games = service->running_games();
  ASSERT_EQ(games.size(), 1U);
  EXPECT_TRUE(games[0].stopping);
  sink->wait_for([](const auto& all) { return exited(all, "hung"); });
  EXPECT_FALSE(process_start_time(game));
  (void)terminate_process(game, game_start);
}

}  // namespace
}  // namespace tarvel::play
