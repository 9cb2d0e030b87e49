/*
 * Repeats the system's read and write calls, which may move fewer bytes than asked, until the
 * whole range is done. Interrupted calls are retried; another failure gives the system's error,
 * and bytes written before it stay written. The versions that take an offset leave the
 * descriptor's own position alone.
 */
#include "tarvel/folders/write_all.hpp"

#include <unistd.h>

#include <cerrno>

#include "tarvel/errors/io_error.hpp"

namespace tarvel::folders {

// Call this straight after the failing call, before another one can change errno.
std::error_code last_error() {
  return {errno, std::system_category()};
}

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    // Without this, a write that makes no progress would loop forever.
    if (written == 0) return std::unexpected(make_error_code(errors::IoFailure::WriteZero));
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

std::expected<void, std::error_code> write_all_at(int fd, std::string_view bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (written == 0) return std::unexpected(make_error_code(errors::IoFailure::WriteZero));
    bytes.remove_prefix(static_cast<std::size_t>(written));
    offset += static_cast<std::uint64_t>(written);
  }
  return {};
}

std::expected<std::size_t, std::error_code> read_all_at(int fd, char* out, std::size_t length,
                                                        std::uint64_t offset) {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t got = ::pread(fd, out + done, length - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    // The end of the file is no error: a result below length tells the caller that the file ended
    // first.
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

}  // namespace tarvel::folders
