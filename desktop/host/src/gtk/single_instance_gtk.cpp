// Single instance through GApplication: the first process owns the application identifier on the
// user's session bus and receives the command lines of later starts as D-Bus calls.

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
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

enum class Claim : std::uint8_t { held, taken, unusable };

struct ClaimResult {
  Claim claim;
  std::error_code error{};  // why the lock is unusable
};

std::error_code system_error(int code) {
  return {code, std::system_category()};
}

// Whatever stands at the lock's name, never through a link: the file (made when missing), or, as the lock
// is never written, a folder or a file that can only be read, locked as it is.
int open_lock(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0 || (errno != EISDIR && errno != EROFS && errno != EACCES)) return fd;
  const int first = errno;
  // Non-blocking, so a FIFO there cannot hold up the start.
  const int read_only = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (read_only < 0 && errno == ENOENT) errno = first;
  return read_only;
}

// Takes away a link at the lock's name (its target stays as it is) so a file can be made there. Launchers
// doing so at once take turns under a lock on the folder and only ever remove a link, so none removes a
// file that another has locked.
std::error_code remove_link(const std::filesystem::path& file) {
  folders::UniqueFd folder(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.ok()) return system_error(errno);
  while (::flock(folder.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return system_error(errno);
  }
  struct stat link {};
  if (::lstat(file.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && ::unlink(file.c_str()) != 0) {
    return system_error(errno);
  }
  return {};
}

// Close-on-exec, so a game or helper started later never keeps the lock once this process has ended.
ClaimResult claim_lock(const std::filesystem::path& file, const AppHandle& app) {
  if (auto made = folders::create_private_folders(file.parent_path()); !made) {
    return {Claim::unusable, made.error()};
  }
  // A link planted again and again is not chased for ever.
  for (int tries = 0;; ++tries) {
    folders::UniqueFd fd(open_lock(file));
    if (!fd.ok()) {
      const int failure = errno;
      if (failure != ELOOP || tries == 3) return {Claim::unusable, system_error(failure)};
      if (auto removed = remove_link(file)) return {Claim::unusable, removed};
      continue;
    }
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK) return {Claim::taken};
      return {Claim::unusable, system_error(errno)};
    }
    app.manage(std::make_shared<HeldInstanceLock>(fd.release()));
    return {Claim::held};
  }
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
        const auto claimed = lock_file ? claim_lock(*lock_file, app) : ClaimResult{Claim::held};
        if (claimed.claim == Claim::taken) {
          // Another instance runs where the bus cannot reach it: nothing to hand over to.
          if (gapp != nullptr) g_object_unref(gapp);
          std::fputs((lock.taken_message + "\n").c_str(), stderr);
          app.request_exit(0);
          return {};
        }
        if (claimed.claim == Claim::unusable) {
          // Running without the lock could let a second instance onto the same data unseen.
          if (gapp != nullptr) g_object_unref(gapp);
          const auto text =
              lock.unusable_message + "\n" + lock_file->string() + ": " + claimed.error.message() + "\n";
          std::fputs(text.c_str(), stderr);
          app.request_exit(1);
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
