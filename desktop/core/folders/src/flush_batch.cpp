#include "tarvel/folders/flush_batch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "tarvel/folders/unique_fd.hpp"
#include "tarvel/folders/write_all.hpp"

namespace tarvel::folders {
namespace {

// A big file's write-back starts as it joins, so the batch's flush mostly finds it done; small files are
// left to the flush, which writes them out together rather than one request each.
constexpr std::uint64_t kEarlyWriteBytes = 1ULL << 20;

std::unexpected<FlushBatch::Error> failed(std::error_code code) {
  return std::unexpected(FlushBatch::Error{code, {}});
}

}  // namespace

// Files are closed as they join, so a batch holds no descriptors.
FlushBatch::FlushBatch(int sync_fd, Limits limits) : sync_fd_(sync_fd), limits_(limits) {
  struct stat info {};
  if (::fstat(sync_fd, &info) == 0) {
    sync_dev_ = info.st_dev;
    sync_dev_known_ = true;
  }
}

FlushBatch::~FlushBatch() = default;

FlushBatch::Result FlushBatch::add(int fd, std::filesystem::path from, std::filesystem::path named,
                                   std::uint64_t size, bool check_inode) {
  const UniqueFd file(fd);
  struct stat held {};
  if (::fstat(file.get(), &held) != 0) return failed(last_error());
  // A file below a mount point of another file system is out of the batch's flush: it is flushed alone.
  if (!sync_dev_known_ || held.st_dev != sync_dev_) {
    if (::fsync(file.get()) != 0) return failed(last_error());
  } else if (size >= kEarlyWriteBytes) {
    ::sync_file_range(file.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  }
  entries_.push_back({std::move(from), std::move(named), held.st_dev, held.st_ino, check_inode});
  bytes_ += size;
  return {};
}

bool FlushBatch::full() const {
  return entries_.size() >= limits_.files || bytes_ >= limits_.bytes;
}

FlushBatch::Result FlushBatch::commit() {
  auto before = settle();
  std::vector<Entry> entries;
  entries.swap(entries_);
  bytes_ = 0;
  if (!before || entries.empty()) return before;
  flushing_ = std::jthread([this, entries = std::move(entries)] { flushed_ = flush_and_name(entries); });
  return before;
}

FlushBatch::Result FlushBatch::finish() {
  auto before = commit();
  auto last = settle();
  return before ? last : before;
}

FlushBatch::Result FlushBatch::settle() {
  if (flushing_.joinable()) flushing_.join();
  return std::exchange(flushed_, Result{});
}

FlushBatch::Result FlushBatch::flush_and_name(const std::vector<Entry>& entries) const {
  if (::syncfs(sync_fd_) != 0) return failed(last_error());
  for (const auto& entry : entries) {
    if (entry.named.empty()) continue;
    if (::rename(entry.from.c_str(), entry.named.c_str()) != 0) return failed(last_error());
    // A file that kept another name until here: what was renamed must be the file that was checked and
    // flushed, not something put in its place meanwhile.
    struct stat now {};
    if (entry.check_inode &&
        (::lstat(entry.named.c_str(), &now) != 0 || now.st_ino != entry.ino || now.st_dev != entry.dev)) {
      ::unlink(entry.named.c_str());
      return std::unexpected(Error{std::make_error_code(std::errc::file_exists), entry.from});
    }
  }
  return {};
}

}  // namespace tarvel::folders
