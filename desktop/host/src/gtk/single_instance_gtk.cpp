// Single instance through GApplication: the first process owns the application identifier on the
// user's session bus and receives the command lines of later starts as D-Bus calls.

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <utility>

#include "closure_data.hpp"
#include "tarvel/folders/atomic_file.hpp"
#include "tarvel/folders/unique_fd.hpp"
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

// Managed while the application runs; closing the file lets go of the lock.
struct HeldInstanceLock {
  explicit HeldInstanceLock(int descriptor) : fd(descriptor) {}
  ~HeldInstanceLock() { ::close(fd); }
  HeldInstanceLock(const HeldInstanceLock&) = delete;
  HeldInstanceLock& operator=(const HeldInstanceLock&) = delete;
  int fd;
};

enum class Claim : std::uint8_t { held, taken, none };

// Close-on-exec, so a game or helper started later never keeps the lock once this process has ended.
Claim claim_lock(const std::filesystem::path& file, const AppHandle& app) {
  if (!folders::create_private_folders(file.parent_path())) return Claim::none;
  folders::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.ok()) return Claim::none;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? Claim::taken : Claim::none;
  }
  app.manage(std::make_shared<HeldInstanceLock>(fd.release()));
  return Claim::held;
}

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
                                      SecondInstanceHandler on_second_instance, InstanceLock lock) {
  return PluginBuilder("single-instance")
      .setup([app_id = std::move(app_id), argv = std::move(argv), handler = std::move(on_second_instance),
              lock = std::move(lock)](const AppHandle& app) -> std::expected<void, std::string> {
        // Without the bus (an identifier it cannot take, no bus, a stale one) the lock alone decides.
        GApplication* gapp = g_application_new(app_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
        GError* error = nullptr;
        if (gapp != nullptr && g_application_register(gapp, nullptr, &error) == FALSE) {
          g_clear_error(&error);
          g_object_unref(gapp);
          gapp = nullptr;
        }
        if (gapp != nullptr && g_application_get_is_remote(gapp) != FALSE) {
          std::vector<char*> args;
          for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
          args.push_back(nullptr);
          // Sends the arguments and the working folder, and returns once the first process took them.
          g_application_run(gapp, static_cast<int>(argv.size()), args.data());
          g_object_unref(gapp);
          app.request_exit(0);
          return {};
        }
        const auto lock_file = lock.file ? lock.file() : std::nullopt;
        if (lock_file && claim_lock(*lock_file, app) == Claim::taken) {
          // Another instance runs where the bus cannot reach it: nothing to hand over to.
          if (gapp != nullptr) g_object_unref(gapp);
          std::fputs((lock.taken_message + "\n").c_str(), stderr);
          app.request_exit(0);
          return {};
        }
        if (gapp == nullptr) return {};
        g_signal_connect_data(gapp, "command-line", G_CALLBACK(on_command_line),
                              new CommandLineReceiver{app, handler}, delete_closure_data<CommandLineReceiver>,
                              GConnectFlags{});
        app.manage(std::make_shared<SingleInstance>(gapp));
        return {};
      })
      .build();
}

}  // namespace tarvel::host
