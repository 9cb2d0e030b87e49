/*
 * Plants files that can stall a careless reader, and checks that a piece of code finishes without
 * getting stuck on one.
 */
#include "tarvel/testing/odd_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

namespace tarvel::testing {

namespace fs = std::filesystem;

std::string_view odd_file_name(OddFile kind) {
  return kind == OddFile::Fifo ? "a FIFO" : "a link to /dev/zero";
}

void plant_odd_file(const fs::path& at, OddFile kind) {
  std::error_code ec;
  fs::create_directories(at.parent_path(), ec);
  // Removing a link leaves its target alone. Errors here are ignored because a leftover entry
  // makes the creation below fail and abort.
  fs::remove_all(at, ec);
  const int made = kind == OddFile::Fifo ? ::mkfifo(at.c_str(), 0600) : ::symlink("/dev/zero", at.c_str());
  if (made != 0) {
    std::perror(at.c_str());
    std::abort();
  }
}

bool ends_without_waiting_on(const std::function<void()>& subject, const fs::path& fifo) {
  // Shared with the thread, so the promise outlives this call if the thread is detached.
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  std::thread thread([subject, done] {
    subject();
    done->set_value();
  });
  if (ended.wait_for(std::chrono::minutes(1)) == std::future_status::ready) {
    thread.join();
    return true;
  }
  if (fifo.empty()) {
    thread.detach();
    return false;
  }
  // Every reader that waits on the FIFO meets a writer that leaves at once: its open returns and its read
  // ends.
  while (ended.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    // With O_NONBLOCK the open fails at once when no reader is there, instead of waiting for one.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  thread.join();
  return false;
}

}  // namespace tarvel::testing
