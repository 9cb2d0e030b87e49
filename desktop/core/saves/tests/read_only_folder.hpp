#pragma once
// A sub-folder nobody may write to, for the tests of what a restore can't write: read-only for an ordinary
// user and, for root, whom modes don't stop, also immutable where the file system can mark it so.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

namespace tarvel::saves::test {

class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(std::filesystem::path dir) : dir_(std::move(dir)) {
    chmod(dir_.c_str(), 0555);
    if (geteuid() != 0) {
      held_ = true;
      return;
    }
    const int fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_IMMUTABLE_FL;
      held_ = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
      immutable_ = held_;
    }
    if (fd >= 0) close(fd);
  }
  ~ReadOnlyFolder() {
    if (immutable_) {
      const int fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      int flags = 0;
      if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        flags &= ~FS_IMMUTABLE_FL;
        (void)ioctl(fd, FS_IOC_SETFLAGS, &flags);
      }
      if (fd >= 0) close(fd);
    }
    chmod(dir_.c_str(), 0755);
  }
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;
  [[nodiscard]] bool held() const { return held_; }

 private:
  std::filesystem::path dir_;
  bool held_ = false;
  bool immutable_ = false;
};

}  // namespace tarvel::saves::test
