/*
 * Takes the launcher from its command line to its exit code. The configuration is built first,
 * because the identifier and link schemes the plugins need come out of it; then the plugins are
 * made, handed to the builder together with setup_app, and the built application is run. Each step
 * that fails is reported on standard error and ends with 101; otherwise the code is the
 * application's own.
 */
#include <iostream>

#include "tarvel/app/launcher.hpp"
#include "tarvel/app_config/context.hpp"
#include "tarvel/folders/data_folders.hpp"
#include "tarvel/host/app.hpp"

namespace tarvel::app {
namespace {

int fatal(const host::Error& error) {
  std::cerr << "error while running Tarvel Launcher: " << error.describe() << '\n';
  return 101;
}

}  // namespace

int run(std::vector<std::string> argv) {
  folders::make_home_absolute();
  // The configuration is one large construction: it gets a thread with a big stack of its own.
  auto context = app_config::build_context_on_thread();
  if (!context) {
    if (context.error().failure == app_config::ContextFailure::no_thread) {
      std::cerr << "unable to create thread with 8MiB stack\n";
    } else {
      std::cerr << "the generated configuration failed during its creation: " << context.error().detail
                << '\n';
    }
    return 101;
  }

  LaunchOptions options;
  // Copied, not moved: argv is read again below for the builder's arguments.
  options.argv = argv;
  options.identifier = context->config.identifier;
  options.deep_link_schemes = deep_link_schemes(context->config.component_settings);
  auto plugins = launcher_plugins(std::move(options));
  if (!plugins) return fatal(plugins.error());
  host::AppBuilder builder;
  for (auto& plugin : *plugins) builder.plugin(std::move(plugin));
  builder.setup(setup_app);
  // The first entry, the program's name, is left out; the size check also covers an empty argv.
  if (argv.size() > 1) builder.arguments(std::vector<std::string>(argv.begin() + 1, argv.end()));

  auto application = builder.build(app_config::host_context(*context));
  if (!application) return fatal(application.error());
  const auto code = application->run();
  if (!code) return fatal(code.error());
  return *code;
}

}  // namespace tarvel::app
