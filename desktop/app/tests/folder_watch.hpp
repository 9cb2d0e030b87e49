#pragma once
// Watches a folder and every folder below it (as they stand when the watch starts) for anything that
// opens, reads or changes an entry in them. inotify sees opens, reads and writes, not stat or realpath.

#include <sys/inotify.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>

namespace tarvel::app::test {

class FolderWatch {
 public:
  explicit FolderWatch(const std::filesystem::path& root) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    constexpr std::uint32_t kTouched = IN_OPEN | IN_ACCESS | IN_MODIFY | IN_CREATE | IN_DELETE |
                                       IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE;
    ok_ = fd_ >= 0 && ::inotify_add_watch(fd_, root.c_str(), kTouched) >= 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      if (entry.is_directory() && !entry.is_symlink())
        ok_ = ok_ && ::inotify_add_watch(fd_, entry.path().c_str(), kTouched) >= 0;
    }
    (void)events();  // the walk above opened the folders
  }
  ~FolderWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  bool ok() const { return ok_; }
  /// Bytes of events seen since the last call (0: nothing touched).
  std::size_t events() const {
    alignas(inotify_event) char buffer[4096];
    std::size_t total = 0;
    for (ssize_t got = 0; (got = ::read(fd_, buffer, sizeof buffer)) > 0;)
      total += static_cast<std::size_t>(got);
    return total;
  }

 private:
  int fd_;
  bool ok_ = false;
};

}  // namespace tarvel::app::test
