// A settings save and the close while the start-up rolls back a big game's interrupted swap, through the
// downloads and settings plugins' own code in one process (no window): seconds from the ready event to
// the save's answer, and for the exit hook to return. Beside it, in the same run, the start as it was
// before the roll-back had a thread of its own: opening and roll-back as one piece of the ordered lane,
// and an exit that waits for it. Each side runs on a fresh copy of the same folder.
//   tarvel-roll-back-lanes <tarvel-interrupted-swap> <files> [runs]

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "tarvel/app/app_state.hpp"
#include "tarvel/app/cells.hpp"
#include "tarvel/app/commands/downloads.hpp"
#include "tarvel/app/commands/settings.hpp"
#include "tarvel/download/queue.hpp"
#include "tarvel/frontend/event_sink.hpp"
#include "tarvel/host/app.hpp"
#include "tarvel/settings/settings_store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarvel;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void make_swap(const std::string& maker, const fs::path& game, const std::string& files) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl(maker.c_str(), maker.c_str(), game.c_str(), files.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "tarvel-roll-back-lanes: %s failed\n", maker.c_str());
    std::exit(1);
  }
}

// The page is not there: its events go nowhere.
struct NoPage final : frontend::EventSink {
  void emit(frontend::CoreEvent) override {}
};

struct Side {
  host::App app;
  fs::path journal;
};

// A fresh home whose library holds the interrupted swap, with the application state placed over it.
Side prepare(const fs::path& root, const std::string& maker, const std::string& files) {
  fs::remove_all(root);
  const auto data = root / "data";
  const auto library = root / "library";
  fs::create_directories(data);
  fs::create_directories(library);
  make_swap(maker, library / "big", files);
  host::AppBuilder builder;
  Side side{std::move(builder).build(host::Context{}).value(), library / "big" / ".tarvel" / "journal.json"};
  const auto handle = side.app.handle();
  auto state = std::make_shared<app::AppState>();
  state->data_dir = data;
  state->events = std::make_shared<NoPage>();
  state->settings = settings::SettingsStore::open(data);
  {
    auto guard = state->settings->lock();
    auto next = guard.live();
    next.library_dir = library;
    (void)guard.save(next);
  }
  handle.manage(state);
  (void)app::commands::downloads::manage_downloads(handle);
  return side;
}

// The ready event: this build's hook, or the opening and the whole roll-back as one ordered piece.
void ready(const host::AppHandle& handle, bool before) {
  if (!before) return app::commands::downloads::on_event(handle, host::RunEvent::ready);
  (void)handle.spawn_ordered([](const host::AppHandle& h) {
    if (const auto queue = h.try_state<app::Downloads>()->ensure_queue(h))
      (void)download::queue::wait_recovered(**queue);
  });
}

void close(const host::AppHandle& handle, bool before) {
  if (before) {
    // The exit waited for the opening, roll-back included.
    std::promise<void> opened;
    (void)handle.spawn_ordered([&](const host::AppHandle&) { opened.set_value(); });
    opened.get_future().wait();
  }
  app::commands::downloads::on_event(handle, host::RunEvent::exit);
}

double settings_save(const fs::path& root, const std::string& maker, const std::string& files, bool before) {
  auto side = prepare(root, maker, files);
  const auto handle = side.app.handle();
  const auto start = Clock::now();
  ready(handle, before);
  std::promise<void> answered;
  (void)handle.spawn_ordered([&](const host::AppHandle& h) {
    host::Invocation call;
    call.plugin = "settings";
    call.command = "set_settings";
    call.args = R"({"settings":{"theme":"dark","libraryDir":")" + (root / "library").string() + R"("}})";
    call.window = "main";
    call.app = h;
    (void)app::commands::settings::set_settings(call);
    answered.set_value();
  });
  answered.get_future().wait();
  const double seconds = since(start);
  close(handle, false);
  return seconds;
}

double close_time(const fs::path& root, const std::string& maker, const std::string& files, bool before) {
  auto side = prepare(root, maker, files);
  const auto handle = side.app.handle();
  ready(handle, before);
  // The close comes once the roll-back is under way.
  const auto staged = side.journal.parent_path() / "staging" / "files";
  while (fs::exists(side.journal) && fs::is_empty(staged)) std::this_thread::yield();
  const auto start = Clock::now();
  close(handle, before);
  return since(start);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: tarvel-roll-back-lanes <tarvel-interrupted-swap> <files> [runs]\n");
    return 2;
  }
  const std::string maker = argv[1];
  const std::string files = argv[2];
  const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
  const fs::path root = fs::temp_directory_path() / ("tarvel-roll-back-lanes-" + std::to_string(::getpid()));
  std::printf("%8s %6s %18s %10s\n", "side", "files", "settings save (s)", "close (s)");
  for (int run = 0; run < runs; ++run) {
    // Interleaved, so a machine that slows down affects both sides alike.
    for (const bool before : {true, false}) {
      const double save = settings_save(root, maker, files, before);
      const double closed = close_time(root, maker, files, before);
      std::printf("%8s %6s %18.2f %10.2f\n", before ? "before" : "this", files.c_str(), save, closed);
      std::fflush(stdout);
    }
  }
  fs::remove_all(root);
  return 0;
}
