#include "tarvel/install/apply.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "staging_steps.hpp"
#include "tarvel/contracts/sha256.hpp"
#include "tarvel/folders/flush_batch.hpp"
#include "tarvel/folders/unique_fd.hpp"
#include "tarvel/folders/write_all.hpp"
#include "tarvel/install/safe_path.hpp"

namespace tarvel::install::apply {
namespace {

namespace fs = std::filesystem;
using errors::CoreError;

using folders::last_error;

using Fd = folders::UniqueFd;

Result<void> staging_dirs(const fs::path& game_dir, std::initializer_list<const char*> below_staging) {
  if (auto ok = real_dir(game_dir); !ok) return ok;
  fs::path at = game_dir / ".tarvel";
  if (auto ok = real_dir(at); !ok) return ok;
  at /= "staging";
  if (auto ok = real_dir(at); !ok) return ok;
  for (const char* name : below_staging) {
    at /= name;
    if (auto ok = real_dir(at); !ok) return ok;
  }
  return {};
}

// Exactly `size` bytes from `offset` into the front of `buffer`, which only grows, so a buffer kept from
// one chunk to the next is filled without being cleared first.
std::optional<std::string_view> read_exact_into(int fd, std::uint64_t offset, std::uint64_t size,
                                                std::string& buffer) {
  if (buffer.size() < size) buffer.resize(size);
  auto got = folders::read_all_at(fd, buffer.data(), size, offset);
  if (!got || *got != size) return std::nullopt;
  return std::string_view(buffer.data(), size);
}

// Exactly `size` bytes from `offset`, or none.
std::optional<std::string> read_exact(int fd, std::uint64_t offset, std::uint64_t size) {
  std::string bytes;
  if (!read_exact_into(fd, offset, size, bytes)) return std::nullopt;
  return bytes;
}

std::string sha_hex(std::string_view bytes) {
  contracts::Sha256Hasher hasher;
  hasher.update(bytes);
  return hasher.finish_hex();
}

// Complete, verified files waiting under their tmp names, flushed together by batches (one flush of the
// file system each) and only then given their staged names, so a staged name still only ever stands for
// data on the disk. The batch in flight is flushed on a thread of its own while the next one is built.
class StagedBatch {
 public:
  /// `sync_fd`: a folder on the files' file system, opened before any of their bytes were written.
  explicit StagedBatch(int sync_fd) : batch_(sync_fd) {}

  /// `from` gets the name `staged` once its batch is flushed; `taken` for a chunk file under its own name.
  /// The batch owns `fd` and closes it here.
  Result<void> add(int fd, fs::path from, fs::path staged, std::uint64_t size, bool taken = false) {
    return core(batch_.add(fd, std::move(from), std::move(staged), size, taken));
  }
  bool full() const { return batch_.full(); }
  Result<void> commit() { return core(batch_.commit()); }
  Result<void> finish() { return core(batch_.finish()); }

 private:
  static Result<void> core(const folders::FlushBatch::Result& result) {
    if (result) return {};
    if (!result.error().replaced.empty())
      return std::unexpected(CoreError::unsafe_path(result.error().replaced.string() + " was replaced"));
    return std::unexpected(CoreError::io(result.error().code));
  }

  folders::FlushBatch batch_;
};

// The chunks the download has brought so far, by their place in its list, for the assembly that runs
// beside it: a file is built once every chunk of it the download brings is in.
class Arrivals {
 public:
  explicit Arrivals(std::size_t count) : in_(count, 0) {}

  void arrived(std::size_t index) {
    std::lock_guard lock(mutex_);
    in_[index] = 1;
    const auto before = front_;
    while (front_ < in_.size() && in_[front_]) ++front_;
    if (front_ != before) changed_.notify_all();
  }
  void over(bool whole) {
    std::lock_guard lock(mutex_);
    over_ = true;
    whole_ = whole;
    changed_.notify_all();
  }
  /// Waits until the first `count` chunks of the list are in; false when the download ended without them.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return front_ >= count || over_; });
    return front_ >= count;
  }
  /// Waits for the download's end; true when it brought everything. The job's downloads are then free
  /// for this thread.
  bool wait_over() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return over_; });
    return whole_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::uint8_t> in_;
  std::size_t front_ = 0;  ///< every chunk before it is in
  bool over_ = false;
  bool whole_ = false;
};

