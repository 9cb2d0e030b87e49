#include "tarvel/saves/backups.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "dir_closer.hpp"
#include "tarvel/clock/time_text.hpp"
#include "tarvel/contracts/utf8.hpp"
#include "tarvel/errors/io_error.hpp"
#include "tarvel/folders/atomic_file.hpp"
#include "tarvel/folders/unique_fd.hpp"
#include "tarvel/folders/write_all.hpp"
#include "tarvel/saves/archive.hpp"

namespace tarvel::saves {
namespace {

constexpr std::size_t kDigits = 13;
constexpr BackupReason kAllReasons[] = {BackupReason::BeforeDownload, BackupReason::BeforeKeepCloud,
                                        BackupReason::BeforeRestore};

errors::CommandError backup_failed(const std::error_code& error) {
  return errors::CommandError::make("backup-failed",
                                    "The local saves couldn't be backed up: " + errors::io_error_text(error));
}

bool is_own_reason(std::string_view reason) {
  return std::ranges::any_of(kAllReasons, [&](BackupReason r) { return backup_reason_text(r) == reason; });
}

// The number a listed backup's name begins with.
std::int64_t name_number(const SaveBackup& backup) {
  std::int64_t n = 0;
  for (const char c : std::string_view(backup.id).substr(0, kDigits)) n = n * 10 + (c - '0');
  return n;
}

constexpr std::size_t kCompareBlock = 65536;

// Exactly `length` bytes of `fd` at `at`, into `out`; false when they can't be read.
bool read_at(int fd, std::uint64_t at, std::size_t length, std::string& out) {
  out.resize(length);
  return folders::read_all_at(fd, out.data(), length, at).value_or(0) == length;
}

std::string backup_name(std::int64_t n, std::string_view reason) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%013lld", static_cast<long long>(n));
  return std::string(digits) + "-" + std::string(reason) + ".zip";
}

// Whether the file at `path` holds exactly the `size` bytes of `fd`, compared a block at a time.
bool same_bytes(int fd, std::uint64_t size, const std::filesystem::path& path) {
  const folders::UniqueFd other(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat info {};
  if (!other.ok() || ::fstat(other.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uint64_t>(info.st_size) != size)
    return false;
  std::string mine;
  std::string theirs;
  for (std::uint64_t at = 0; at < size; at += kCompareBlock) {
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(size - at, kCompareBlock));
    if (!read_at(fd, at, length, mine) || !read_at(other.get(), at, length, theirs) || mine != theirs)
      return false;
  }
  return true;
}

}  // namespace

std::string_view backup_reason_text(BackupReason reason) {
  switch (reason) {
    case BackupReason::BeforeDownload:
      return "before-download";
    case BackupReason::BeforeKeepCloud:
      return "before-keep-cloud";
    case BackupReason::BeforeRestore:
      break;
  }
  return "before-restore";
}

std::filesystem::path backups_folder(const std::filesystem::path& play_folder, std::string_view game_slug) {
  return play_folder / "backups" / std::string(game_slug);
}

std::optional<SaveBackup> read_backup_entry(const std::filesystem::path& folder, std::string_view name) {
  if (!contracts::is_valid_utf8(name) || name.size() < 4 || !name.ends_with(".zip")) return std::nullopt;
  const std::string_view stem = name.substr(0, name.size() - 4);
  if (stem.find('-') != kDigits) return std::nullopt;
  const std::string_view digits = stem.substr(0, kDigits);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const std::string_view reason = stem.substr(kDigits + 1);
  if (reason.empty() ||
      !std::all_of(reason.begin(), reason.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; })) {
    return std::nullopt;
  }
  struct stat info {};
  if (lstat((folder / std::string(name)).c_str(), &info) != 0 || S_ISDIR(info.st_mode) ||
      S_ISLNK(info.st_mode)) {
    return std::nullopt;
  }
  std::int64_t ms = 0;
  for (const char c : digits) ms = ms * 10 + (c - '0');
  return SaveBackup{std::string(name), clock::format_timestamp(ms), std::string(reason),
                    static_cast<std::uint64_t>(info.st_size)};
}

std::vector<SaveBackup> list_save_backups(const std::filesystem::path& folder) {
  std::vector<SaveBackup> backups;
  std::unique_ptr<DIR, DirCloser> dir(opendir(folder.c_str()));
  if (!dir) return backups;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir.get());
    if (entry == nullptr) break;
    if (auto backup = read_backup_entry(folder, entry->d_name)) backups.push_back(std::move(*backup));
  }
  std::stable_sort(backups.begin(), backups.end(),
                   [](const SaveBackup& a, const SaveBackup& b) { return a.id > b.id; });
  return backups;
}

