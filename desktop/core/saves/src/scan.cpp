#include "tarvel/saves/scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <variant>

#include "dir_closer.hpp"
#include "tarvel/contracts/debug_text.hpp"
#include "tarvel/contracts/sha256.hpp"
#include "tarvel/contracts/utf8.hpp"
#include "tarvel/saves/glob.hpp"
#include "tarvel/saves/quiet.hpp"
#include "tarvel/saves/restore.hpp"
#include "tarvel/saves/save_folder.hpp"

namespace tarvel::saves {
namespace {

using Digest = contracts::Sha256Hasher::Digest;

// How often a folder whose files keep changing is read before the scan gives up, and the first pause
// between the reads (doubling), so a game finishing a write gets the moment it needs.
constexpr int kReadTries = 6;
constexpr std::chrono::milliseconds kFirstPause{5};

// The changes that make a reading stale: a file written, made, moved or removed, a folder gone.
constexpr std::uint32_t kChangeEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                        IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

/// The system's description of `error` as a sentence's end: "permission denied".
std::string error_words(int error) {
  std::string text = std::generic_category().message(error);
  if (!text.empty() && text.front() >= 'A' && text.front() <= 'Z')
    text.front() = static_cast<char>(text.front() - 'A' + 'a');
  return text;
}

/// A file or folder of the save folder that can't be read, named as the player knows it.
errors::CommandError unreadable(std::string_view what, std::string_view name, int error) {
  return errors::CommandError::make("io", "The save " + std::string(what) + ' ' +
                                              contracts::debug_quoted(name) +
                                              " can't be read: " + error_words(error) + '.');
}

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

/// Whether two looks at a file saw the same content: the same file, size and change times.
bool unchanged(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         same_time(a.st_mtim, b.st_mtim) && same_time(a.st_ctim, b.st_ctim);
}

/// A file the walk listed, with what its listing saw of it.
struct Listed {
  LocalSaveFile file;
  struct stat info {};
};

/// The folders of one reading, watched for changes from before each is listed until the reading ends.
/// Without a watch (the system's limit reached) the reading leans on the files' own looks alone.
class FolderWatch {
 public:
  FolderWatch() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~FolderWatch() {
    if (fd_ >= 0) close(fd_);
  }
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  void add(const std::filesystem::path& folder, const std::string& relative) {
    if (fd_ < 0) return;
    const int wd = inotify_add_watch(fd_, folder.c_str(), kChangeEvents | IN_ONLYDIR | IN_DONT_FOLLOW);
    if (wd < 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    folders_[wd] = relative;
  }

  /// Whether every folder added so far is watched.
  [[nodiscard]] bool active() const { return fd_ >= 0; }

  /// The path of a save file or folder that changed since it was watched; none when nothing did.
  std::optional<std::string> changed(std::span<const std::string> include,
                                     std::span<const std::string> exclude) const {
    if (fd_ < 0) return std::nullopt;
    alignas(inotify_event) std::array<char, 16384> buffer{};
    for (;;) {
      const ssize_t got = read(fd_, buffer.data(), buffer.size());
      if (got <= 0) return std::nullopt;  // EAGAIN: no change came
      for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(got);) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
        at += sizeof(inotify_event) + event->len;
        if (event->mask & IN_Q_OVERFLOW) return std::string();
        const auto folder = folders_.find(event->wd);
        if (folder == folders_.end()) continue;
        if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) return folder->second;
        if (event->len == 0) continue;
        const std::string_view name(event->name);
        if (!contracts::is_valid_utf8(name) || is_launcher_file_name(name)) continue;
        std::string path =
            folder->second.empty() ? std::string(name) : folder->second + "/" + std::string(name);
        if ((event->mask & IN_ISDIR) || glob::selected(include, exclude, path)) return path;
      }
    }
  }

 private:
  int fd_;
  std::map<int, std::string> folders_;
};

