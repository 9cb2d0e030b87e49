#pragma once
// The "downloads" plugin: library folders, the download queue and its jobs, and the speed limit. Every
// command runs on the window thread; the queue opens once, at the ready event or with the first command
// that needs it, and is shut down at exit.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "tarvel/download/recovery_watch.hpp"
#include "tarvel/errors/command_error.hpp"
#include "tarvel/errors/core_error.hpp"
#include "tarvel/frontend/download_records.hpp"
#include "tarvel/host/plugin.hpp"
#include "tarvel/library_dirs/library_dirs.hpp"
#include "tarvel/records/enumerations.hpp"

namespace tarvel::download {
class DownloadQueue;
}

namespace tarvel::app {
struct AppState;
struct Downloads;
}  // namespace tarvel::app

namespace tarvel::app::commands::downloads {

/// Test-only stand-ins, managed before the queue opens.
struct DownloadsSeams {
  /// Settles the libraries' interrupted swaps in place of the install side's own.
  std::function<void(std::span<const std::filesystem::path>, std::stop_token, const download::RecoveryWatch&)>
      recover_library{};
};

/// "<data folder>/downloads": "queue.json" and "libraries.json".
std::filesystem::path downloads_dir(const AppState& state);

/// Loads the queue with the settings' limit and connections (at least 1; the queue keeps at most 32),
/// the platform "linux-x64" and one running job at a time, then starts recovering every library folder
/// beside the commands (jobs start once it has ended). Runs once, under the queue cell's guard, never on
/// the window thread.
std::expected<std::shared_ptr<download::DownloadQueue>, errors::CommandError> open_queue(
    const host::AppHandle& app, const AppState& state, Downloads& downloads);

/// The library folders as the settings name them now (a `libraryDir` that is not absolute means no
/// default folder). Built afresh for every command.
library_dirs::LibraryDirs library_dirs(const host::AppHandle& app, const AppState& state);

/// The first installed game of that slug in library order; not-installed.
std::expected<frontend::InstalledGame, errors::CoreError> find_installed(
    const library_dirs::LibraryDirs& dirs, std::string_view game_slug);

/// Opens the queue, sets the connections from the settings and enqueues; the new job (status queued).
std::expected<frontend::Job, errors::CommandError> enqueue(const host::AppHandle& app, const AppState& state,
                                                           frontend::JobKind kind, std::string_view game_slug,
                                                           const std::filesystem::path& library,
                                                           records::GameChannel channel);

/// {code word, display text} of a core error.
errors::CommandError core_error_to_command_error(const errors::CoreError& error);

/// Places `Downloads` with an empty queue and the application's chunk source in its slot (a `Downloads`
/// placed earlier stays). Runs while the application is built.
std::expected<void, std::string> manage_downloads(const host::AppHandle& app);

/// Who is signed in now, "" for nobody (the account service is built on first use).
std::string signed_in_person(const host::AppHandle& app);

/// `person` (an account id) is signing out: their running download stops and waits before their requests
/// are cut off. Nothing while the queue is not open.
void person_leaving(const host::AppHandle& app, std::string_view person);

/// A person signed in or out: an open queue asks who is signed in now, stops another person's running job
/// and starts what waited for this one. Nothing while the queue is not open (its opening asks).
void person_changed(const host::AppHandle& app);

/// Ready: opens the queue (a failure is dropped; the first command that needs it opens it). Exit: shuts
/// an open queue down so running jobs are queued again for the next start.
void on_event(const host::AppHandle& app, host::RunEvent event);

/// The plugin: name "downloads", set-up `manage_downloads`, the run-event hook and its sixteen
/// commands ("ping" answers {"area":"downloads","version":"0.1.0"}). Fails only for a reserved name.
host::Result<host::Plugin> init();

}  // namespace tarvel::app::commands::downloads