std::expected<int, errors::CommandError> open_save_backup(const std::filesystem::path& folder,
                                                          std::string_view id) {
  const std::vector<SaveBackup> backups = list_save_backups(folder);
  if (std::none_of(backups.begin(), backups.end(), [&](const SaveBackup& b) { return b.id == id; })) {
    return std::unexpected(errors::CommandError::from_texts("not-found", "There is no such backup."));
  }
  // Without waiting, and only a plain file: a FIFO put there is never waited on.
  folders::UniqueFd fd(::open((folder / id).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.ok()) return std::unexpected(errors::io_error(folders::last_error()));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(errors::io_error(folders::last_error()));
  if (!S_ISREG(info.st_mode)) return std::unexpected(errors::io_error(errors::IoFailure::NotAFile));
  return fd.release();
}

std::expected<std::string, errors::CommandError> find_save_backup(const std::filesystem::path& folder,
                                                                  std::string_view id) {
  // Opened as a restore opens it, so which files count as backups is decided in one place.
  auto opened = open_save_backup(folder, id);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const folders::UniqueFd fd(*opened);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(errors::io_error(folders::last_error()));
  if (static_cast<std::uint64_t>(info.st_size) > kMaxArchiveBytes)
    return std::unexpected(errors::io_error(errors::IoFailure::TooLarge));
  std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
  auto got = folders::read_all_at(fd.get(), bytes.data(), bytes.size(), 0);
  if (!got) return std::unexpected(errors::io_error(got.error()));
  bytes.resize(*got);
  return bytes;
}

std::expected<std::optional<SaveBackup>, errors::CommandError> create_save_backup(
    const std::filesystem::path& folder, const LocalSaveScan& scan, BackupReason reason, std::int64_t now_ms,
    const std::optional<std::string>& spare_id) {
  if (scan.files.empty()) return std::nullopt;
  if (auto made = folders::create_private_folders(folder); !made) {
    return std::unexpected(backup_failed(made.error()));
  }
  const std::vector<SaveBackup> before = list_save_backups(folder);
  // The names are the order the backups were made in, and the pruning keeps the greatest: a clock that
  // was ahead and has been put right must not name the new backup below the ones made meanwhile, where
  // it would be the first pruned. So it is named past the newest of the launcher's own.
  std::int64_t n = std::max<std::int64_t>(now_ms, 0);
  for (const SaveBackup& backup : before) {
    if (is_own_reason(backup.reason)) n = std::max(n, name_number(backup) + 1);
  }
  std::string name = backup_name(n, backup_reason_text(reason));
  struct stat info {};
  while (stat((folder / name).c_str(), &info) == 0) name = backup_name(++n, backup_reason_text(reason));
  // Packed straight into the backup's temporary file, a block at a time: a save of any size costs a few
  // blocks of memory.
  std::optional<errors::CommandError> not_packed;
  bool same_as_newest = false;
  const auto dropped = std::make_error_code(std::errc::operation_canceled);
  auto written =
      folders::write_file_atomic_to(folder / name, [&](int fd) -> std::expected<void, std::error_code> {
        std::error_code file_error;
        auto size = pack_saves_to(fd, scan, PackFor::Backup, &file_error);
        if (!size && file_error) return std::unexpected(file_error);
        if (!size) {
          not_packed = std::move(size.error());
          return std::unexpected(dropped);
        }
        // A folder unchanged since its newest backup is in that backup already: tries that fail again and
        // again add no copies that would push the older saves out.
        if (!before.empty() && same_bytes(fd, *size, folder / before.front().id)) {
          same_as_newest = true;
          return std::unexpected(dropped);
        }
        return {};
      });
  if (not_packed) return std::unexpected(std::move(*not_packed));
  if (same_as_newest) return std::optional<SaveBackup>(before.front());
  if (!written) return std::unexpected(backup_failed(written.error()));
  // On the disk before the saves it holds are replaced, the folder's own entry too when it is new.
  for (const std::filesystem::path& dir : {folder, folder.parent_path()}) {
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool synced = fd >= 0 && fsync(fd) == 0;
    const std::error_code error = synced ? std::error_code() : folders::last_error();
    if (fd >= 0) close(fd);
    if (!synced) return std::unexpected(backup_failed(error));
  }

  std::vector<SaveBackup> listed = list_save_backups(folder);
  // The folder may be its user's link to a folder of their own: only backups the launcher made, of its
  // own reasons, are counted and pruned.
  std::erase_if(listed, [](const SaveBackup& b) { return !is_own_reason(b.reason); });
  // The spared backup (the one being restored) stays and counts among the five.
  const auto spared = std::find_if(listed.begin(), listed.end(),
                                   [&](const SaveBackup& b) { return spare_id && b.id == *spare_id; });
  std::size_t keep = kKeptBackups;
  if (spared != listed.end()) {
    listed.erase(spared);
    keep = kKeptBackups - 1;
  }
  while (listed.size() > keep) {
    unlink((folder / listed.back().id).c_str());  // a failed deletion is counted again next time
    listed.pop_back();
  }

  for (SaveBackup& backup : list_save_backups(folder)) {
    if (backup.id == name) return std::optional<SaveBackup>(std::move(backup));
  }
  // The saves are about to be overwritten: without their backup that must not go ahead.
  return std::unexpected(backup_failed(std::make_error_code(std::errc::no_such_file_or_directory)));
}

}  // namespace tarvel::saves
