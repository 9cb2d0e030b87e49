#pragma once
// Files written whole and closed, flushed to the disk together: one flush of their file system for a
// batch of them costs one journal commit, where a flush per file cost one each. The install's staging
// and the save restore's staging both pass through it. Owned by one thread; a full batch is flushed
// (and its files named) on a thread of its own while the next one is built.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

namespace tarvel::folders {

class FlushBatch {
 public:
  /// Why a batch failed: the system's error of a step, or, when `replaced` names a path, that the file
  /// checked by its inode there is no longer the one that was flushed.
  struct Error {
    std::error_code code;
    std::filesystem::path replaced;
  };
  using Result = std::expected<void, Error>;

  /// `sync_fd`: a folder on the files' file system, opened before any of their bytes were written, so
  /// its flush reports every write-back error since. The caller keeps it open while the batch lives.
  /// How much a batch takes before it is flushed: by default 1,024 files or 256 MiB, bounding the work a
  /// cut run loses and the bytes one flush waits for.
  struct Limits {
    std::size_t files = 1024;
    std::uint64_t bytes = 256ULL << 20;
  };

  explicit FlushBatch(int sync_fd) : FlushBatch(sync_fd, Limits{}) {}
  FlushBatch(int sync_fd, Limits limits);
  ~FlushBatch();
  FlushBatch(const FlushBatch&) = delete;
  FlushBatch& operator=(const FlushBatch&) = delete;

  /// Takes the written file `fd` (and closes it here: the flush is by file system, not by file). Once
  /// flushed, `from` is renamed to `named`, unless `named` is empty (the file already has its name).
  /// With `check_inode`, the file found at `named` after the rename must be the one flushed. A file on
  /// another file system than `sync_fd`'s is flushed on its own here. Fails with the system's error.
  Result add(int fd, std::filesystem::path from, std::filesystem::path named, std::uint64_t size,
             bool check_inode = false);
  /// Whether the batch is as big as one flush should wait for.
  [[nodiscard]] bool full() const;
  /// Hands the batch to be flushed and named once the one before it is done; answers how that one
  /// ended. After a failed flush nothing more is named.
  Result commit();
  /// Commits what is left and waits until every file handed over is flushed and named.
  Result finish();

 private:
  struct Entry {
    std::filesystem::path from;
    std::filesystem::path named;
    dev_t dev;
    ino_t ino;
    bool check_inode;
  };

  Result settle();
  [[nodiscard]] Result flush_and_name(const std::vector<Entry>& entries) const;

  int sync_fd_;
  Limits limits_;
  dev_t sync_dev_ = 0;
  bool sync_dev_known_ = false;
  std::vector<Entry> entries_;
  std::uint64_t bytes_ = 0;
  Result flushed_;  ///< how the batch in flight ended; written by its thread before it ends
  std::jthread flushing_;
};

}  // namespace tarvel::folders
