// A launcher cut down to one launch, for the restart pick-up tests: it launches the game in
// `--install=DIR` (its program "bin/game", kept running) over the data folder `--data=DIR`, prints
// "launched <session id> <pid>", then "heartbeat" once the session's last-seen time has moved, and
// then waits to be killed. With `--slug=S` the game is S instead of "demo"; with `--record=FILE` the game
// writes FILE as it starts, and the harness says "ready" just before the launch and waits for no
// heartbeat.

#include <unistd.h>

#include <chrono>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "tarvel/play/launch.hpp"
#include "tarvel/play/service.hpp"

namespace {

using namespace std::chrono_literals;
namespace play = tarvel::play;

// Nothing is reachable: the library counts as offline, details and news are missing.
class Unreachable final : public play::PlayBackend {
 public:
  std::string device_id() const override { return "device-1"; }
  std::shared_ptr<const tarvel::api::ApiClient> online_client() const override { return nullptr; }
  play::BackendAnswer<tarvel::records::LibraryResponse> library() override { return gone(); }
  play::BackendAnswer<tarvel::records::GameDetail> game(std::string_view) override { return gone(); }
  play::BackendAnswer<tarvel::records::Page<tarvel::records::NewsPost>> news_page(std::string_view) override {
    return gone();
  }

 private:
  static std::unexpected<play::BackendError> gone() {
    return std::unexpected(play::BackendError{"network", "No connection.", true});
  }
};

std::string option(int argc, char** argv, std::string_view name) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=')
      return std::string(arg.substr(name.size() + 1));
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path data = option(argc, argv, "--data");
  const std::filesystem::path install = option(argc, argv, "--install");
  const std::string record = option(argc, argv, "--record");
  const std::string given_slug = option(argc, argv, "--slug");
  const std::string slug = given_slug.empty() ? "demo" : given_slug;
  play::PlayConfig config;
  config.device_name = "Harness";
  config.poll_interval = 10ms;
  config.heartbeat_interval = 50ms;
  auto service = play::PlayService::create(
      {data, std::make_shared<Unreachable>(), nullptr, tarvel::clock::system_clock(), config, nullptr});
  const play::InstalledLaunch installed{install,
                                        slug,
                                        "g-demo",
                                        tarvel::records::GameChannel::Stable,
                                        tarvel::contracts::Platform::LinuxX64,
                                        {"bin/game", {}, ""}};
  std::string extra_args = "--forever";
  if (!record.empty()) {
    extra_args += " '--record=" + record + "'";
    std::cout << "ready" << std::endl;
  }
  auto launched = play::launch(
      *service, slug, [&] { return installed; }, play::options::LaunchOptions{extra_args, {}, true});
  if (!launched) {
    std::cerr << "launch failed: " << launched.error().message << "\n";
    return 1;
  }
  const auto entry = service->running_entry(slug);
  std::cout << "launched " << launched->session_id << " " << entry->game.pid << std::endl;
  if (!record.empty()) {
    for (;;) ::pause();
  }
  for (;;) {
    const auto running = service->sessions().running_sessions();
    if (running && !running->empty() && running->front().last_seen_ms > running->front().started_ms) break;
    std::this_thread::sleep_for(5ms);  // a harness waiting on the watcher, not a test
  }
  std::cout << "heartbeat" << std::endl;
  for (;;) ::pause();
}
