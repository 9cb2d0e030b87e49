#include "stream.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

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

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<Stream> make_plain_stream(int fd) {
  return std::make_unique<PlainStream>(fd);
}

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

void fatal(std::string_view what) {
  std::fprintf(stderr, "testkit: %s\n", std::string(what).c_str());
  std::abort();
}

}  // namespace tarvel::testing::detail
