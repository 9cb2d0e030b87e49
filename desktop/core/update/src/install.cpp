/*
 * Puts a downloaded installer in the launcher's place and returns the command that starts the new
 * one. prepare turns away installations it can't update, checks the file again and then picks a
 * way: an AppImage is copied beside the old one and renamed over it, a macOS app is unpacked and
 * exchanged by two renames, and on Windows a script does the work later. The returned plan isn't
 * run here. Its command waits for the process id it was given, so the launcher has to start it and
 * then exit. Hidden working names carry that id, which lets remove_ended_swap_copies tell
 * leftovers from a swap in progress.
 */
#include "tarvel/update/install.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <limits>
#include <system_error>

#include "bundle_unpack.hpp"
#include "tarvel/contracts/encoding.hpp"
#include "tarvel/contracts/sha256.hpp"
#include "tarvel/contracts/utf8.hpp"
#include "tarvel/folders/unique_fd.hpp"
#include "tarvel/folders/write_all.hpp"

extern char** environ;

namespace tarvel::update {
namespace {

constexpr std::size_t kBufferBytes = 65'536;

using Fd = folders::UniqueFd;

std::string changed_since(const DownloadedUpdate& downloaded) {
  return contracts::utf8_lossy(downloaded.path.native()) + " changed since it was downloaded";
}

// Reads `fd` to its end through one buffer, handing each piece to `sink` (which may fail with an error),
// then checks the signed size and digest of what was read.
template <class Sink>
std::expected<void, UpdateError> read_checked(int fd, const DownloadedUpdate& downloaded, Sink&& sink) {
  // The sink gets each piece before the digest is known, so whatever it produced must be thrown
  // away if this returns an error. The descriptor has to stand at the start of the file.
  contracts::Sha256Hasher hasher;
  std::uint64_t count = 0;
  std::array<char, kBufferBytes> buffer;
  while (true) {
    const auto got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      // A signal interrupted the read before any data came; nothing is lost by trying again.
      if (errno == EINTR) continue;
      return std::unexpected(UpdateError::io_errno(errno));
    }
    if (got == 0) break;
    const std::string_view piece(buffer.data(), static_cast<std::size_t>(got));
    hasher.update(piece);
    count += piece.size();
    if (auto passed = sink(piece); !passed) return passed;
  }
  if (count != downloaded.signed_update.size || hasher.finish_hex() != downloaded.signed_update.sha256) {
    return std::unexpected(UpdateError::mismatch(changed_since(downloaded)));
  }
  return {};
}

std::expected<void, UpdateError> write_all(int fd, std::string_view bytes) {
  if (auto wrote = folders::write_all(fd, bytes); !wrote)
    return std::unexpected(UpdateError::io(wrote.error().message()));
  return {};
}

// A name that sits beside the installed file: "T.AppImage" with "update" and 4242 gives
// ".T.AppImage.update-4242".
std::string hidden_name(const std::filesystem::path& installed, std::string_view what, std::uint32_t pid) {
  // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) where a sum inserts at the front.
  std::string name(".");
  name.append(contracts::utf8_lossy(installed.filename().native())).append(".").append(what).append("-");
  return name.append(std::to_string(pid));
}

// The pid of `name` when it is `prefix` followed by a process id in plain decimal digits.
std::optional<pid_t> swap_copy_pid(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  const std::string_view digits = name.substr(prefix.size());
  // hidden_name writes no leading zero, so a name with one isn't its work. This also refuses "0",
  // which kill() would take as the whole process group.
  if (digits.empty() || digits.front() == '0') return std::nullopt;
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // Refuses trailing text, as in "42x", numbers too large for pid_t, and a negative number, which
  // from_chars would accept.
  if (error != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  return pid;
}

bool process_runs(pid_t pid) {
  // Signal 0 sends nothing and just tests for the process. EPERM means that it exists but belongs
  // to someone else.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

std::expected<RelaunchPlan, UpdateError> swap_appimage(const DownloadedUpdate& downloaded,
                                                       const std::filesystem::path& image,
                                                       const ProcessFacts& process) {
  const auto folder = image.parent_path();
  // A bare file name has no parent, and the copy would land in the working folder.
  if (folder.empty()) return std::unexpected(UpdateError::unsupported("the AppImage has no folder"));
  // Beside the image, and so on the same file system, which the rename below needs.
  const auto next = folder / hidden_name(image, "update", process.pid);

  Fd source(::open(downloaded.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (source.get() < 0) return std::unexpected(UpdateError::io_errno(errno));
  ::unlink(next.c_str());
  // Private to the user and not executable until the content has been checked.
  Fd target(::open(next.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (target.get() < 0) return std::unexpected(UpdateError::io_errno(errno));
  // The error is built before the call, so the errno it describes can't be changed by the close or
  // unlink in here.
  auto fail = [&](UpdateError error) -> std::expected<RelaunchPlan, UpdateError> {
    ::close(target.release());
    ::unlink(next.c_str());
    return std::unexpected(std::move(error));
  };
  // The copy is checked as it is made, so what is run is exactly what matched the signed update.
  if (auto copied = read_checked(source.get(), downloaded,
                                 [&](std::string_view piece) { return write_all(target.get(), piece); });
      !copied) {
    return fail(copied.error());
  }
  if (::fsync(target.get()) != 0) return fail(UpdateError::io_errno(errno));
  struct stat old {};
  // The new image takes over the old one's permission bits, or 0755 if they can't be read. fchmod
  // sets them exactly, whatever the umask.
  const mode_t mode = ::stat(image.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0755;
  if (::fchmod(target.get(), mode) != 0) return fail(UpdateError::io_errno(errno));
  // Closing can report a late write error, so it is checked before the copy replaces the image.
  // `fail` doesn't fit here because the descriptor has already been given up.
  if (::close(target.release()) != 0) {
    ::unlink(next.c_str());
    return std::unexpected(UpdateError::io_errno(errno));
  }
  // Replaces the image in one step: the path holds either the old file or the complete new one. A
  // process that has the old file open keeps its data.
  if (::rename(next.c_str(), image.c_str()) != 0) {
    const int error = errno;
    ::unlink(next.c_str());
    return std::unexpected(UpdateError::io_errno(error));
  }
  ::unlink(downloaded.path.c_str());
  auto plan = shell_relaunch(process.pid, image, false);
  // Without these changes the new image would inherit variables that point into the old one's
  // mount folder.
  plan.env = appimage_environment(process.environment);
  return plan;
}

std::expected<RelaunchPlan, UpdateError> swap_bundle(const DownloadedUpdate& downloaded,
                                                     const std::filesystem::path& app,
                                                     const ProcessFacts& process) {
  const auto folder = app.parent_path();
  if (folder.empty()) return std::unexpected(UpdateError::unsupported("the app has no folder"));
  const auto staging = folder / hidden_name(app, "update", process.pid);
  const auto old = folder / hidden_name(app, "old", process.pid);
  std::error_code ignored;
  // Clears what an earlier process with the same id may have left. Its error can be ignored
  // because mkdir fails if the folder is still there.
  std::filesystem::remove_all(staging, ignored);
  if (::mkdir(staging.c_str(), 0700) != 0) return std::unexpected(UpdateError::io_errno(errno));

  // Wrapped in a lambda so that each return inside it still reaches the clean-up of the staging
  // folder below.
  auto result = [&]() -> std::expected<RelaunchPlan, UpdateError> {
    Fd archive(::open(downloaded.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (archive.get() < 0) return std::unexpected(UpdateError::io_errno(errno));
    // Checked through the descriptor that is then unpacked, so the bytes unpacked are the ones checked.
    if (auto checked = read_checked(archive.get(), downloaded,
                                    [](std::string_view) { return std::expected<void, UpdateError>{}; });
        !checked) {
      return std::unexpected(checked.error());
    }
    // The check read to the end, and unpacking starts at the current offset.
    if (::lseek(archive.get(), 0, SEEK_SET) != 0) return std::unexpected(UpdateError::io_errno(errno));
    if (auto unpacked = detail::unpack_tar_gz(archive.get(), staging); !unpacked) {
      return std::unexpected(UpdateError::invalid("the update archive didn't unpack: " + unpacked.error()));
    }
    std::vector<std::filesystem::directory_entry> entries;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
      entries.push_back(*it);
    }
    if (ec) return std::unexpected(UpdateError::io(ec.message()));
    // is_directory follows links, so a link to a folder has to be ruled out separately. The
    // comparison of ".app" is case-sensitive.
    const bool one_app = entries.size() == 1 && entries.front().is_directory(ec) &&
                         !entries.front().is_symlink(ec) && entries.front().path().extension() == ".app";
    if (!one_app)
      return std::unexpected(UpdateError::invalid("the update archive must hold exactly one .app"));
    // The old app steps aside first, because a rename can't replace a folder that isn't empty.
    // Until the next rename succeeds, nothing stands at the app's path.
    if (::rename(app.c_str(), old.c_str()) != 0) return std::unexpected(UpdateError::io_errno(errno));
    if (::rename(entries.front().path().c_str(), app.c_str()) != 0) {
      // Saved first, since putting the old app back may change errno.
      const int error = errno;
      (void)::rename(old.c_str(), app.c_str());
      return std::unexpected(UpdateError::io_errno(error));
    }
    return shell_relaunch(process.pid, app, true);
  }();
  std::filesystem::remove_all(staging, ignored);
  // On failure the old copy is left alone: if putting it back failed as well, it is the one
  // working app left. The download also stays, for another attempt.
  if (result) {
    std::filesystem::remove_all(old, ignored);
    ::unlink(downloaded.path.c_str());
  }
  return result;
}

void append_utf16le(std::string& out, char32_t c) {
  auto unit = [&out](std::uint32_t u) {
    // Low byte first: "W" (0x57) becomes 57 00.
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>((u >> 8) & 0xFF);
  };
  if (c < 0x10000) {
    unit(c);
  } else {
    // Beyond 16 bits a character takes two units. For U+1F600, v is 0xF600, its upper bits 0x3D
    // give D83D and its lower ten bits 0x200 give DE00.
    const std::uint32_t v = c - 0x10000;
    unit(0xD800 + (v >> 10));
    unit(0xDC00 + (v & 0x3FF));
  }
}

}  // namespace

std::string_view method_name(const InstallMethod& method) {
  // Indexed by the number of the kind, so the order here must follow the enum, and a new kind
  // needs its name added.
  static constexpr std::array<std::string_view, 5> kNames{"appimage", "package-manager", "windows-installer",
                                                          "macos-app", "unsupported"};
  return kNames[static_cast<std::size_t>(method.kind)];
}

InstallMethod linux_install_method(const std::optional<std::string>& appimage_env,
                                   const std::expected<std::filesystem::path, std::string>& executable) {
  // The variable counts if it is an absolute path to an existing regular file. Otherwise the
  // decision falls to where the executable lies, so a stale value does no more than that.
  if (appimage_env && !appimage_env->empty() && appimage_env->front() == '/') {
    std::error_code ec;
    if (std::filesystem::is_regular_file(*appimage_env, ec)) return InstallMethod::appimage(*appimage_env);
  }
  if (!executable) return InstallMethod::unsupported("can't find the launcher: " + executable.error());
  // "/usr/bin/x" belongs to the package manager; "/usr/local/bin/x" and "/opt/x" don't, and end up
  // as unsupported.
  if (executable->native().starts_with("/usr/") && !executable->native().starts_with("/usr/local/"))
    return InstallMethod::package_manager();
  return InstallMethod::unsupported("the launcher isn't running from an AppImage");
}

ProcessFacts own_process() {
  ProcessFacts facts;
  facts.pid = static_cast<std::uint32_t>(::getpid());
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // Splits at the first "=", so "A=b=c" gives the name "A" and the value "b=c". An entry without
    // "=" is skipped.
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    facts.environment.emplace_back(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return facts;
}

std::expected<void, UpdateError> verify_download(const DownloadedUpdate& downloaded) {
  // Only the file the download made counts: no link followed, and no pipe or device waited on.
  Fd file(::open(downloaded.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(UpdateError::io_errno(errno));
  struct stat info {};
  // Asks about the open descriptor rather than the path, so the file examined is the one read
  // below.
  if (::fstat(file.get(), &info) != 0) return std::unexpected(UpdateError::io_errno(errno));
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(
        UpdateError::io(contracts::utf8_lossy(downloaded.path.native()) + " isn't a regular file"));
  }
  return read_checked(file.get(), downloaded,
                      [](std::string_view) { return std::expected<void, UpdateError>{}; });
}

std::expected<RelaunchPlan, UpdateError> prepare(const DownloadedUpdate& downloaded,
                                                 const InstallMethod& method, const ProcessFacts& process) {
  using Kind = InstallMethod::Kind;
  // These two refusals come before the check, so a large file isn't read for nothing.
  if (method.kind == Kind::PackageManager) return std::unexpected(UpdateError::package_managed());
  if (method.kind == Kind::Unsupported) return std::unexpected(UpdateError::unsupported(method.reason));
  // Stops a changed file before anything is touched. The two swaps open the file anew and repeat
  // the check on the bytes they copy or unpack.
  if (auto verified = verify_download(downloaded); !verified) return std::unexpected(verified.error());
  switch (method.kind) {
    case Kind::AppImage:
      return swap_appimage(downloaded, method.path, process);
    case Kind::MacosApp:
      return swap_bundle(downloaded, method.path, process);
    default:
      return windows_handover(contracts::utf8_lossy(downloaded.path.native()),
                              contracts::utf8_lossy(method.path.native()), process.pid);
  }
}

// Clears copies that swap_appimage left when its process ended between creating and renaming them.
// An error while listing the folder just ends the search.
void remove_ended_swap_copies(const InstallMethod& method, std::uint32_t own_pid) {
  if (method.kind != InstallMethod::Kind::AppImage || method.path.parent_path().empty()) return;
  // Built by the same function that names the copies, so both stay in step: ".T.AppImage.update-0"
  // loses its "0" and becomes the prefix.
  std::string prefix = hidden_name(method.path, "update", 0);
  prefix.pop_back();  // the pid's place
  std::error_code ec;
  for (std::filesystem::directory_iterator it(method.path.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto pid = swap_copy_pid(it->path().filename().native(), prefix);
    if (!pid) continue;
    std::error_code kind;
    if (!it->is_regular_file(kind) || it->is_symlink(kind)) continue;
    // A copy with this process's own id comes from an earlier process that had the same id, so
    // this must not run while this process is swapping. If another running process has taken over
    // an id, the copy stays until a later call.
    if (static_cast<std::uint32_t>(*pid) == own_pid || !process_runs(*pid)) ::unlink(it->path().c_str());
  }
}

// In PowerShell's single quotes nothing is expanded, so doubling the quotes is enough: It's
// becomes 'It''s'. PowerShell also takes the curly single quotes as quotes, so they are doubled
// too.
std::string quote_powershell(std::string_view path) {
  const std::string text = contracts::utf8_lossy(path);
  std::string out = "'";
  std::size_t i = 0;
  while (i < text.size()) {
    // U+2018..U+201B are E2 80 98..9B in UTF-8.
    const bool curly = text.compare(i, 2, "\xE2\x80") == 0 && i + 2 < text.size() &&
                       static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
                       static_cast<unsigned char>(text[i + 2]) <= 0x9B;
    if (curly) {
      // The character is three bytes long, and all three are written twice.
      out.append(text, i, 3).append(text, i, 3);
      i += 3;
    } else {
      if (text[i] == '\'') out += '\'';
      out += text[i++];
    }
  }
  out += '\'';
  return out;
}

// The order matters: the running launcher must let go of its files before the installer replaces
// them, and the installer is waited for before its file is deleted and the launcher started.
std::string windows_handover_script(std::string_view installer, std::string_view launcher,
                                    std::uint32_t pid) {
  const std::string quoted_installer = quote_powershell(installer);
  // 'Continue' lets the later lines run after one has failed, so the launcher is started again
  // even if the installer wasn't. The wait ends after 300 seconds at the latest, and the script
  // then goes on.
  return "$ErrorActionPreference = 'Continue'\n"
         "Wait-Process -Id " +
         std::to_string(pid) +
         " -Timeout 300 -ErrorAction SilentlyContinue\n"
         "Start-Process -FilePath " +
         quoted_installer +
         " -ArgumentList '/S' -Wait\n"
         "Remove-Item -LiteralPath " +
         quoted_installer +
         " -Force -ErrorAction SilentlyContinue\n"
         "Start-Process -FilePath " +
         quote_powershell(launcher) + "\n";
}

// -EncodedCommand takes base64 of UTF-16LE text, which spares the script a second round of quoting
// for the command line.
RelaunchPlan windows_handover(std::string_view installer, std::string_view launcher, std::uint32_t pid) {
  const std::string script = windows_handover_script(installer, launcher, pid);
  std::string utf16;
  for (char32_t c : contracts::decode_utf8(script).value_or(std::u32string{})) append_utf16le(utf16, c);
  const std::string encoded = contracts::encoding::encode_base64(
      std::span(reinterpret_cast<const std::uint8_t*>(utf16.data()), utf16.size()));
  return RelaunchPlan{"powershell.exe",
                      {"-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-EncodedCommand", encoded},
                      {}};
}

RelaunchPlan shell_relaunch(std::uint32_t pid, const std::filesystem::path& path, bool open_as_app) {
  // Polls every 0.2 seconds with no time limit: as long as the old process lives, the new one
  // isn't started.
  std::string script = "while kill -0 \"$1\" 2>/dev/null; do sleep 0.2; done; ";
  // exec puts the new program in the shell's place, so no shell lingers. "open -n" asks macOS for
  // a new instance.
  script += open_as_app ? "exec open -n \"$2\"" : "exec \"$2\"";
  // The process id and path are passed as $1 and $2 instead of being pasted into the script, so
  // spaces and quotes in the path need no escaping. "sh" fills $0.
  return RelaunchPlan{"/bin/sh", {"-c", std::move(script), "sh", std::to_string(pid), path.native()}, {}};
}

std::vector<EnvChange> appimage_environment(
    std::span<const std::pair<std::string, std::string>> environment) {
  // Found in a pass of its own, because variables that mention the folder may come before APPDIR
  // in the list.
  std::optional<std::string> appdir;
  for (const auto& [name, value] : environment) {
    if (name == "APPDIR") {
      appdir = contracts::utf8_lossy(value);
      break;
    }
  }
  std::vector<EnvChange> changes;
  for (const auto& [name, value] : environment) {
    // These four describe the running AppImage, so each gets a change without a value.
    if (name == "OWD" || name == "ARGV0" || name == "APPDIR" || name == "APPIMAGE") {
      changes.push_back({name, std::nullopt});
      continue;
    }
    const std::string text = contracts::utf8_lossy(value);
    // An empty APPDIR would be found in every text, hence the separate test. Variables that don't
    // mention the folder get no change at all.
    if (!appdir || appdir->empty() || text.find(*appdir) == std::string::npos) continue;
    std::string kept;
    bool any = false;
    bool first = true;
    std::size_t start = 0;
    while (true) {
      const auto colon = text.find(':', start);
      const std::string_view part = std::string_view(text).substr(
          start, colon == std::string::npos ? std::string::npos : colon - start);
      // Drops the parts that lie in the mount folder. With APPDIR "/tmp/.mount_T",
      // "/tmp/.mount_T/usr/bin:/usr/bin" becomes "/usr/bin".
      if (!part.starts_with(*appdir)) {
        // Depends on `first` and not on `kept` being empty, so that an empty leading part still
        // gets its ":" and keeps its place.
        if (!first) kept += ':';
        kept += part;
        first = false;
        any = any || !part.empty();
      }
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    // With nothing but empty parts left, the change has no value instead of an empty one:
    // "/tmp/.mount_T/lib:" leaves one empty part, which search paths commonly read as the working
    // folder.
    changes.push_back({name, any ? std::optional<std::string>(kept) : std::nullopt});
  }
  return changes;
}

}  // namespace tarvel::update
