// Single instance through GApplication: the first process owns the application identifier on the
// user's session bus and receives the command lines of later starts as D-Bus calls.

#include <fcntl.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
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

// `no_locks`: the file system takes no locks at all (a network home without a lock service).
// `no_folder`: the lock's folder can't be made, so there is no data folder to lock.
enum class Claim : std::uint8_t { held, taken, no_locks, unusable, no_folder };

struct ClaimResult {
  Claim claim;
  std::error_code error{};  // why no lock is held
};

bool file_system_has_no_locks(int error) {
  return error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS;
}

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
    return {Claim::no_folder, made.error()};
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
      if (file_system_has_no_locks(errno)) return {Claim::no_locks, system_error(errno)};
      return {Claim::unusable, system_error(errno)};
    }
    app.manage(std::make_shared<HeldInstanceLock>(fd.release()));
    return {Claim::held};
  }
}

// A start refused before any window exists would otherwise end unseen by a user who started it from the
// desktop: its words are shown in a message window too, when a display can be opened, until it is closed.
void show_refusal(const std::string& title, const std::string& text) {
  if (gtk_init_check(nullptr, nullptr) == FALSE) return;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE,
                                             "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending() != FALSE) gtk_main_iteration();
}

// Says why this start can't go on, on standard error and in a window, and ends the process with 1.
void refuse(const AppHandle& app, const std::string& title, const std::string& message,
            const std::filesystem::path& file, const std::error_code& why) {
  const auto text = message + "\n" + file.string() + ": " + why.message() + "\n";
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
  show_refusal(title, text.substr(0, text.size() - 1));
  app.request_exit(1);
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
        // Registered without a reachable bus, the application counts itself the first instance while
        // keeping no one else away: only a connection shows that the bus keeps it the only one.
        const bool on_bus = gapp != nullptr && g_application_get_dbus_connection(gapp) != nullptr;
        if (claimed.claim == Claim::no_locks && on_bus) {
          // The bus still keeps this the only instance in the session; only a launcher of another session
          // on the same folder goes unseen.
          const auto text =
              lock.unlocked_notice + "\n" + lock_file->string() + ": " + claimed.error.message() + "\n";
          std::fputs(text.c_str(), stderr);
        } else if (claimed.claim != Claim::held) {
          // Running with neither the lock nor the bus could let a second instance onto the same data unseen.
          if (gapp != nullptr) g_object_unref(gapp);
          if (claimed.claim == Claim::no_folder && !lock.no_folder_message.empty()) {
            refuse(app, lock.refusal_title, lock.no_folder_message, lock_file->parent_path(), claimed.error);
            return {};
          }
          refuse(app, lock.refusal_title,
                 claimed.claim == Claim::no_locks ? lock.no_locks_message : lock.unusable_message, *lock_file,
                 claimed.error);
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
