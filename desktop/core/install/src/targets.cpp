/*
 * Turns relative paths into paths below a game folder and refuses those that break the path rules
 * or fail the folder walk. The free functions check from scratch on each call. CheckedFolders
 * keeps two caches keyed by relative folder: names already found real, filled by target, and open
 * descriptors, filled by open_dir. place joins them: the first visit to a folder goes through
 * target and then open_dir, later ones straight to the descriptor. Both caches describe the disk
 * as it was, so they hold only until forget.
 */
#include "targets.hpp"

#include "tarvel/folders/write_all.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <string>

namespace tarvel::install {

// The parts are views into the caller's text, which must outlive them. Empty segments are kept:
// "a//b" gives "a", "" and "b", and an empty path gives one empty part.
std::vector<std::string_view> split_relative(std::string_view relative) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto slash = relative.find('/', start);
    parts.push_back(relative.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

namespace {

// The whole path is checked too, not only its parent, so a last name such as ".." never reaches a rename.
Result<std::filesystem::path> target_below(const std::filesystem::path& game_dir, std::string_view relative,
                                           bool create_parents) {
  if (auto rules = safe_path::check_relative(relative); !rules) return std::unexpected(rules.error());
  const auto slash = relative.rfind('/');
  if (slash == std::string_view::npos) {
    if (auto real = safe_path::check_real_dir(game_dir); !real) return std::unexpected(real.error());
    return game_dir / std::string(relative);
  }
  const auto parent_part = relative.substr(0, slash);
  // For "a/b/c.bin" the walk covers "a/b" and "c.bin" is then joined to its result. The last name
  // is not looked up on disk here, so it may be missing or a link.
  auto parent = create_parents ? safe_path::create_dir_inside(game_dir, parent_part)
                               : safe_path::check_inside(game_dir, parent_part);
  if (!parent) return std::unexpected(parent.error());
  return *parent / std::string(relative.substr(slash + 1));
}

}  // namespace

Result<std::filesystem::path> checked_target(const std::filesystem::path& game_dir,
                                             std::string_view relative) {
  return target_below(game_dir, relative, false);
}

Result<std::filesystem::path> prepared_target(const std::filesystem::path& game_dir,
                                              std::string_view relative) {
  return target_below(game_dir, relative, true);
}

Result<std::filesystem::path> staged_target(const std::filesystem::path& game_dir, std::string_view staged) {
  return safe_path::check_inside(game_dir / kTarvelDir, staged);
}

Result<std::filesystem::path> CheckedFolders::target(std::string_view relative, bool create) {
  const auto slash = relative.rfind('/');
  // A hit costs no file system call, which is why a removed folder must be forgotten first.
  if (slash != std::string_view::npos && real_.contains(std::string(relative.substr(0, slash)))) {
    // The folders were walked before; the path's own rules still hold for every name.
    if (auto rules = safe_path::check_relative(relative); !rules) return std::unexpected(rules.error());
    return root_ / std::string(relative);
  }
  auto found = target_below(root_, relative, create);
  if (!found || slash == std::string_view::npos) return found;
  // Every folder above the target passed the walk; only ones that exist as real folders are remembered.
  struct stat st {};
  // A missing folder must stay out of the set: a later call with `create` would hit it and skip
  // making the folder.
  if (::lstat(found->parent_path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return found;
  // For "a/b/c.bin" the slashes at 1 and 3 add "a" and "a/b".
  for (auto at = relative.find('/'); at != std::string_view::npos && at <= slash;
       at = relative.find('/', at + 1))
    real_.emplace(relative.substr(0, at));
  return found;
}

Result<std::filesystem::path> CheckedFolders::inside(std::string_view relative) {
  auto found = checked(relative);
  if (!found) return found;
  struct stat st {};
  // An entry that does not exist passes, since only a link found there is refused.
  if (::lstat(found->c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return std::unexpected(errors::CoreError::unsafe_path(std::string(relative) + ": crosses a symlink"));
  }
  return found;
}

Result<CheckedFolders::Place> CheckedFolders::place(std::string_view relative, bool create) {
  const auto slash = relative.rfind('/');
  const auto dir = slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
  std::string name(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
  // The descriptor stays on the folder that was walked, even if its name now leads elsewhere.
  // `create` has no effect on this path.
  if (const auto it = open_.find(std::string(dir)); it != open_.end()) {
    if (auto rules = safe_path::check_relative(relative); !rules) return std::unexpected(rules.error());
    return Place{it->second, std::move(name)};
  }
  // The first time in this folder: the walk gives the refusals it always gave and makes what is missing.
  if (auto found = target(relative, create); !found) return std::unexpected(found.error());
  auto opened = open_dir(dir, relative);
  if (!opened) return std::unexpected(opened.error());
  return Place{*opened, std::move(name)};
}

// Opens each folder of `relative_dir` in turn below the one before, none through a link; -1 when one is
// missing.
Result<int> CheckedFolders::open_dir(std::string_view relative_dir, std::string_view relative) {
  // A build's folders are met in order, so a bounded cache loses little; the process's descriptors are
  // shared with the downloads.
  constexpr std::size_t kMaxOpen = 64;
  // Done before the walk, so no descriptor the walk relies on is closed under it. It is also what
  // ends the life of a Place returned earlier. One deep path may still carry the count past the
  // limit.
  if (open_.size() >= kMaxOpen) close_all();
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  auto it = open_.find("");
  if (it == open_.end()) {
    const int root = ::open(root_.c_str(), kFlags);
    if (root < 0 && errno == ENOENT) return -1;
    if (root < 0 && errno == ELOOP)
      return std::unexpected(errors::CoreError::unsafe_path(root_.string() + " is a symlink"));
    if (root < 0) return std::unexpected(errors::CoreError::io(folders::last_error()));
    it = open_.emplace("", root).first;
  }
  int at = it->second;
  if (relative_dir.empty()) return at;
  // O_NOFOLLOW guards only the last name of a path, so each open takes a single name. For "a/b",
  // "a" is opened below the root, then "b" below "a", stored under "a" and "a/b".
  for (std::size_t start = 0;;) {
    const auto slash = relative_dir.find('/', start);
    const auto prefix = std::string(relative_dir.substr(0, slash));
    if (const auto known = open_.find(prefix); known != open_.end()) {
      at = known->second;
    } else {
      const auto name =
          std::string(relative_dir.substr(start, slash == std::string_view::npos ? slash : slash - start));
      const int next = ::openat(at, name.c_str(), kFlags);
      // Nothing is stored for the missing folder, so a later call looks again; those opened above
      // it stay cached.
      if (next < 0 && errno == ENOENT) return -1;
      // A plain file where a folder belongs gives ENOTDIR and gets the same refusal as a link.
      if (next < 0 && (errno == ELOOP || errno == ENOTDIR))
        return std::unexpected(errors::CoreError::unsafe_path(std::string(relative) + ": crosses a symlink"));
      if (next < 0) return std::unexpected(errors::CoreError::io(folders::last_error()));
      open_.emplace(prefix, next);
      at = next;
    }
    if (slash == std::string_view::npos) return at;
    start = slash + 1;
  }
}

// Emptying the map keeps a second call, as from the destructor after forget, from closing a number
// the process has since reused.
void CheckedFolders::close_all() {
  for (const auto& [dir, fd] : open_) ::close(fd);
  open_.clear();
}

}  // namespace tarvel::install