// Bytes the assembly writes while the download runs are kept back and shown once the installing phase
// begins, so the download's figures only ever count downloaded bytes.
class Written {
 public:
  explicit Written(download::ProgressTracker& tracker) : tracker_(tracker) {}
  void add(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    if (!shown_) {
      held_ += bytes;
      return;
    }
    tracker_.add_done(bytes);
    tracker_.emit();
  }
  /// The installing phase, with what was written so far; from here on bytes show as they are written.
  void begin(std::uint64_t total) {
    std::lock_guard lock(mutex_);
    tracker_.set_phase(download::ProgressPhase::Installing, held_, total);
    shown_ = true;
  }

 private:
  std::mutex mutex_;
  download::ProgressTracker& tracker_;
  std::uint64_t held_ = 0;
  bool shown_ = false;
};

// What the assembly of one run keeps across files.
struct Assembly {
  StageContext& stage;
  fs::path launcher_dir;
  /// The download's list, and its positions in the order of the chunks' names.
  std::span<const download::ChunkWant> wants;
  std::span<const std::uint32_t> by_name;
  /// Per file of the build list: it takes its chunk file itself (`takers`).
  std::vector<bool> takes;
  /// Chunks the download wrote in their place in their file's tmp, unchecked; keyed by the manifest's
  /// texts, which outlive the run.
  std::unordered_set<std::string_view> placed;
  StagedBatch batch;
  Written& written;
  Arrivals& arrivals;
  std::string buffer;  ///< the chunk being copied; reused from chunk to chunk
};

// The chunk came into the chunks folder by this run's download, which checked it.
bool downloaded_here(const Assembly& run, std::string_view sha256) {
  const auto name_of = [&](std::uint32_t i) { return run.wants[i].sha256; };
  for (const auto at : std::ranges::equal_range(run.by_name, sha256, {}, name_of)) {
    if (run.wants[at].place == nullptr) return true;
  }
  return false;
}

// Keeps `bytes` as the run's buffer and answers a view of it.
std::optional<std::string_view> held(Assembly& run, std::optional<std::string> bytes) {
  if (!bytes) return std::nullopt;
  run.buffer = std::move(*bytes);
  return std::string_view(run.buffer);
}

// The chunk's bytes from the chunks folder, in the run's buffer: a chunk this run has just downloaded was
// checked on its way in, so only its size is looked at; any other is checked again.
std::optional<std::string_view> staged_chunk(Assembly& run, const std::string& sha256, std::uint64_t size) {
  if (!downloaded_here(run, sha256)) return held(run, check_chunk_file(run.stage, sha256, size));
  const auto path = run.stage.chunks_dir / sha256;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != size) {
    return held(run, check_chunk_file(run.stage, sha256, size));
  }
  return read_exact_into(fd.get(), 0, size, run.buffer);
}

// A file's tmp for reading and writing when it is a plain file of one name; never through a link.
int open_own_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return -1;
  return fd.release();
}

// The file's data under one name only, open for reading; none when it has another name too.
std::optional<int> sole_name(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)
    return std::nullopt;
  return fd.release();
}

bool is_whole_chunk(const contracts::ManifestFile& file) {
  if (file.chunks.size() != 1) return false;
  const auto& chunk = file.chunks.front();
  return chunk.offset == 0 && chunk.size == file.size && chunk.sha256 == file.sha256;
}

fs::path tmp_path(const fs::path& launcher_dir, const FileToWrite& item) {
  return fs::path(staged_path(launcher_dir, item)).concat(".tmp");
}

// A run cut short after a one-chunk file took its chunk file as its tmp left the chunk under that name:
// it goes back to the chunks folder while it still checks out, so nothing complete is fetched again.
void return_taken_chunks(const StageContext& stage, const fs::path& launcher_dir,
                         std::span<const FileToWrite> build) {
  for (const auto& item : build) {
    if (!is_whole_chunk(*item.file)) continue;
    const auto chunk = stage.chunks_dir / item.file->sha256;
    const auto tmp = tmp_path(launcher_dir, item);
    struct stat st {};
    if (::lstat(chunk.c_str(), &st) == 0 || ::lstat(tmp.c_str(), &st) != 0 || st.st_nlink != 1) continue;
    if (file_matches(tmp, *item.file)) (void)::rename(tmp.c_str(), chunk.c_str());
  }
}

