#pragma once
// Turning a finished download into the hand-over that installs it and starts the launcher again: the
// install methods, the second check of the file, the swaps of an AppImage and an app bundle, the
// Windows hand-over script, and starting the helper.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarvel/update/update_config.hpp"
#include "tarvel/update/update_error.hpp"

namespace tarvel::update {

/// How this launcher can update itself; fixed when the manager is built.
struct InstallMethod {
  enum class Kind : std::uint8_t { AppImage, PackageManager, WindowsInstaller, MacosApp, Unsupported };
  Kind kind = Kind::Unsupported;
  /// The running AppImage, the launcher's executable or the ".app" bundle.
  std::filesystem::path path{};
  /// Why self-update is impossible (Unsupported).
  std::string reason{};

  static InstallMethod appimage(std::filesystem::path image) { return {Kind::AppImage, std::move(image)}; }
  static InstallMethod package_manager() { return {Kind::PackageManager}; }
  static InstallMethod windows_installer(std::filesystem::path exe) {
    return {Kind::WindowsInstaller, std::move(exe)};
  }
  static InstallMethod macos_app(std::filesystem::path app) { return {Kind::MacosApp, std::move(app)}; }
  static InstallMethod unsupported(std::string reason) { return {Kind::Unsupported, {}, std::move(reason)}; }

  bool operator==(const InstallMethod&) const = default;
};

/// "appimage", "package-manager", "windows-installer", "macos-app" or "unsupported".
std::string_view method_name(const InstallMethod& method);

/// The Linux method: "appimage" when `appimage_env` (the APPIMAGE variable) names an absolute path of a
/// regular file; else "package-manager" when the executable lies under /usr/ but not /usr/local/ (where
/// the system's packages never go; `cmake --install` does by default); else "unsupported" with
/// "the launcher isn't running from an AppImage", or "can't find the launcher: {error}" when the
/// executable's path is not known.
InstallMethod linux_install_method(const std::optional<std::string>& appimage_env,
                                   const std::expected<std::filesystem::path, std::string>& executable);

/// One change of the helper's environment: set to `value`, or removed when it has none.
struct EnvChange {
  std::string name;
  std::optional<std::string> value;
  bool operator==(const EnvChange&) const = default;
};

/// The helper: a program, its arguments (each one argument), and changes to the inherited environment,
/// applied in order.
struct RelaunchPlan {
  std::string program;
  std::vector<std::string> args;
  std::vector<EnvChange> env;
  bool operator==(const RelaunchPlan&) const = default;
};

/// What `prepare` takes from the running process: its id and its environment in the system's order.
struct ProcessFacts {
  std::uint32_t pid = 0;
  std::vector<std::pair<std::string, std::string>> environment;
};
/// This process's facts.
ProcessFacts own_process();

/// The second check: the file at `downloaded.path` has exactly the signed size and SHA-256. "io" when it
/// can't be read; "mismatch" with "{path} changed since it was downloaded" otherwise.
std::expected<void, UpdateError> verify_download(const DownloadedUpdate& downloaded);

/// Refuses "package-manager" and "unsupported", checks the file again, then builds the plan of the
/// method: the AppImage and bundle swaps replace the installed files here; the Windows plan touches none.
std::expected<RelaunchPlan, UpdateError> prepare(const DownloadedUpdate& downloaded,
                                                 const InstallMethod& method, const ProcessFacts& process);

/// Removes the copies ".{image}.update-{pid}" that AppImage swaps left beside `method.path` when their
/// launcher was killed mid-swap: only regular files of exactly that name whose pid is `own_pid` (this
/// launcher, which swaps nothing yet) or that of no running process; a running process's copy may be a
/// swap under way and stays. Other methods, and a folder that can't be read: nothing.
void remove_ended_swap_copies(const InstallMethod& method, std::uint32_t own_pid);

/// A PowerShell single-quoted literal for `path` (UTF-8; bytes that are not become U+FFFD), with the
/// five single-quote characters PowerShell knows doubled.
std::string quote_powershell(std::string_view path);

/// The five-line hand-over script for the Windows installer (line feeds only).
std::string windows_handover_script(std::string_view installer, std::string_view launcher, std::uint32_t pid);

/// "powershell.exe" with -NoProfile -NonInteractive -WindowStyle Hidden -EncodedCommand and the base64
/// of the script's UTF-16LE code units; no environment changes.
RelaunchPlan windows_handover(std::string_view installer, std::string_view launcher, std::uint32_t pid);

/// /bin/sh waiting for `pid` to end, then running `path` (or opening it as an app); the path is only
/// ever handed over as "$2".
RelaunchPlan shell_relaunch(std::uint32_t pid, const std::filesystem::path& path, bool open_as_app);

/// The changes that take an AppImage's mount out of the environment of a launcher started again.
std::vector<EnvChange> appimage_environment(std::span<const std::pair<std::string, std::string>> environment);

/// Starts the helper in a new session with its standard streams on /dev/null, no descriptor above 2 and
/// the plan's environment, without waiting for it. "io" when it can't be started.
std::expected<void, UpdateError> spawn(const RelaunchPlan& plan);

}  // namespace tarvel::update
