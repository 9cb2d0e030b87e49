// Single instance through GApplication: the first process owns the application identifier on the
// user's session bus and receives the command lines of later starts as D-Bus calls.

#include <gio/gio.h>

#include <memory>
#include <utility>

#include "closure_data.hpp"
#include "tarvel/host/single_instance.hpp"

namespace tarvel::host {
namespace {

struct CommandLineReceiver {
  AppHandle app;
  SecondInstanceHandler handler;
};

// Managed so the bus name is held for as long as the application runs.
struct SingleInstance {
  explicit SingleInstance(GApplication* app) : gapp(app) {}
  ~SingleInstance() { g_object_unref(gapp); }
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  GApplication* gapp;
};

int on_command_line(GApplication*, GApplicationCommandLine* line, gpointer data) {
  const auto* receiver = static_cast<const CommandLineReceiver*>(data);
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(line, &argc);
  std::vector<std::string> args;
  for (gint i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  g_strfreev(argv);
  const gchar* cwd = g_application_command_line_get_cwd(line);
  // Runs on the window thread: the bus calls are dispatched by the loop's default context.
  receiver->handler(receiver->app, args, cwd == nullptr ? std::string() : std::string(cwd));
  return 0;
}

}  // namespace

Result<Plugin> single_instance_plugin(std::string app_id, std::vector<std::string> argv,
                                      SecondInstanceHandler on_second_instance) {
  return PluginBuilder("single-instance")
      .setup([app_id = std::move(app_id), argv = std::move(argv), handler = std::move(on_second_instance)](
                 const AppHandle& app) -> std::expected<void, std::string> {
        GApplication* gapp = g_application_new(app_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
        if (gapp == nullptr) return {};  // an identifier the bus cannot take: run alone
        GError* error = nullptr;
        if (g_application_register(gapp, nullptr, &error) == FALSE) {
          g_clear_error(&error);
          g_object_unref(gapp);
          return {};
        }
        if (g_application_get_is_remote(gapp) != FALSE) {
          std::vector<char*> args;
          for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
          args.push_back(nullptr);
          // Sends the arguments and the working folder, and returns once the first process took them.
          g_application_run(gapp, static_cast<int>(argv.size()), args.data());
          g_object_unref(gapp);
          app.request_exit(0);
          return {};
        }
        g_signal_connect_data(gapp, "command-line", G_CALLBACK(on_command_line),
                              new CommandLineReceiver{app, handler}, delete_closure_data<CommandLineReceiver>,
                              GConnectFlags{});
        app.manage(std::make_shared<SingleInstance>(gapp));
        return {};
      })
      .build();
}

}  // namespace tarvel::host