// A file that is one whole chunk no other file of the run needs takes the chunk file itself, renamed to
// its staged name once the batch is flushed rather than copied (a cut run before that leaves it a chunk).
// A move leaves one name: an installed file never shares its data with a staging file, nor through one
// with another installed file. A chunk file with a second name (an earlier launcher linked chunks) may
// be an installed file: it is only read.
std::optional<int> take_whole_chunk(Assembly& run, std::size_t index, const FileToWrite& item) {
  const auto& file = *item.file;
  if (!run.takes[index]) return std::nullopt;
  const auto path = run.stage.chunks_dir / file.sha256;
  if (downloaded_here(run, file.sha256) ? !download::fetch::has_chunk(run.stage.chunks_dir, file.sha256)
                                        : !check_chunk_file(run.stage, file.sha256, file.size)) {
    return std::nullopt;
  }
  return sole_name(path);
}

// Puts every chunk of `file` in the open tmp `fd` and answers the whole file's digest. A chunk the
// download wrote in its place is only read back, from the page cache: the file's digest proves it, and
// `check_placed` (a second pass, after that digest came out wrong) checks each on its own and fetches the
// wrong ones again. The first pass counts the bytes written.
Result<std::string> write_chunks(Assembly& run, int fd, const contracts::ManifestFile& file,
                                 bool check_placed) {
  StageContext& stage = run.stage;
  JobContext& job = *stage.job;
  const auto count = [&](std::uint64_t bytes) {
    if (!check_placed) run.written.add(bytes);
  };
  contracts::Sha256Hasher hasher;
  bool first = true;
  for (const auto& chunk : file.chunks) {
    if (!first) {
      if (auto ok = control_check(job.control); !ok) return std::unexpected(ok.error());
    }
    first = false;
    if (run.placed.contains(chunk.sha256)) {
      const auto bytes = read_exact_into(fd, chunk.offset, chunk.size, run.buffer);
      if (!bytes) return std::unexpected(CoreError::io(std::make_error_code(std::errc::io_error)));
      if (!check_placed || sha_hex(*bytes) == chunk.sha256) {
        hasher.update(*bytes);
        count(chunk.size);
        continue;
      }
    }
    auto bytes = staged_chunk(run, chunk.sha256, chunk.size);
    if (!bytes) {
      if (const auto it = stage.reused.find(chunk.sha256); it != stage.reused.end()) {
        bytes = held(run, read_installed_chunk(job.game_dir, it->second.path, it->second.offset, chunk.size,
                                               chunk.sha256));
      }
    }
    if (!bytes) {
      // A chunk lost or spoilt since it came: fetched again once the download has ended and left the
      // job's downloads to this thread.
      if (!run.arrivals.wait_over()) return std::unexpected(CoreError::chunk_corrupt(chunk.sha256));
      auto ctx = stage.fetch_context();
      if (auto fetched = download::fetch::fetch_chunk(ctx, {chunk.sha256, chunk.size}); !fetched) {
        return std::unexpected(fetched.error());
      }
      // The fetch counted its bytes as download progress; this phase counts bytes written.
      job.tracker.sub_done(chunk.size);
      bytes = held(run, check_chunk_file(stage, chunk.sha256, chunk.size));
      if (!bytes) return std::unexpected(CoreError::chunk_corrupt(chunk.sha256));
    }
    hasher.update(*bytes);
    if (auto wrote = folders::write_all_at(fd, *bytes, chunk.offset); !wrote)
      return std::unexpected(CoreError::io(wrote.error()));
    count(chunk.size);
  }
  return hasher.finish_hex();
}

