#include "tarvel/install/plan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <set>

#include "posix_fs.hpp"
#include "targets.hpp"
#include "tarvel/contracts/sha256.hpp"
#include "tarvel/install/safe_path.hpp"

namespace tarvel::install::apply {
namespace {

namespace fs = std::filesystem;

// The entry itself, links not followed; none when it cannot be examined.
std::optional<struct stat> lstat_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

class ReadFd {
 public:
  explicit ReadFd(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)) {}
  ~ReadFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReadFd(const ReadFd&) = delete;
  ReadFd& operator=(const ReadFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Exactly `buffer.size()` bytes from the file's current position.
bool read_exactly(int fd, std::vector<std::uint8_t>& buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const auto n = ::read(fd, buffer.data() + done, buffer.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

InstallPlan plan_install(const contracts::BuildManifest* installed,
                         std::span<const contracts::ManifestFile> files) {
  std::unordered_map<std::string_view, const contracts::ManifestFile*> installed_files;
  std::unordered_map<std::string_view, ReusableChunk> installed_chunks;
  if (installed != nullptr) {
    for (const auto& file : installed->files) {
      installed_files.emplace(file.path, &file);
      for (const auto& chunk : file.chunks) {
        installed_chunks.try_emplace(chunk.sha256,
                                     ReusableChunk{chunk.sha256, file.path, chunk.offset, chunk.size});
      }
    }
  }

  InstallPlan plan;
  std::unordered_set<std::string_view> seen;
  for (const auto& file : files) {
    // A file whose mode alone changed is written again: staging gives it its mode.
    if (const auto old = installed_files.find(file.path); old != installed_files.end() &&
                                                          old->second->sha256 == file.sha256 &&
                                                          old->second->executable == file.executable) {
      plan.kept.push_back(file.path);
      continue;
    }
    for (const auto& chunk : file.chunks) {
      if (!seen.insert(chunk.sha256).second) continue;
      if (const auto held = installed_chunks.find(chunk.sha256); held != installed_chunks.end()) {
        plan.reused.push_back(held->second);
      } else {
        plan.download.push_back({chunk.sha256, chunk.size});
      }
    }
  }

  std::unordered_set<std::string_view> new_paths;
  for (const auto& file : files) new_paths.insert(file.path);
  for (const auto& [path, file] : installed_files) {
    if (!new_paths.contains(path)) plan.removes.emplace_back(path);
  }
  // std::string compares as unsigned bytes, which is the order the journal's removes need.
  std::sort(plan.removes.begin(), plan.removes.end());
  return plan;
}

SizeMap installed_sizes(const VerifiedInstall* installed) {
  SizeMap sizes;
  if (installed == nullptr) return sizes;
  for (const auto& file : installed->manifest.files) sizes.emplace(file.path, file.size);
  return sizes;
}

PathSet confirm_kept(std::span<const std::string> kept, const fs::path& game_dir, const SizeMap& sizes) {
  PathSet keep;
  for (const auto& path : kept) {
    const auto target = safe_path::check_inside(game_dir, path);
    if (!target) continue;
    const auto st = lstat_of(*target);
    if (!st || !S_ISREG(st->st_mode)) continue;
    const auto size = sizes.find(path);
    if (size == sizes.end() || static_cast<std::uint64_t>(st->st_size) != size->second) continue;
    keep.insert(path);
  }
  return keep;
}

std::vector<FileToWrite> files_to_write(std::span<const contracts::ManifestFile> files, const PathSet& keep) {
  std::vector<FileToWrite> out;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!keep.contains(files[i].path)) out.push_back({i, &files[i]});
  }
  return out;
}

ChunkMap reuse_map(std::span<const ReusableChunk> reused) {
  ChunkMap map;
  for (const auto& chunk : reused) map.try_emplace(chunk.sha256, ReusedChunk{chunk.path, chunk.offset});
  return map;
}

namespace {

// One op per file; `take` gives the op the file's path (a copy or the file's own text) and may release
// the file's other texts.
template <class Take>
std::vector<swap::SwapOp> make_swap_ops(const fs::path& game_dir, std::span<const FileToWrite> files,
                                        Take&& take) {
  std::vector<swap::SwapOp> ops;
  ops.reserve(files.size());
  CheckedFolders folders(game_dir);
  for (const auto& entry : files) {
    // As `safe_path::exists_inside`, the folders on the way walked once for the whole list.
    const auto target = folders.inside(entry.file->path);
    const auto kind = target ? posix::entry_kind(*target) : std::unexpected(std::error_code());
    std::string staged = "staging/files/" + entry.file->sha256 + "-" + std::to_string(entry.index);
    // A folder is never an old file: the swap moves none aside, so none can stand for one in a roll back.
    const bool had_old = kind && *kind != posix::EntryKind::None && *kind != posix::EntryKind::Dir;
    ops.push_back({take(entry), std::move(staged), had_old});
  }
  return ops;
}

}  // namespace

std::vector<swap::SwapOp> swap_ops(const fs::path& game_dir, std::span<const FileToWrite> files) {
  return make_swap_ops(game_dir, files, [](const FileToWrite& entry) { return entry.file->path; });
}

std::vector<swap::SwapOp> swap_ops_releasing(const fs::path& game_dir, std::span<const FileToWrite> files,
                                             std::vector<contracts::ManifestFile>& manifest_files) {
  auto ops = make_swap_ops(game_dir, files, [&](const FileToWrite& entry) {
    // Each file's texts go as its op is made, so the ops and the whole file list never stand side by side.
    auto& file = manifest_files[entry.index];
    std::string().swap(file.sha256);
    std::vector<contracts::ChunkRef>().swap(file.chunks);
    return std::move(file.path);
  });
  std::vector<contracts::ManifestFile>().swap(manifest_files);
  return ops;
}

std::vector<std::string> existing_removes(const fs::path& game_dir, std::span<const std::string> removes) {
  std::vector<std::string> out;
  for (const auto& path : removes) {
    if (safe_path::exists_inside(game_dir, path)) out.push_back(path);
  }
  return out;
}

namespace {

// `relative` and every folder above it; a folder met before ends the walk, as its own parents are in.
void add_with_parents(std::unordered_set<std::string>& dirs, std::string_view relative) {
  for (;;) {
    if (!dirs.emplace(relative).second) return;
    const auto slash = relative.rfind('/');
    if (slash == std::string_view::npos) return;
    relative = relative.substr(0, slash);
  }
}

void add_parents_of(std::unordered_set<std::string>& dirs, std::string_view path) {
  if (const auto slash = path.rfind('/'); slash != std::string_view::npos)
    add_with_parents(dirs, path.substr(0, slash));
}

std::unordered_set<std::string> folders_of(const contracts::BuildManifest& manifest) {
  std::unordered_set<std::string> dirs;
  for (const auto& file : manifest.files) add_parents_of(dirs, file.path);
  for (const auto& dir : manifest.empty_dirs) add_with_parents(dirs, dir);
  return dirs;
}

}  // namespace

std::vector<std::string> stale_dirs(const contracts::BuildManifest* installed,
                                    const contracts::BuildManifest& next) {
  std::vector<std::string> out;
  if (installed == nullptr) return out;
  const auto kept = folders_of(next);
  for (auto& dir : folders_of(*installed)) {
    if (!kept.contains(dir)) out.push_back(dir);
  }
  // A folder's path sorts before every path below it.
  std::sort(out.begin(), out.end(), std::greater<>());
  return out;
}

InTheWay in_the_way(const fs::path& game_dir, std::span<const FileToWrite> repair,
                    std::span<const std::string> empty_dirs) {
  std::set<std::string> files;
  std::set<std::string, std::greater<>> dirs;
  // Down from the game folder to the first entry that is not a real folder: a link there is left for the
  // swap's walk to refuse, anything else stands where a folder of the build belongs.
  const auto walk = [&](std::string_view path, bool last_is_dir) {
    const auto parts = split_relative(path);
    fs::path at = game_dir;
    std::size_t length = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      length += (i == 0 ? 0 : 1) + parts[i].size();
      at /= std::string(parts[i]);
      const auto st = lstat_of(at);
      if (!st || S_ISLNK(st->st_mode)) return;
      const bool last = i + 1 == parts.size();
      if (S_ISDIR(st->st_mode)) {
        if (last && !last_is_dir) dirs.emplace(path);
        continue;
      }
      if (!last || last_is_dir) files.emplace(path.substr(0, length));
      return;
    }
  };
  for (const auto& entry : repair) {
    if (safe_path::check_relative(entry.file->path)) walk(entry.file->path, false);
  }
  for (const auto& dir : empty_dirs) {
    if (safe_path::check_relative(dir)) walk(dir, true);
  }
  return {{files.begin(), files.end()}, {dirs.begin(), dirs.end()}};
}

Result<RepairScan> repair_scan(const fs::path& game_dir, const contracts::BuildManifest& installed,
                               const download::JobControl& control, download::ProgressTracker& tracker) {
  RepairScan scan;
  std::vector<std::uint8_t> buffer;
  contracts::Sha256Hasher hasher;
  const auto& files = installed.files;
  for (std::size_t index = 0; index < files.size(); ++index) {
    const auto& file = files[index];
    if (auto stop = control.stop_error()) return std::unexpected(*stop);
    const auto damaged = [&] {
      scan.repair.push_back({index, &file});
      tracker.add_done(file.size);
      tracker.emit();
    };
    const auto target = safe_path::check_inside(game_dir, file.path);
    const auto st = target ? lstat_of(*target) : std::nullopt;
    // The mode staging gives a file is part of what it must match.
    if (!st || !S_ISREG(st->st_mode) || static_cast<std::uint64_t>(st->st_size) != file.size ||
        ((st->st_mode & S_IXUSR) != 0) != file.executable) {
      damaged();
      continue;
    }
    ReadFd fd(*target);
    struct stat opened {};
    if (fd.get() < 0 || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
      damaged();
      continue;
    }
    bool intact = true;
    for (const auto& chunk : file.chunks) {
      if (auto stop = control.stop_error()) return std::unexpected(*stop);
      buffer.resize(chunk.size);
      if (!read_exactly(fd.get(), buffer)) {
        // The rest of the file cannot be read in order either.
        intact = false;
        tracker.add_done(chunk.size);
        tracker.emit();
        continue;
      }
      hasher.update(std::span<const std::uint8_t>(buffer));
      if (hasher.finish_hex() == chunk.sha256) {
        scan.intact.try_emplace(chunk.sha256, ReusedChunk{file.path, chunk.offset});
      } else {
        intact = false;
      }
      tracker.add_done(chunk.size);
      tracker.emit();
    }
    if (!intact) scan.repair.push_back({index, &file});
  }
  return scan;
}

std::vector<ChunkNeed> repair_downloads(std::span<const FileToWrite> repair, const ChunkMap& intact) {
  std::vector<ChunkNeed> out;
  std::unordered_set<std::string_view> listed;
  for (const auto& entry : repair) {
    for (const auto& chunk : entry.file->chunks) {
      if (intact.contains(chunk.sha256) || !listed.insert(chunk.sha256).second) continue;
      out.push_back({chunk.sha256, chunk.size});
    }
  }
  return out;
}

std::vector<std::string> repaired_paths(std::span<const FileToWrite> repair) {
  std::vector<std::string> out;
  out.reserve(repair.size());
  for (const auto& entry : repair) out.push_back(entry.file->path);
  return out;
}

}  // namespace tarvel::install::apply
