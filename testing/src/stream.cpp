/*
 * Moves bytes over plain sockets and holds the fallback for sending files, plus two process-level
 * helpers. The loops carry on after partial writes and interrupted calls, so a caller sees either
 * full success or false.
 */
#include "stream.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace tarvel::testing::detail {
namespace {

class PlainStream final : public Stream {
 public:
  explicit PlainStream(int fd) : fd_(fd) {}

  long read_some(char* data, std::size_t size) override {
    for (;;) {
      const auto got = ::recv(fd_, data, size, 0);
      if (got < 0 && errno == EINTR) continue;
      return static_cast<long>(got);
    }
  }

  bool write_all(std::string_view data) override {
    while (!data.empty()) {
      const auto sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // Straight from the file's pages to the socket: no copy through this process.
  bool write_file(int file, std::uint64_t offset, std::size_t size) override {
    auto at = static_cast<off_t>(offset);
    while (size > 0) {
      // Advances `at`, not the file's own offset, so connections can share one descriptor. A
      // result of 0 means the file ended early.
      const auto sent = ::sendfile(fd_, file, &at, size);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) return false;
      size -= static_cast<std::size_t>(sent);
    }
    return true;
  }

 private:
  int fd_;
};

}  // namespace

// For streams that must pass the bytes through `write_all`, such as TLS. Holds the whole piece in
// memory, so callers should keep `size` modest.
bool Stream::write_file(int file, std::uint64_t offset, std::size_t size) {
  std::vector<char> piece(size);
  if (::pread(file, piece.data(), size, static_cast<off_t>(offset)) != static_cast<ssize_t>(size))
    return false;
  return write_all(std::string_view(piece.data(), size));
}

std::unique_ptr<Stream> make_plain_stream(int fd) {
  return std::make_unique<PlainStream>(fd);
}

// MSG_NOSIGNAL covers just `send`; `sendfile` and OpenSSL's socket writes have no such flag.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

void fatal(std::string_view what) {
  // Copied because a string_view need not end in a null byte.
  std::fprintf(stderr, "testkit: %s\n", std::string(what).c_str());
  std::abort();
}

}  // namespace tarvel::testing::detail