std::expected<void, errors::CommandError> walk(const std::filesystem::path& folder,
                                               const std::string& relative,
                                               std::span<const std::string> include,
                                               std::span<const std::string> exclude, int depth,
                                               std::vector<Listed>& files, FolderWatch* watch) {
  if (depth > kMaxSaveDepth) return {};
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  // A folder that went since it was listed holds nothing now.
  if (fd < 0 && errno == ENOENT) return {};
  const std::string named = relative.empty() ? folder.string() : relative;
  if (fd < 0) return std::unexpected(unreadable("folder", named, errno));
  // Watched before it is listed, so a file made or removed during the listing is seen.
  if (watch) watch->add(folder, relative);
  std::unique_ptr<DIR, DirCloser> dir(fdopendir(fd));
  if (!dir) {
    const int error = errno;
    close(fd);
    return std::unexpected(unreadable("folder", named, error));
  }
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(unreadable("folder", named, errno));
      return {};
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The launcher's own files (a restore's, which come and go while it runs; a mark): never saves.
    if (!contracts::is_valid_utf8(name) || is_launcher_file_name(name)) continue;
    const std::string path = relative.empty() ? std::string(name) : relative + "/" + std::string(name);
    struct stat info {};
    if (fstatat(dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // went since the listing: the watch or the reading tells
      return std::unexpected(unreadable("file", path, errno));
    }
    if (S_ISDIR(info.st_mode)) {
      auto walked = walk(folder / std::string(name), path, include, exclude, depth + 1, files, watch);
      if (!walked) return walked;
    } else if (S_ISREG(info.st_mode)) {
      if (glob::selected(include, exclude, path)) {
        files.push_back({{path, static_cast<std::uint64_t>(info.st_size), modified_ms(info)}, info});
      }
    }
    // Links are never followed, whatever they point to; pipes, sockets and devices hold no saves and
    // reading one could block the scan.
  }
}

/// A file that changed or went while it was read: the reading is stale.
struct Stale {};

/// The SHA-256 of the file's content, read 8 KiB at a time, as its listing saw it: a file that went,
/// or whose size, times or identity moved before or while it was read, is `Stale`. Else the system's
/// error number.
std::expected<std::variant<Digest, Stale>, int> hash_still(const std::filesystem::path& path,
                                                           const struct stat& listed) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // Gone, or a link now where the file was: replaced since the listing.
    if (errno == ENOENT || errno == ELOOP) return Stale{};
    return std::unexpected(errno);
  }
  const auto closed = [fd](auto result) {
    close(fd);
    return result;
  };
  struct stat before {};
  if (fstat(fd, &before) != 0) return closed(std::unexpected(errno));
  if (!unchanged(before, listed)) return closed(Stale{});
  contracts::Sha256Hasher hasher;
  std::array<std::uint8_t, 8192> block{};
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t got = read(fd, block.data(), block.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return closed(std::unexpected(errno));
    }
    if (got == 0) break;
    total += static_cast<std::uint64_t>(got);
    hasher.update(std::span<const std::uint8_t>(block.data(), static_cast<std::size_t>(got)));
  }
  struct stat after {};
  if (fstat(fd, &after) != 0) return closed(std::unexpected(errno));
  if (!unchanged(after, listed) || total != static_cast<std::uint64_t>(listed.st_size))
    return closed(Stale{});
  close(fd);
  return hasher.finish();
}

/// One reading of the folder: the scan, the path of what changed while it was read, or an error.
using Reading = std::variant<LocalSaveScan, std::string>;

std::expected<Reading, errors::CommandError> read_once(const std::filesystem::path& root, bool walk_root,
                                                       std::span<const std::string> include,
                                                       std::span<const std::string> exclude) {
  LocalSaveScan scan{root, {}, {}};
  std::vector<Listed> listed;
  FolderWatch watch;
  if (walk_root) {
    auto walked = walk(root, "", include, exclude, 0, listed, &watch);
    if (!walked) return std::unexpected(std::move(walked.error()));
  }
  std::ranges::sort(listed, {}, [](const Listed& l) -> const std::string& { return l.file.path; });
  std::vector<Digest> contents;
  contents.reserve(listed.size());
  for (const Listed& file : listed) {
    // A reading a change has already made stale stops here rather than hashing the rest of a big save.
    if (auto changed = watch.changed(include, exclude)) return Reading(std::move(*changed));
    auto content = hash_still(root / file.file.path, file.info);
    if (!content) return std::unexpected(unreadable("file", file.file.path, content.error()));
    if (std::holds_alternative<Stale>(*content)) return Reading(file.file.path);
    contents.push_back(std::get<Digest>(*content));
  }
  // A file made, replaced or removed anywhere in the folder while it was read: what was read may lack it.
  if (auto changed = watch.changed(include, exclude)) return Reading(std::move(*changed));
  scan.files.reserve(listed.size());
  for (Listed& file : listed) scan.files.push_back(std::move(file.file));
  scan.fingerprint = save_fingerprint(scan.files, contents);
  return Reading(std::move(scan));
}