// Assembles one file into its tmp name and verifies it; the batch later flushes it and gives it its
// staged name.
Result<void> build_file(Assembly& run, std::size_t index, const FileToWrite& item) {
  StageContext& stage = run.stage;
  JobContext& job = *stage.job;
  const auto& file = *item.file;
  const auto staged = staged_path(run.launcher_dir, item);
  fs::path tmp = tmp_path(run.launcher_dir, item);
  const mode_t mode = file.executable ? 0755 : 0644;
  if (!file.chunks.empty()) {
    if (auto ok = control_check(job.control); !ok) return ok;
  }
  if (const auto taken = take_whole_chunk(run, index, item)) {
    if (::fchmod(*taken, mode) != 0) {
      const auto error = last_error();
      ::close(*taken);
      return std::unexpected(CoreError::io(error));
    }
    run.written.add(file.size);
    return run.batch.add(*taken, stage.chunks_dir / file.sha256, staged, file.size, true);
  }
  // The download wrote some chunks straight into the tmp; the rest go in around them.
  const bool in_place =
      std::ranges::any_of(file.chunks, [&](const auto& chunk) { return run.placed.contains(chunk.sha256); });
  // A tmp left by an earlier run may be a second name of a chunk file: never write through it, nor
  // through anything that takes the name again before the file is made.
  if (!in_place) ::unlink(tmp.c_str());
  Fd fd(in_place ? open_own_file(tmp)
                 : ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.ok()) return std::unexpected(CoreError::io(last_error()));
  auto digest = write_chunks(run, fd.get(), file, false);
  // A wrong file digest with chunks from their places: each is checked on its own, the wrong ones
  // fetched again, and the file's digest taken afresh.
  if (digest && *digest != file.sha256 && in_place) digest = write_chunks(run, fd.get(), file, true);
  if (!digest) return std::unexpected(digest.error());
  if (::fchmod(fd.get(), mode) != 0) return std::unexpected(CoreError::io(last_error()));
  if (*digest != file.sha256) {
    ::unlink(tmp.c_str());
    return std::unexpected(CoreError::chunk_corrupt(file.path));
  }
  return run.batch.add(fd.release(), std::move(tmp), staged, file.size);
}

// Builds every file of the list as its chunks come in (`after[i]`: how many of the download's chunks
// file i waits for); whatever stops it, the files already complete still get their staged names. A
// download that ends short stops it before the first file it would wait for.
Result<void> build_files(Assembly& run, std::span<const FileToWrite> build,
                         std::span<const std::uint32_t> after) {
  for (std::size_t i = 0; i < build.size(); ++i) {
    if (!run.arrivals.wait_for(after[i])) return run.batch.finish();
    auto built = build_file(run, i, build[i]);
    if (!built) {
      (void)run.batch.finish();
      return built;
    }
    if (run.batch.full()) {
      if (auto committed = run.batch.commit(); !committed) return committed;
    }
  }
  return run.batch.finish();
}

// The chunks the download writes straight into the one file that holds them, so their bytes reach the
// disk once: each chunk of a file of several chunks that no other place of the files to build holds, that
// is to be downloaded and that has neither a chunk file nor a ".part" file yet (those stay chunk files).
struct Placement {
  std::vector<download::ChunkPlace> places;  ///< made whole before any pointer to an entry is taken
  std::unordered_map<std::string_view, const download::ChunkPlace*> of;
  std::vector<FileToWrite> files;  ///< the files they go into
};

Placement place_chunks(const fs::path& launcher_dir, std::span<const FileToWrite> build,
                       std::span<const ChunkNeed> fresh) {
  struct Count {
    std::uint32_t places = 0;
    bool fresh = false;
  };
  std::unordered_map<std::string_view, Count> counts;
  for (const auto& item : build) {
    if (item.file->chunks.size() < 2) continue;
    for (const auto& chunk : item.file->chunks) counts.try_emplace(chunk.sha256);
  }
  Placement placement;
  if (counts.empty()) return placement;
  for (const auto& item : build) {
    for (const auto& chunk : item.file->chunks) {
      if (const auto it = counts.find(chunk.sha256); it != counts.end()) ++it->second.places;
    }
  }
  for (const auto& chunk : fresh) {
    if (const auto it = counts.find(chunk.sha256); it != counts.end()) it->second.fresh = true;
  }
  const auto goes_in_place = [&](const contracts::ChunkRef& chunk) {
    const auto it = counts.find(chunk.sha256);
    return it != counts.end() && it->second.places == 1 && it->second.fresh;
  };
  std::size_t count = 0;
  for (const auto& item : build) {
    if (item.file->chunks.size() < 2) continue;
    count += static_cast<std::size_t>(std::ranges::count_if(item.file->chunks, goes_in_place));
  }
  placement.places.reserve(count);
  for (const auto& item : build) {
    if (item.file->chunks.size() < 2) continue;
    const auto tmp = tmp_path(launcher_dir, item);
    bool any = false;
    for (const auto& chunk : item.file->chunks) {
      if (!goes_in_place(chunk)) continue;
      placement.places.push_back({tmp, chunk.offset});
      placement.of.emplace(chunk.sha256, &placement.places.back());
      any = true;
    }
    if (any) placement.files.push_back(item);
  }
  return placement;
}

