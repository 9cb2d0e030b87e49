/*
 * Checks that relative paths stay under a root folder and creates folders there without passing
 * through links. The checks build on one another: the text of the path first, then the root, then
 * each entry on the way down, looked up without following links. Creating repeats the lookup after
 * every mkdir, because an entry can appear between check and creation. The functions at the end
 * use these checks to test whether a game folder is empty and to put back a manifest's empty
 * folders. A returned path describes the disk only at the moment of the check.
 */
#include "tarvel/install/safe_path.hpp"

#include <sys/stat.h>
#include <unicode/ucasemap.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "tarvel/contracts/paths.hpp"

namespace tarvel::safe_path {
namespace {

namespace fs = std::filesystem;
using errors::CoreError;

// Compares with a portable condition, so the same error matches from the system and the generic
// category alike.
bool is_not_found(const std::error_code& ec) {
  return ec == std::errc::no_such_file_or_directory;
}

CoreError unsafe(std::string_view relative, std::string_view detail) {
  std::string text(relative);
  text += ": ";
  text += detail;
  return CoreError::unsafe_path(std::move(text));
}

// Full Unicode upper-casing in the root locale, so ".tarvel" spelled in any case is caught.
std::string upper(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), &ucasemap_close);
  if (U_FAILURE(status)) return std::string(text);
  // A first guess at the size, as upper-casing can lengthen text: "ß" becomes "SS". The overflow
  // branch covers whatever does not fit.
  std::string out(text.size() * 3 + 8, '\0');
  status = U_ZERO_ERROR;
  int32_t length = ucasemap_utf8ToUpper(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                                        static_cast<int32_t>(text.size()), &status);
  // On overflow ICU returns the length it needs, so the second try has exactly enough room. The
  // status must be reset first, since ICU calls do nothing when handed a failed one.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(length), '\0');
    status = U_ZERO_ERROR;
    length = ucasemap_utf8ToUpper(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                                  static_cast<int32_t>(text.size()), &status);
  }
  if (U_FAILURE(status)) return std::string(text);
  // Cuts off the unused tail of the buffer, which would otherwise make equal names compare as
  // different.
  out.resize(static_cast<std::size_t>(length));
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Splits at each slash and keeps empty parts: "a/b" gives "a" and "b", and an empty text gives one
// empty part. The views point into `relative`, which must outlive them.
std::vector<std::string_view> segments(std::string_view relative) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto slash = relative.find('/', start);
    out.push_back(relative.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// The entry itself, links not followed.
std::expected<fs::file_status, std::error_code> entry_status(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (ec) return std::unexpected(ec);
  // A missing entry can come back as a status type instead of an error; it is made an error so
  // callers have one case to handle.
  if (status.type() == fs::file_type::not_found) {
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  }
  return status;
}

bool is_real_dir(const fs::file_status& status) {
  return status.type() == fs::file_type::directory;
}

// One folder, not recursively; an existing entry is left for the caller's check.
std::expected<void, std::error_code> make_one_dir(const fs::path& path) {
  // EEXIST says only that something stands there, perhaps a file or a link, so callers must look
  // at the entry afterwards.
  if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return {};
  return std::unexpected(std::error_code(errno, std::system_category()));
}

}  // namespace

// Looks at the text alone, never at the disk. The general path rules come first, then the
// launcher's reserved name.
Result<void> check_relative(std::string_view relative) {
  if (const auto broken = contracts::paths::check_path(relative)) {
    return std::unexpected(unsafe(relative, contracts::paths::code(*broken)));
  }
  // Only the first part is compared: "a/b/c" yields "a", and a path without a slash yields itself.
  // The reserved name is therefore allowed deeper down.
  const auto first = relative.substr(0, relative.find('/'));
  // ASCII upper-cases by itself; only other text needs the full rules (some of it upper-cases to ASCII).
  const bool ascii = std::ranges::all_of(first, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii ? ascii_upper(first) == ascii_upper(kLauncherFolder) : upper(first) == upper(kLauncherFolder))
    return std::unexpected(unsafe(relative, "reserved for the launcher"));
  return {};
}

// A missing folder passes, since it may be created later; a caller that needs it to exist must
// find that out itself.
Result<void> check_real_dir(const fs::path& dir) {
  const auto status = entry_status(dir);
  if (!status) {
    if (is_not_found(status.error())) return {};
    return std::unexpected(CoreError::io(status.error()));
  }
  if (status->type() == fs::file_type::symlink)
    return std::unexpected(CoreError::unsafe_path(dir.string() + " is a symlink"));
  if (status->type() == fs::file_type::directory) return {};
  return std::unexpected(CoreError::unsafe_path(dir.string() + " is not a folder"));
}

