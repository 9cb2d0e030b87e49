/*
 * Tells whether the folder at a save root is there, whether it is the one seen before, and which
 * names in it are the launcher's own. folder_identity records what a folder sits on, and
 * same_file_system and same_folder compare two such records. seen_files and holds_seen_file know a
 * folder by the content of a few of its files instead. save_folder_state weighs presence, the last
 * sync and the scan, and save_folder_error turns its answer into an error. What is remembered
 * between calls lives with the caller, and only sweep_folder_mark_leftovers deletes anything.
 */
#include "tarvel/saves/save_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <tuple>
#include <vector>

#include "tarvel/contracts/sha256.hpp"
#include "tarvel/errors/io_error.hpp"
#include "tarvel/folders/atomic_file.hpp"

#include "dir_closer.hpp"
#include "tarvel/saves/restore.hpp"
#include "tarvel/saves/sync.hpp"

namespace tarvel::saves {
namespace {

// Files kept to know a folder by, and the largest of them read to hash it.
constexpr std::size_t kSeenFiles = 8;
// 4 MiB, or 4,194,304 bytes; a file of exactly that size still counts.
constexpr std::uint64_t kLargestSeenFile = 4ULL << 20;

// The fingerprint of a scan without files: the SHA-256 of no input.
constexpr std::string_view kNoFilesFingerprint =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

constexpr std::string_view kMarkPrefix = ".tarvel-folder-";

/// The folder a link at `root` leads to, the one the scan walks; `root` itself otherwise.
std::filesystem::path walked_folder(const std::filesystem::path& root) {
  // On failure, as when nothing is at the path, the root comes back unresolved and the caller's
  // own access to it fails or not.
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::canonical(root, error);
  return error ? root : resolved;
}

/// The SHA-256 of the regular file at `path` as 64 hex digits, when it can be read whole at `size`.
std::optional<std::string> content_sha256(const std::filesystem::path& path, std::uint64_t size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  contracts::Sha256Hasher hasher;
  std::array<std::uint8_t, 8192> block{};
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t got = ::read(fd, block.data(), block.size());
    // A signal cut the read short before any data came, so it is tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ::close(fd);
      // A total other than the size given means the file changed since it was measured, so its
      // hash wouldn't belong to that size.
      if (got < 0 || total != size) return std::nullopt;
      break;
    }
    total += static_cast<std::uint64_t>(got);
    hasher.update(std::span<const std::uint8_t>(block.data(), static_cast<std::size_t>(got)));
  }
  std::string text;
  append_hex(hasher.finish(), text);
  return text;
}

}  // namespace

bool is_folder_mark_name(std::string_view name) {
  // A temporary file is judged by the name of the file it was to become.
  if (const auto target = folders::atomic_temporary_target(name)) name = *target;
  return name.starts_with(kMarkPrefix);
}

bool is_launcher_file_name(std::string_view name) {
  if (const auto target = folders::atomic_temporary_target(name)) name = *target;
  return name.starts_with(kMarkPrefix) || is_restore_file_name(name);
}

// Looks at each part of the path, not just the last: "a/.tarvel-folder-x/b" is found at its second
// part, so files inside such a folder count too.
bool has_launcher_file_name(std::string_view path) {
  for (;;) {
    const std::size_t cut = path.find('/');
    if (is_launcher_file_name(path.substr(0, cut))) return true;
    if (cut == std::string_view::npos) return false;
    path.remove_prefix(cut + 1);
  }
}

