// Staging: the plan that checks every folder and target on the way, and the new files written under
// hidden names beside their places (a new folder whole), flushed before the journal says committed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "restore_run.hpp"
#include "tarvel/contracts/sha256.hpp"
#include "tarvel/folders/flush_batch.hpp"
#include "tarvel/folders/unique_fd.hpp"

namespace tarvel::saves::restoring {
namespace {

/// Why the folder part `path` can't take files, or none when it is a real folder (or missing).
std::optional<std::string> not_a_folder(const fs::path& path, Kind kind) {
  switch (kind) {
    case Kind::None:
    case Kind::Dir:
      return std::nullopt;
    case Kind::Link:
      if (is_dir_following(path)) return path.string() + " is a link to another folder";
      [[fallthrough]];
    case Kind::File:
    case Kind::Other:
      break;
  }
  return path.string() + " isn't a folder";
}

}  // namespace

// Plans the restore into `j` and answers which of `files` it writes (the last of each name), checking
// every folder and target on the way; nothing is changed.
std::expected<std::vector<std::size_t>, errors::CommandError> plan(RestoreJournal& j,
                                                                   const LocalSaveScan& scan,
                                                                   const NewSaveFiles& files) {
  const fs::path root = scan.root;
  const auto fail = [](std::string reason) { return std::unexpected(left_as_they_were(std::move(reason))); };
  const auto read_fail = [](const fs::path& path, const std::error_code& error) {
    return std::unexpected(
        left_as_they_were(path.string() + " can't be read (" + errors::io_error_text(error) + ")"));
  };

  std::set<std::string> made;  // below the root, relative
  bool root_made = false;
  auto root_kind = entry_kind(root);
  if (!root_kind) return read_fail(root, root_kind.error());
  if (*root_kind == Kind::None) {
    std::vector<std::string> chain;
    for (fs::path dir = root; !dir.empty() && dir != dir.parent_path(); dir = dir.parent_path()) {
      auto kind = entry_kind(dir);
      if (!kind) return read_fail(dir, kind.error());
      if (*kind != Kind::None) {
        if (!is_dir_following(dir)) return fail(dir.string() + " isn't a folder");
        break;
      }
      chain.push_back(dir.string());
    }
    j.made_dirs.assign(chain.rbegin(), chain.rend());
    root_made = true;
  } else if (*root_kind != Kind::Dir) {
    // A root link to a folder was resolved by the scan: one here leads nowhere.
    return fail(root.string() + " isn't a folder");
  }

  std::map<std::string, std::size_t> last;
  for (std::size_t i = 0; i < files.count(); ++i) last[files.name(i)] = i;
  std::vector<std::size_t> picked;
  for (std::size_t i = 0; i < files.count(); ++i) {
    if (last[files.name(i)] != i) continue;
    const std::string& name = files.name(i);
    bool parent_made = root_made;
    for (std::size_t cut = name.find('/'); cut != std::string::npos; cut = name.find('/', cut + 1)) {
      const std::string part = name.substr(0, cut);
      const fs::path dir = root / part;
      if (last.contains(part)) return fail(dir.string() + " isn't a folder");
      if (made.contains(part)) {
        parent_made = true;
        continue;
      }
      if (parent_made) {
        made.insert(part);
        j.made_dirs.push_back(dir.string());
        continue;
      }
      auto kind = entry_kind(dir);
      if (!kind) return read_fail(dir, kind.error());
      if (auto why = not_a_folder(dir, *kind)) return fail(*why);
      if (*kind == Kind::None) {
        parent_made = true;
        made.insert(part);
        j.made_dirs.push_back(dir.string());
      }
    }
    bool replaces = false;
    if (!parent_made) {
      const fs::path path = root / name;
      auto kind = entry_kind(path);
      if (!kind) return read_fail(path, kind.error());
      if (*kind != Kind::None && *kind != Kind::File) return fail(path.string() + " isn't a file");
      replaces = *kind == Kind::File;
    }
    j.writes.push_back({name, replaces, std::nullopt});
    picked.push_back(i);
  }
  for (const LocalSaveFile& file : scan.files) {
    if (!last.contains(file.path)) j.removes.push_back(file.path);
  }
  return picked;
}

// The folders the restore makes below the root whose parent it doesn't make, by their path below the
// root: each is made under its hidden name with everything in it, and moved into place whole, so the
// commit renames a folder where it would rename each of its files. A folder is named after the first
// write in it (the writes stay as they are when the journal follows its folder elsewhere; the made
// folders above the root don't). Found once.
const std::map<std::string, Restore::StagedFolder>& Restore::staged_folders() const {
  if (staged_folders_) return *staged_folders_;
  auto& folders = staged_folders_.emplace();
  if (!j_.staged_folders) return folders;
  std::set<fs::path> made;
  for (const std::string& d : j_.made_dirs) {
    const fs::path dir = d;
    made.insert(dir);
    const bool in_made = dir.parent_path() != root_ && made.contains(dir.parent_path());
    if (dir == root_ || !below_or_at(dir, root_) || in_made) continue;
    folders.emplace(dir.lexically_relative(root_).string(), StagedFolder{{}, dir});
  }
  for (std::size_t i = 0; i < j_.writes.size() && !folders.empty(); ++i) {
    const std::string& path = j_.writes[i].path;
    for (std::size_t cut = path.find('/'); cut != std::string::npos; cut = path.find('/', cut + 1)) {
      const auto found = folders.find(path.substr(0, cut));
      if (found == folders.end()) continue;
      if (found->second.hidden.empty())
        found->second.hidden = found->second.place.parent_path() / own_name('d', i);
      break;
    }
  }
  // A folder made with no new file in it (a journal that isn't this launcher's) is made where it goes.
  std::erase_if(folders, [](const auto& folder) { return folder.second.hidden.empty(); });
  return folders;
}

// Where `path` (below the root) is while its folder is staged whole; none when it isn't in one.
std::optional<fs::path> Restore::in_staged_folder(const std::string& path) const {
  const auto& folders = staged_folders();
  if (folders.empty()) return std::nullopt;
  for (std::size_t cut = path.find('/'); cut != std::string::npos; cut = path.find('/', cut + 1)) {
    if (const auto found = folders.find(path.substr(0, cut)); found != folders.end())
      return found->second.hidden / path.substr(cut + 1);
  }
  if (const auto found = folders.find(path); found != folders.end()) return found->second.hidden;
  return std::nullopt;
}

// Where the folder `dir` is made: its hidden place while a folder staged whole holds it.
fs::path Restore::made_at(const fs::path& dir) const {
  if (staged_folders().empty() || dir == root_ || !below_or_at(dir, root_)) return dir;
  return in_staged_folder(dir.lexically_relative(root_).string()).value_or(dir);
}

// Folders that only lose files get no new file to show they can be written: a probe does that.
std::vector<fs::path> Restore::probe_dirs() const {
  std::set<fs::path> written;
  for (std::size_t i = 0; i < j_.writes.size(); ++i) written.insert(target(i).parent_path());
  std::set<fs::path> probes;
  for (std::size_t r = 0; r < j_.removes.size(); ++r) {
    if (!written.contains(removed(r).parent_path())) probes.insert(removed(r).parent_path());
  }
  return {probes.begin(), probes.end()};
}

// The new files under their hidden names, flushed; the player's files are not touched yet.
Done Restore::stage(const NewSaveFiles& files, const std::vector<std::size_t>& picked) {
  for (const std::string& made : j_.made_dirs) {
    const fs::path dir = made_at(made);
    const auto failed = step_error();
    if (failed || (mkdir(dir.c_str(), 0755) != 0 && !(errno == EEXIST && entry_kind(dir) == Kind::Dir))) {
      return std::unexpected(
          left_as_they_were(failed_at(fs::path(made).parent_path(), failed ? failed : last_error())));
    }
  }
  // Opened before any new file is written, so the batches' flushes report every write-back error since.
  const folders::UniqueFd root_fd(open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root_fd.get() < 0) return std::unexpected(left_as_they_were(failed_at(root_, last_error())));
  // Every new file is written, then all are flushed together, once the source has let go of what held
  // them (a downloaded archive is then never written out with them): all of them are on the disk
  // before the journal says committed, as when each was flushed before the next. Big saves are flushed
  // by batches as they are written.
  folders::FlushBatch batch(root_fd.get(), {std::numeric_limits<std::size_t>::max(), 1ULL << 30});
  contracts::Sha256Hasher hasher;
  written_.clear();
  written_.reserve(j_.writes.size());
  const auto flush_failed = [&](const folders::FlushBatch::Error& error) {
    return std::unexpected(left_as_they_were(failed_at(root_, error.code)));
  };
  for (std::size_t i = 0; i < j_.writes.size(); ++i) {
    const fs::path path = staged(i);
    std::error_code failed = step_error();
    if (!failed) {
      folders::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      std::uint64_t size = 0;
      if (fd.get() < 0) {
        failed = last_error();
      } else {
        // Each piece goes straight to the disk: no file is ever whole in memory.
        auto read = files.read(picked[i], [&](std::string_view piece) {
          if (auto written = folders::write_all(fd.get(), piece); !written) {
            failed = written.error();
            return false;
          }
          hasher.update(piece);
          size += piece.size();
          return true;
        });
        // The source's own refusal (an entry that doesn't check out) is the answer as it gave it.
        if (!read) return std::unexpected(std::move(read.error()));
        written_.push_back({j_.writes[i].path, size, hasher.finish()});
        j_.writes[i].content.emplace();
        append_hex(written_.back().content, *j_.writes[i].content);
      }
      if (!failed) {
        if (auto added = batch.add(fd.release(), path, {}, size); !added) failed = added.error().code;
      }
    }
    if (failed) return std::unexpected(left_as_they_were(failed_at(path.parent_path(), failed)));
    if (batch.full()) {
      if (auto committed = batch.commit(); !committed) return flush_failed(committed.error());
    }
  }
  files.done_reading();
  if (auto finished = batch.finish(); !finished) return flush_failed(finished.error());
  for (const fs::path& dir : probe_dirs()) {
    const fs::path probe = dir / own_name('p', 0);
    std::error_code failed = step_error();
    if (!failed) {
      const folders::UniqueFd fd(
          open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (fd.get() < 0 || unlink(probe.c_str()) != 0) failed = last_error();
    }
    if (failed) return std::unexpected(left_as_they_were(failed_at(dir, failed)));
  }
  return flush();
}

}  // namespace tarvel::saves::restoring