// Gives the joined path if no existing entry on the way is a link and each existing parent is a
// folder. The last entry may be a file, a folder or missing, so success does not mean that
// something is there.
Result<fs::path> check_inside(const fs::path& root, std::string_view relative) {
  if (auto ok = check_relative(relative); !ok) return std::unexpected(ok.error());
  if (auto ok = check_real_dir(root); !ok) return std::unexpected(ok.error());
  const auto parts = segments(relative);
  fs::path joined = root;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    joined /= parts[i];
    const auto status = entry_status(joined);
    if (!status) {
      if (!is_not_found(status.error())) return std::unexpected(CoreError::io(status.error()));
      // Nothing can stand below a missing entry, so the other parts are joined without a lookup.
      // For "a/b/c" with "b" missing, the walk stops at "b" and still returns the whole path.
      for (std::size_t rest = i + 1; rest < parts.size(); ++rest) joined /= parts[rest];
      return joined;
    }
    if (status->type() == fs::file_type::symlink)
      return std::unexpected(unsafe(relative, "crosses a symlink"));
    const bool last = i + 1 == parts.size();
    // Only the parents must be folders; what the last entry may be is left to the caller.
    if (!last && status->type() != fs::file_type::directory) {
      return std::unexpected(unsafe(relative, "a parent is not a folder"));
    }
  }
  return joined;
}

// The second lookup is needed because a missing entry passes the check. A path that is refused, or
// cannot be examined, gives false too.
bool exists_inside(const fs::path& root, std::string_view relative) {
  const auto joined = check_inside(root, relative);
  return joined && entry_status(*joined).has_value();
}

// For "a/b/f.txt" this makes "a" and "a/b" and returns the path of the file, which is not created.
// The root is not created either: if it is missing, the first mkdir fails and the result is an io
// error. Folders made before a failure stay.
Result<fs::path> create_parents_inside(const fs::path& root, std::string_view relative) {
  auto joined = check_inside(root, relative);
  if (!joined) return joined;
  const auto parts = segments(relative);
  fs::path step = root;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    step /= parts[i];
    if (auto made = make_one_dir(step); !made) return std::unexpected(CoreError::io(made.error()));
    // Looked up again after mkdir, which accepts an existing entry: a link or file that appeared
    // since the check is refused before the walk goes below it.
    const auto status = entry_status(step);
    if (!status) return std::unexpected(CoreError::io(status.error()));
    if (!is_real_dir(*status)) return std::unexpected(unsafe(relative, "a parent is not a real folder"));
  }
  return joined;
}

// The parents go first, as mkdir makes one level only. A folder already there is a success, so
// repeating the call does no harm.
Result<fs::path> create_dir_inside(const fs::path& root, std::string_view relative) {
  auto joined = create_parents_inside(root, relative);
  if (!joined) return joined;
  if (auto made = make_one_dir(*joined); !made) return std::unexpected(CoreError::io(made.error()));
  const auto status = entry_status(*joined);
  if (!status) return std::unexpected(CoreError::io(status.error()));
  if (!is_real_dir(*status)) return std::unexpected(unsafe(relative, "not a real folder"));
  return joined;
}

// Stops at the first path refused and returns its error. The disk is not touched, so this can run
// before the game folder exists.
Result<void> check_manifest_paths(const contracts::BuildManifest& manifest) {
  for (const auto& file : manifest.files) {
    if (auto ok = check_relative(file.path); !ok) return ok;
  }
  for (const auto& dir : manifest.empty_dirs) {
    if (auto ok = check_relative(dir); !ok) return ok;
  }
  if (auto ok = check_relative(manifest.launch.exe); !ok) return ok;
  // The working folder is optional, so an empty one is skipped instead of being checked as a path.
  if (!manifest.launch.working_dir.empty()) return check_relative(manifest.launch.working_dir);
  return {};
}

}  // namespace tarvel::safe_path

namespace tarvel::install {

namespace fs = std::filesystem;
using errors::CoreError;

// A missing folder counts as empty, and so does one that holds just the launcher's own folder. The
// first other entry settles the answer.
safe_path::Result<bool> folder_is_empty(const fs::path& game_dir) {
  std::error_code ec;
  fs::directory_iterator it(game_dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return true;
    return std::unexpected(CoreError::io(ec));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(CoreError::io(ec));
    if (it->path().filename() != safe_path::kLauncherFolder) return false;
  }
  // A failed increment turns the iterator into the end iterator, so the loop ends without reaching
  // its own check; without this one a failed listing would pass for an empty folder.
  if (ec) return std::unexpected(CoreError::io(ec));
  return true;
}

// Returns how many folders were not there before: with three listed and one present, the result is
// 2. A folder listed twice counts once, as the second pass finds it. The first failure ends the
// run, and folders already made stay.
safe_path::Result<std::uint64_t> restore_empty_dirs(const fs::path& game_dir,
                                                    const contracts::BuildManifest& manifest) {
  std::uint64_t restored = 0;
  for (const auto& dir : manifest.empty_dirs) {
    // Settled before the create call, because afterwards a new folder looks the same as an old
    // one. If the check refuses the path, this stays true, but the create call makes the same
    // check and returns the error.
    bool missing = true;
    if (const auto joined = safe_path::check_inside(game_dir, dir)) {
      std::error_code followed_ec;
      std::error_code itself_ec;
      const auto followed = fs::status(*joined, followed_ec);
      const auto itself = fs::symlink_status(*joined, itself_ec);
      missing = followed_ec || itself_ec || followed.type() != fs::file_type::directory ||
                itself.type() == fs::file_type::symlink;
    }
    if (auto made = safe_path::create_dir_inside(game_dir, dir); !made) return std::unexpected(made.error());
    if (missing) ++restored;
  }
  return restored;
}

}  // namespace tarvel::install