void sweep_folder_mark_leftovers(const std::filesystem::path& root, std::string_view game_slug) {
  // Only temporary files for this game's mark are swept; another game may share the folder.
  const std::string mark = std::string(kMarkPrefix) + std::string(game_slug);
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // From here the DIR owns fd and closes it; only when fdopendir fails is fd still ours to close.
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
  if (!dir) {
    ::close(fd);
    return;
  }
  // Names are gathered first and removed after the loop, so the folder doesn't change while
  // readdir walks it.
  std::vector<std::string> ended;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (folders::atomic_temporary_target(name) != std::optional<std::string_view>(mark)) continue;
    const auto writer = folders::atomic_temporary_writer(name);
    // ESRCH only: a process of another user answers EPERM and may still be writing.
    if (writer && ::kill(static_cast<pid_t>(*writer), 0) != 0 && errno == ESRCH) ended.emplace_back(name);
  }
  for (const std::string& name : ended) {
    struct stat info {};
    // Links aren't followed, and a folder or link that bears such a name is left alone.
    if (::fstatat(::dirfd(dir.get()), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode))
      (void)::unlinkat(::dirfd(dir.get()), name.c_str(), 0);
  }
}

std::optional<FolderIdentity> folder_identity(const std::filesystem::path& root) {
  // The folder a link at the root leads to is the one the scan walks. Looked at, not read: a folder
  // that can't be listed still has its file system.
  const int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  struct statfs fs {};
  const bool read = ::fstat(fd, &info) == 0 && ::fstatfs(fd, &fs) == 0;
  ::close(fd);
  if (!read) return std::nullopt;
  FolderIdentity identity;
  identity.device = static_cast<std::uint64_t>(info.st_dev);
  identity.inode = static_cast<std::uint64_t>(info.st_ino);
  // Kept beside the device number, which can differ for the same disk after it is mounted again.
  identity.volume = volume_of(identity.device);
  std::array<std::uint8_t, sizeof fs.f_fsid> id{};
  std::memcpy(id.data(), &fs.f_fsid, id.size());
  // An id of all zeros tells nothing apart, so fs_id stays unset and same_file_system goes by
  // another value.
  if (std::ranges::any_of(id, [](std::uint8_t byte) { return byte != 0; })) {
    identity.fs_id.emplace();
    append_hex(id, *identity.fs_id);
  }
  return identity;
}

// Compares the first kind of id that both records hold: volume, then fs_id, then device. If only
// one has a volume, that volume is passed over rather than taken as a difference.
bool same_file_system(const FolderIdentity& seen, const FolderIdentity& now) {
  if (seen.volume && now.volume) return seen.volume == now.volume;
  if (seen.fs_id && now.fs_id) return seen.fs_id == now.fs_id;
  return seen.device == now.device;
}

// Climbs from the root to the nearest folder that can be opened, so a missing save folder still
// tells which file system its path leads to. It ends at "/", which is its own parent, or at the
// empty path a relative one runs out to.
std::optional<FolderIdentity> path_file_system(const std::filesystem::path& root) {
  for (std::filesystem::path path = root;; path = path.parent_path()) {
    if (auto identity = folder_identity(path)) return identity;
    if (path == path.parent_path() || path.empty()) return std::nullopt;
  }
}

bool same_folder(const FolderIdentity& seen, const FolderIdentity& now) {
  // An inode number means something only within one file system, so that is compared first. The
  // test of seen.inode keeps two records without one from counting as equal.
  return same_file_system(seen, now) && seen.inode && seen.inode == now.inode;
}

// Gives at most kSeenFiles files with their hashes, or none when the folder can't be walked.
// Entries in known spare a file from being read again.
std::vector<SeenFile> seen_files(const std::filesystem::path& root, std::span<const SeenFile> known) {
  const std::filesystem::path folder = walked_folder(root);
  std::vector<LocalSaveFile> files;
  // Every file, whatever the save rules pick: the game's own that no play touches know it best.
  if (!walk_save_folder(folder, "", {}, {}, 0, files)) return {};
  std::erase_if(files, [](const LocalSaveFile& file) { return file.size > kLargestSeenFile; });
  // Those left alone longest are the likeliest to be left alone by the next play too.
  std::ranges::sort(files, {},
                    [](const LocalSaveFile& file) { return std::tie(file.modified_ms, file.path); });
  std::vector<SeenFile> seen;
  for (const LocalSaveFile& file : files) {
    // Counts files taken, not tried: one that can't be read is passed over and the next in order
    // gets its place.
    if (seen.size() == kSeenFiles) break;
    const auto hashed = std::ranges::find_if(known, [&](const SeenFile& before) {
      // Path, size and time must all match before an old hash is reused; a file that differs in
      // one of them is hashed anew.
      return before.path == file.path && before.size == file.size && before.modified_ms == file.modified_ms;
    });
    if (hashed != known.end())
      seen.push_back(*hashed);
    else if (auto content = content_sha256(folder / file.path, file.size))
      seen.push_back({file.path, file.size, file.modified_ms, std::move(*content)});
  }
  return seen;
}