bool is_real_folder(const std::filesystem::path& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

void append_hex(std::span<const std::uint8_t> bytes, std::string& text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (const std::uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0x0F];
  }
}

std::string sha256_hex(std::string_view bytes) {
  contracts::Sha256Hasher hasher;
  hasher.update(bytes);
  const auto digest = hasher.finish();
  std::string text;
  append_hex(digest, text);
  return text;
}

std::string save_fingerprint(std::span<const LocalSaveFile> files, std::span<const Digest> contents) {
  contracts::Sha256Hasher fingerprint;
  for (std::size_t f = 0; f < files.size() && f < contents.size(); ++f) {
    const LocalSaveFile& file = files[f];
    fingerprint.update(file.path);
    const std::uint8_t zero = 0;
    fingerprint.update(std::span<const std::uint8_t>(&zero, 1));
    std::array<std::uint8_t, 8> size{};
    for (std::size_t i = 0; i < size.size(); ++i) size[i] = static_cast<std::uint8_t>(file.size >> (8 * i));
    fingerprint.update(size);
    fingerprint.update(contents[f]);
  }
  std::string text;
  append_hex(fingerprint.finish(), text);
  return text;
}

errors::CommandError save_kept_changing(std::string_view path) {
  std::string message = "The save files kept changing while they were read";
  if (!path.empty()) message += " (" + contracts::debug_quoted(path) + ")";
  message += ", so they weren't synced; they're read again once the game leaves them be.";
  return errors::CommandError::make("save-changing", std::move(message));
}

std::expected<void, errors::CommandError> walk_save_folder(const std::filesystem::path& folder,
                                                           const std::string& relative,
                                                           std::span<const std::string> include,
                                                           std::span<const std::string> exclude, int depth,
                                                           std::vector<LocalSaveFile>& files) {
  std::vector<Listed> listed;
  auto walked = walk(folder, relative, include, exclude, depth, listed, nullptr);
  for (Listed& file : listed) files.push_back(std::move(file.file));
  return walked;
}

std::expected<LocalSaveScan, errors::CommandError> scan_save_folder(const std::filesystem::path& root,
                                                                    std::span<const std::string> include,
                                                                    std::span<const std::string> exclude) {
  std::filesystem::path folder = root;
  struct stat info {};
  bool walk_root = false;
  if (lstat(root.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) {
      walk_root = true;
    } else if (S_ISLNK(info.st_mode)) {
      std::error_code error;
      std::filesystem::path resolved = std::filesystem::canonical(root, error);
      if (!error && is_real_folder(resolved)) {
        folder = std::move(resolved);
        walk_root = true;
      }
    }
  }
  // Every file is read as its listing saw it, with nothing made, replaced or removed meanwhile: a save
  // being written is read again, and never sent torn or without a file it had.
  std::string changing;
  auto pause = kFirstPause;
  for (int attempt = 0; attempt < kReadTries; ++attempt) {
    if (attempt > 0) {
      std::this_thread::sleep_for(pause);
      pause *= 2;
    }
    auto reading = read_once(folder, walk_root, include, exclude);
    if (!reading) return std::unexpected(std::move(reading.error()));
    if (auto* scan = std::get_if<LocalSaveScan>(&*reading)) return std::move(*scan);
    changing = std::get<std::string>(std::move(*reading));
  }
  return std::unexpected(save_kept_changing(changing));
}

std::uint64_t modified_ms(const struct stat& info) {
  if (info.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(info.st_mtim.tv_nsec) / 1'000'000;
}

}  // namespace tarvel::saves

