#pragma once
// An owned file descriptor, closed on every path out of its scope.

#include <unistd.h>

#include <utility>

namespace tarvel::folders {

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  /// Hands the descriptor to the caller, who closes it from then on.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace tarvel::folders