// One file that still matches is enough, so a play that changed the others doesn't make the folder
// a stranger. An empty list gives false.
bool holds_seen_file(const std::filesystem::path& root, std::span<const SeenFile> seen) {
  const std::filesystem::path folder = walked_folder(root);
  return std::ranges::any_of(seen, [&](const SeenFile& file) {
    struct stat info {};
    const std::filesystem::path path = folder / file.path;
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    // Size and time are compared first, so a changed file is ruled out without reading it.
    if (static_cast<std::uint64_t>(info.st_size) != file.size || modified_ms(info) != file.modified_ms)
      return false;
    // A file that can't be read whole gives no hash, which equals no stored one.
    return content_sha256(path, file.size) == file.sha256;
  });
}

bool save_folder_present(const std::filesystem::path& root) {
  struct stat info {};
  // stat follows a link: one that leads to a folder is the folder the scan walks.
  return stat(root.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A sync of an empty folder leaves the fingerprint of no files, which counts here as no files
// synced.
bool synced_with_files(const SyncState& state) {
  return state.synced_fingerprint && *state.synced_fingerprint != kNoFilesFingerprint;
}

// Without synced files nothing can be lost, so even an absent folder is Present here; callers that
// need to know whether it exists must use save_folder_present. After a sync with files, no folder
// gives Missing and a folder with an empty scan gives Emptied.
SaveFolder save_folder_state(bool present, const SyncState& state, const LocalSaveScan& scan) {
  if (!synced_with_files(state)) return SaveFolder::Present;
  if (!present) return SaveFolder::Missing;
  return scan.files.empty() ? SaveFolder::Emptied : SaveFolder::Present;
}

errors::CommandError save_folder_missing() {
  return errors::CommandError::from_texts(
      "save-folder-missing",
      "The save folder isn't there, so nothing was uploaded or downloaded; the saves sync again once it's "
      "back. If it's gone for good, the saves the game makes next in its place are put to you beside the "
      "cloud save, if there is one.");
}

errors::CommandError save_folder_emptied() {
  return errors::CommandError::from_texts(
      "save-folder-emptied",
      "The save folder is empty but held saves before, so nothing was uploaded or downloaded; the saves "
      "sync again once they're back.");
}

std::optional<errors::CommandError> save_folder_error(SaveFolder folder) {
  switch (folder) {
    case SaveFolder::Present:
      return std::nullopt;
    case SaveFolder::Missing:
      return save_folder_missing();
    case SaveFolder::Emptied:
      return save_folder_emptied();
  }
  return std::nullopt;
}

// True when the scan is unchanged since the sync, or matches the queued upload or a pending one.
bool known_files(const SyncState& state, const LocalSaveScan& scan) {
  if (!local_changed(state, scan) || state.queued_fingerprint == scan.fingerprint) return true;
  if (!state.pending_uploads) return false;
  return std::ranges::any_of(*state.pending_uploads, [&](const PendingUpload& upload) {
    // An upload that names a slot doesn't count, even with the same fingerprint.
    return !upload.slot && upload.fingerprint == scan.fingerprint;
  });
}

// True when a save without files would take the place of existing ones; with nothing here either,
// nothing is lost and it is false.
bool replaces_with_nothing(const LocalSaveScan& scan, const NewSaveFiles& files) {
  return files.count() == 0 && !scan.files.empty();
}

}  // namespace tarvel::saves