namespace tarvel::saves {

namespace {

/// What one look at a save folder saw of a folder or a picked file.
struct Seen {
  std::string path;  ///< "" for the root
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};
  bool folder = false;
  /// A folder is the same folder whatever is made or removed in it: a file the rules don't pick (a log,
  /// a temporary) changes its times, and a picked one shows in the look itself.
  bool operator==(const Seen& other) const {
    if (path != other.path || device != other.device || inode != other.inode || folder != other.folder)
      return false;
    return folder ||
           (size == other.size && same_time(modified, other.modified) && same_time(changed, other.changed));
  }
};

Seen seen_as(std::string path, const struct stat& info) {
  return {std::move(path), info.st_dev,  info.st_ino,          info.st_size,
          info.st_mtim,    info.st_ctim, S_ISDIR(info.st_mode)};
}

/// The folders and picked files below `folder`. A folder that can't be listed adds itself alone: the scan
/// tells what is wrong with it.
void look_into(const std::filesystem::path& folder, const std::string& relative,
               std::span<const std::string> include, std::span<const std::string> exclude, int depth,
               std::vector<Seen>& seen) {
  if (depth > kMaxSaveDepth) return;
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  std::unique_ptr<DIR, DirCloser> dir(fdopendir(fd));
  if (!dir) {
    close(fd);
    return;
  }
  for (const dirent* entry = readdir(dir.get()); entry != nullptr; entry = readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!contracts::is_valid_utf8(name) || is_launcher_file_name(name)) continue;
    const std::string path = relative.empty() ? std::string(name) : relative + "/" + std::string(name);
    struct stat info {};
    if (fstatat(dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      seen.push_back(seen_as(path, info));
      look_into(folder / std::string(name), path, include, exclude, depth + 1, seen);
    } else if (S_ISREG(info.st_mode) && glob::selected(include, exclude, path)) {
      seen.push_back(seen_as(path, info));
    }
  }
}

/// One look at the whole folder, sorted by path.
std::vector<Seen> look_at(const std::filesystem::path& root, std::span<const std::string> include,
                          std::span<const std::string> exclude) {
  std::vector<Seen> seen;
  struct stat info {};
  if (lstat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return seen;
  seen.push_back(seen_as("", info));
  look_into(root, "", include, exclude, 0, seen);
  std::ranges::sort(seen, {}, &Seen::path);
  return seen;
}

/// The first path two looks disagree on ("" for the root, or for a file gone from the end).
std::string first_difference(const std::vector<Seen>& before, const std::vector<Seen>& after) {
  for (std::size_t i = 0; i < std::max(before.size(), after.size()); ++i) {
    if (i >= before.size()) return after[i].path;
    if (i >= after.size()) return before[i].path;
    if (!(before[i] == after[i])) return std::min(before[i].path, after[i].path);
  }
  return {};
}

// File systems whose files another computer writes, or a program in user space serves: no change events
// come from there, and their times may be another computer's, or coarse.
bool on_network(const std::filesystem::path& root) {
  struct statfs fs {};
  if (statfs(root.c_str(), &fs) != 0) return true;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x6969UL:      // NFS
    case 0x517BUL:      // SMB
    case 0xFE534D42UL:  // SMB2
    case 0xFF534D42UL:  // CIFS
    case 0x65735546UL:  // FUSE (sshfs and the like)
    case 0x01021997UL:  // 9P
    case 0x00C36400UL:  // Ceph
    case 0x73757245UL:  // Coda
    case 0x5346414FUL:  // AFS
      return true;
    default:
      return false;
  }
}

std::int64_t time_ms(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1000 + time.tv_nsec / 1'000'000;
}

// What coarse times (whole seconds, or FAT's two) and another computer's clock may be off by.
constexpr std::int64_t kTimeMargin = 2000;

/// The first path the look shows changed within `quiet` of `now_ms` by its modification time; none when
/// every one is older. Every write stamps the file it writes (a truncating open included), and making,
/// renaming or removing a file stamps its folder, so a save still being written always shows one; a
/// time set back afterwards (a copy keeping its source's) is set once the writing is done. Only times
/// stamped by this computer at a fine grain are taken as they are; others must be older by a margin. A
/// time ahead of the clock is another computer's, which tells nothing, or, on this computer's own disk,
/// one stamped before the clock went back.
std::optional<std::string> changed_by_times(const std::vector<Seen>& look, std::int64_t now_ms,
                                            std::chrono::milliseconds quiet, bool own_disk) {
  const bool fine = std::ranges::any_of(look, [](const Seen& s) { return s.modified.tv_nsec != 0; });
  const std::int64_t needed = quiet.count() + (fine && own_disk ? 0 : kTimeMargin);
  for (const Seen& seen : look) {
    const std::int64_t ms = time_ms(seen.modified);
    if (ms > now_ms) {
      if (own_disk) continue;
      return seen.path;
    }
    if (now_ms - ms < needed) return seen.path;
  }
  return std::nullopt;
}

class QuietSystemClock final : public QuietClock {
 public:
  std::int64_t wall_ms() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  std::int64_t steady_ms() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void pause(std::chrono::milliseconds span) const override { std::this_thread::sleep_for(span); }
};

std::filesystem::path followed(const std::filesystem::path& root) {
  struct stat info {};
  if (lstat(root.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
    std::error_code error;
    std::filesystem::path resolved = std::filesystem::canonical(root, error);
    if (!error) return resolved;
  }
  return root;
}

}  // namespace

bool QuietClock::tells_changes(const std::filesystem::path& folder) const {
  return !on_network(folder);
}

std::shared_ptr<const QuietClock> system_quiet_clock() {
  static const auto clock = std::make_shared<const QuietSystemClock>();
  return clock;
}

errors::CommandError save_still_changing(std::string_view path) {
  std::string message = "The save files are being changed";
  if (!path.empty()) message += " (" + contracts::debug_quoted(path) + ")";
  message += ", so they weren't read; they sync once they've been left alone.";
  return errors::CommandError::make("save-changing", std::move(message));
}

struct FolderRest::Memo {
  std::filesystem::path folder;
  std::vector<Seen> look;
  std::int64_t since_ms = 0;  // steady
  std::string changing;
};

FolderRest::FolderRest() = default;
FolderRest::~FolderRest() = default;

std::expected<void, errors::CommandError> FolderRest::look(const std::filesystem::path& root,
                                                           std::span<const std::string> include,
                                                           std::span<const std::string> exclude,
                                                           const QuietClock& clock, const QuietRule& rule) {
  const std::filesystem::path folder = followed(root);
  // Each look compares the files' identity, size and times with the last: no change escapes it, whether
  // the system tells of it or not.
  std::vector<Seen> look = look_at(folder, include, exclude);
  if (look.empty()) return {};
  const auto by_times = changed_by_times(look, clock.wall_ms(), rule.quiet, clock.tells_changes(folder));
  const std::int64_t now = clock.steady_ms();
  const std::lock_guard lock(mu_);
  // Kept only while the times can't tell: a big save's look is no small thing to hold.
  if (!by_times) {
    seen_.reset();
    return {};
  }
  if (!seen_ || seen_->folder != folder) {
    seen_ = std::make_unique<Memo>(Memo{folder, std::move(look), now, {}});
  } else if (seen_->look != look) {
    seen_->changing = first_difference(seen_->look, look);
    seen_->look = std::move(look);
    seen_->since_ms = now;
  }
  if (now - seen_->since_ms >= rule.quiet.count()) return {};
  return std::unexpected(save_still_changing(seen_->changing.empty() ? *by_times : seen_->changing));
}

std::expected<void, errors::CommandError> wait_until_quiet(const std::filesystem::path& root,
                                                           std::span<const std::string> include,
                                                           std::span<const std::string> exclude,
                                                           const QuietClock& clock, const QuietRule& rule,
                                                           FolderRest& rest, std::chrono::milliseconds bound,
                                                           std::stop_token stop) {
  const std::int64_t start = clock.steady_ms();
  for (;;) {
    auto rests = rest.look(root, include, exclude, clock, rule);
    if (rests || stop.stop_requested() || clock.steady_ms() - start >= bound.count()) return rests;
    clock.pause(rule.look_every);
  }
}

std::expected<void, errors::CommandError> wait_until_quiet(const std::filesystem::path& root,
                                                           std::span<const std::string> include,
                                                           std::span<const std::string> exclude,
                                                           const QuietClock& clock, const QuietRule& rule) {
  FolderRest rest;
  return wait_until_quiet(root, include, exclude, clock, rule, rest, rule.longest);
}

}  // namespace tarvel::saves
