// The launcher's plugins without the window, for the single-instance tests: it builds the application
// as the launcher does (its data folder from the environment), prints "running" once the set-up has let
// it run, and waits to be killed. With a display it runs the window layer's loop meanwhile (no window is
// opened), so later starts can hand their arguments to it over the session bus. A start that the set-up
// ends says so on standard error and exits.

#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "tarvel/app/launcher.hpp"
#include "tarvel/host/app.hpp"

int main(int argc, char** argv) {
  tarvel::app::LaunchOptions options;
  options.argv.assign(argv, argv + argc);
  options.identifier = "com.tarvel.launcher.instancetest";
  auto plugins = tarvel::app::launcher_plugins(std::move(options));
  if (!plugins) return 2;
  tarvel::host::AppBuilder builder;
  for (auto& plugin : *plugins) builder.plugin(std::move(plugin));
  auto app = std::move(builder).build(tarvel::host::Context{});
  if (!app) {
    std::cerr << app.error().describe() << '\n';
    return 3;
  }
  std::cout << "running" << std::endl;
  const char* display = std::getenv("DISPLAY");
  if (display != nullptr && *display != '\0') {
    const auto ran = app->run();
    return ran ? *ran : 4;
  }
  for (;;) ::pause();
}