// Makes the file's tmp at its full size for the download to write its placed chunks into. A tmp an
// earlier run left is kept when it is a plain file of one name; its placed chunks that check out there
// are added to `intact` and not fetched again, whatever else it holds is written over.
Result<void> make_place(const FileToWrite& item, const fs::path& launcher_dir, const Placement& placement,
                        std::string& buffer, std::unordered_set<std::string_view>& intact) {
  const auto& file = *item.file;
  const auto tmp = tmp_path(launcher_dir, item);
  Fd kept(open_own_file(tmp));
  struct stat st {};
  if (kept.ok() && ::fstat(kept.get(), &st) == 0) {
    for (const auto& chunk : file.chunks) {
      if (!placement.of.contains(chunk.sha256) ||
          chunk.offset + chunk.size > static_cast<std::uint64_t>(st.st_size))
        continue;
      const auto bytes = read_exact_into(kept.get(), chunk.offset, chunk.size, buffer);
      if (bytes && sha_hex(*bytes) == chunk.sha256) intact.insert(chunk.sha256);
    }
  }
  // Anything else standing there (a second name of a chunk file, a link) is never written through.
  if (!kept.ok()) {
    ::unlink(tmp.c_str());
    st.st_size = 0;
  }
  Fd fd(kept.ok() ? kept.release()
                  : ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.ok()) return std::unexpected(CoreError::io(last_error()));
  if (static_cast<std::uint64_t>(st.st_size) != file.size &&
      ::ftruncate(fd.get(), static_cast<off_t>(file.size)) != 0)
    return std::unexpected(CoreError::io(last_error()));
  return {};
}

// The download list's positions in the order of the chunks' names.
std::vector<std::uint32_t> by_name_of(std::span<const download::ChunkWant> wants) {
  std::vector<std::uint32_t> by_name(wants.size());
  for (std::uint32_t i = 0; i < by_name.size(); ++i) by_name[i] = i;
  std::ranges::sort(by_name, {}, [&](std::uint32_t i) { return wants[i].sha256; });
  return by_name;
}

// For each file, how many of the download's chunks it waits for: up to and including the last of its own
// in `wants`, none when the download brings none of them.
std::vector<std::uint32_t> waits_of(std::span<const FileToWrite> build,
                                    std::span<const download::ChunkWant> wants,
                                    std::span<const std::uint32_t> by_name) {
  const auto name_of = [&](std::uint32_t i) { return wants[i].sha256; };
  std::vector<std::uint32_t> after(build.size(), 0);
  for (std::size_t i = 0; i < build.size(); ++i) {
    for (const auto& chunk : build[i].file->chunks) {
      for (const auto at : std::ranges::equal_range(by_name, std::string_view(chunk.sha256), {}, name_of))
        after[i] = std::max(after[i], at + 1);
    }
  }
  return after;
}

// Per file of the list, built in its order: it is one whole chunk and the last file of the list to use
// that chunk, so every other user has copied it by then and the file can take the chunk file itself.
std::vector<bool> takers(std::span<const FileToWrite> build) {
  struct Use {
    std::string_view sha256;
    std::uint32_t file;
  };
  std::size_t count = 0;
  for (const auto& item : build) count += item.file->chunks.size();
  std::vector<Use> uses;
  uses.reserve(count);
  for (std::uint32_t i = 0; i < build.size(); ++i) {
    for (const auto& chunk : build[i].file->chunks) uses.push_back({chunk.sha256, i});
  }
  std::ranges::sort(uses, [](const Use& a, const Use& b) {
    return a.sha256 != b.sha256 ? a.sha256 < b.sha256 : a.file < b.file;
  });
  std::vector<bool> takes(build.size(), false);
  for (std::size_t k = 0; k < uses.size(); ++k) {
    const bool last = k + 1 == uses.size() || uses[k + 1].sha256 != uses[k].sha256;
    if (last && is_whole_chunk(*build[uses[k].file].file)) takes[uses[k].file] = true;
  }
  return takes;
}

}  // namespace

download::FetchContext StageContext::fetch_context() {
  return download::FetchContext{job->storage, job->limiter, job->retry, *links,    chunks_dir,
                                job->control, job->tracker, job->now,   job->sleep};
}

StageContext stage_context(JobContext& job, std::string build_id, std::vector<std::string_view> fetch_shas) {
  StageContext stage;
  stage.chunks_dir = job.game_dir / ".tarvel" / "staging" / "chunks";
  stage.links = std::make_unique<download::ChunkLinks>(std::move(build_id), job.source, std::move(fetch_shas),
                                                       job.link_now);
  stage.links->park_with(job.park);
  stage.job = &job;
  return stage;
}

fs::path staged_path(const fs::path& launcher_dir, const FileToWrite& file) {
  return launcher_dir / "staging" / "files" / (file.file->sha256 + "-" + std::to_string(file.index));
}

bool file_matches(const fs::path& path, const contracts::ManifestFile& file) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (static_cast<std::uint64_t>(st.st_size) != file.size) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const auto digest = download::fetch::sha256_file(fd);
  return digest && *digest == file.sha256;
}

bool staged_file_complete(const fs::path& launcher_dir, const FileToWrite& file) {
  return file_matches(staged_path(launcher_dir, file), *file.file);
}

std::optional<std::string> check_chunk_file(const StageContext& stage, const std::string& sha256,
                                            std::uint64_t size) {
  const auto path = stage.chunks_dir / sha256;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.ok()) return std::nullopt;
  struct stat st {};
  std::optional<std::string> bytes;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == size) {
    bytes = read_exact(fd.get(), 0, size);
  }
  if (bytes && sha_hex(*bytes) == sha256) return bytes;
  ::unlink(path.c_str());
  return std::nullopt;
}

std::optional<std::string> read_installed_chunk(const fs::path& game_dir, const std::string& path,
                                                std::uint64_t offset, std::uint64_t size,
                                                const std::string& sha256) {
  const auto joined = safe_path::check_inside(game_dir, path);
  if (!joined) return std::nullopt;
  struct stat st {};
  if (::lstat(joined->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  Fd fd(::open(joined->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.ok()) return std::nullopt;
  auto bytes = read_exact(fd.get(), offset, size);
  if (!bytes || sha_hex(*bytes) != sha256) return std::nullopt;
  return bytes;
}

void remove_staging(const fs::path& game_dir) {
  std::error_code ignored;
  // remove_all deletes a link itself and never what it points to.
  fs::remove_all(game_dir / ".tarvel" / "staging", ignored);
}

void remove_staging(const StageContext& stage) {
  remove_staging(stage.job->game_dir);
}

std::vector<FileToWrite> files_still_to_build(std::span<const FileToWrite> files, const StageContext& stage) {
  const auto launcher_dir = stage.job->game_dir / ".tarvel";
  std::vector<FileToWrite> out;
  for (const auto& file : files) {
    if (!staged_file_complete(launcher_dir, file)) out.push_back(file);
  }
  return out;
}

std::vector<ChunkNeed> still_needed_chunks(std::span<const ChunkNeed> fetch,
                                           const std::unordered_set<std::string_view>& needed,
                                           const ChunkMap& reused) {
  std::vector<ChunkNeed> out;
  for (const auto& chunk : fetch) {
    if (needed.contains(chunk.sha256) && (reused.empty() || !reused.contains(std::string(chunk.sha256))))
      out.push_back(chunk);
  }
  return out;
}

Result<ApplyOutcome> apply_build(StageContext& stage, std::span<const FileToWrite> files,
                                 std::span<const ChunkNeed> fetch) {
  JobContext& job = *stage.job;
  const auto launcher_dir = job.game_dir / ".tarvel";
  const auto build = files_still_to_build(files, stage);
  return_taken_chunks(stage, launcher_dir, build);
  auto takes = takers(build);
  // A big build holds a few hundred thousand chunk names: each list below lives only while it is used.
  auto candidates = [&] {
    std::unordered_set<std::string_view> needed;
    for (const auto& item : build) {
      for (const auto& chunk : item.file->chunks) needed.insert(chunk.sha256);
    }
    return still_needed_chunks(fetch, needed, stage.reused);
  }();
  // The chunks only files an earlier run of the job finished need were brought by that run: they stay in
  // both counts, so a resumed job's progress goes on from where the paused one stood.
  std::uint64_t brought = 0;
  for (const auto& chunk : fetch) brought += chunk.size;
  for (const auto& chunk : candidates) brought -= chunk.size;

  // Each candidate's files are looked at once: its ".part" length, and whether it is complete.
  std::vector<std::uint64_t> parts;
  parts.reserve(candidates.size());
  std::uint64_t need = 0;
  for (const auto& item : build) need += item.file->size;
  for (const auto& chunk : candidates) {
    parts.push_back(download::fetch::part_len(stage.chunks_dir, chunk.sha256));
    need += chunk.size > parts.back() ? chunk.size - parts.back() : 0;
  }
  if (job.free_space) {
    if (const auto free = job.free_space(job.game_dir); free && *free < need) {
      return std::unexpected(CoreError::not_enough_space(need, *free));
    }
  }

  std::vector<ChunkNeed> fresh;  // to download, with nothing of it in the chunks folder yet
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (parts[i] == 0 && !download::fetch::has_chunk(stage.chunks_dir, candidates[i].sha256))
      fresh.push_back(candidates[i]);
  }
  auto placement = place_chunks(launcher_dir, build, fresh);
  std::vector<ChunkNeed>().swap(fresh);

  if (auto made = staging_dirs(job.game_dir, {"chunks"}); !made) return std::unexpected(made.error());
  if (!build.empty()) {
    if (auto made = staging_dirs(job.game_dir, {"files"}); !made) return std::unexpected(made.error());
  }
  std::unordered_set<std::string_view> intact;  // placed chunks found whole in a tmp an earlier run left
  {
    std::string buffer;
    for (const auto& item : placement.files) {
      if (auto ok = control_check(job.control); !ok) return std::unexpected(ok.error());
      if (auto made = make_place(item, launcher_dir, placement, buffer, intact); !made)
        return std::unexpected(made.error());
    }
  }

  std::uint64_t total = brought;
  std::uint64_t done = brought;
  std::vector<download::ChunkWant> wants;
  ApplyOutcome outcome{0, 0};
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& chunk = candidates[i];
    total += chunk.size;
    const auto place = placement.of.find(chunk.sha256);
    if (place != placement.of.end() && intact.contains(chunk.sha256)) {
      done += chunk.size;
    } else if (place != placement.of.end()) {
      outcome.bytes_downloaded += chunk.size;
      wants.push_back({chunk.sha256, chunk.size, place->second});
    } else if (download::fetch::has_chunk(stage.chunks_dir, chunk.sha256)) {
      done += chunk.size;
    } else {
      done += std::min(chunk.size, parts[i]);
      outcome.bytes_downloaded += chunk.size;
      wants.push_back({chunk.sha256, chunk.size});
    }
  }
  outcome.chunks_downloaded = wants.size();
  std::vector<ChunkNeed>().swap(candidates);
  std::vector<std::uint64_t>().swap(parts);
  job.tracker.set_phase(download::ProgressPhase::Downloading, done, total);

  // Opened before any chunk is written: the assembly's flushes then report any write-back error since.
  const auto staging = launcher_dir / "staging";
  Fd sync_fd(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!sync_fd.ok()) return std::unexpected(CoreError::io(last_error()));
  std::uint64_t build_size = 0;
  for (const auto& item : build) build_size += item.file->size;
  const auto by_name = by_name_of(wants);
  const auto after = waits_of(build, wants, by_name);
  Arrivals arrivals(wants.size());
  Written written(job.tracker);
  Assembly run{stage,   launcher_dir, wants, by_name, std::move(takes), {}, StagedBatch(sync_fd.get()),
               written, arrivals,     {}};
  for (const auto& [sha, place] : placement.of) run.placed.insert(sha);

  // The files are built beside the download, each once its chunks are in, so the hashing and copying
  // of the assembly and the disk's write-back overlap the transfers.
  Result<void> built;
  Result<void> downloaded;
  {
    std::jthread assembly([&] { built = build_files(run, build, after); });
    // Ends the download for the assembly however this block is left, before the thread is joined.
    struct Ending {
      Arrivals& arrivals;
      bool whole = false;
      ~Ending() { arrivals.over(whole); }
    } ending{arrivals};
    auto ctx = stage.fetch_context();
    downloaded = download::fetch::fetch_chunks(ctx, wants, job.connections,
                                               [&](std::size_t index) { arrivals.arrived(index); });
    if (downloaded) downloaded = control_check(job.control);
    if (downloaded) {
      job.tracker.flush();
      written.begin(build_size);
    }
    ending.whole = downloaded.has_value();
  }
  if (!downloaded) return std::unexpected(downloaded.error());
  if (!built) return std::unexpected(built.error());
  job.tracker.flush();
  return outcome;
}

}  // namespace tarvel::install::apply
