// Downloads a 1 GiB installer from a loopback server through the self-update's download, then hashes the
// same bytes with sha256sum: throughput and peak memory of the one beside the other.

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tarvel/contracts/sha256.hpp"
#include "tarvel/update/http.hpp"

// Checks and times a 1 GiB update download against an independent hash of the same file. The
// expected digest is computed first from generated blocks, then a forked child serves those same
// blocks over loopback while the parent downloads them into a temporary folder. Both sides
// regenerate the content from the block index, so neither holds the gigabyte in memory. The file
// on disk is finally hashed by the external tool, and the exit status is 0 only if the two digests
// agree.
extern char** environ;

namespace {

constexpr std::uint64_t kSize = 1ULL << 30;
// Must divide kSize exactly: 2^30 / 65,536 gives 16,384 whole blocks, so the bytes hashed and sent
// add up to the announced Content-Length.
constexpr std::size_t kBlock = 65'536;

// Depends on the index alone, so the parent's digest and the child's response agree without
// sharing data. Block 0 begins 0, 7, 14 and block 1 begins 131, 138, 145; the modulus makes the
// blocks repeat after 251.
std::array<char, kBlock> pattern_block(std::uint64_t index) {
  std::array<char, kBlock> block{};
  for (std::size_t i = 0; i < kBlock; ++i) block[i] = static_cast<char>((index * 131 + i * 7) % 251);
  return block;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Linux gives ru_maxrss in KiB as a high-water mark that never falls, so the difference of two
// calls shows only growth beyond the earlier peak.
long peak_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Serves one GET with the pattern bytes from a child process, so the server's memory is not ours.
pid_t serve_once(int listener) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int peer = accept(listener, nullptr, nullptr);
  std::string request;
  char c = 0;
  while (request.find("\r\n\r\n") == std::string::npos && read(peer, &c, 1) == 1) request += c;
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) + "\r\nConnection: close\r\n\r\n";
  // The child leaves through _exit on every path, so it neither runs the parent's exit handlers
  // nor flushes copied stdio buffers.
  if (write(peer, head.data(), head.size()) < 0) _exit(1);
  for (std::uint64_t b = 0; b < kSize / kBlock; ++b) {
    const auto block = pattern_block(b);
    std::size_t sent = 0;
    while (sent < kBlock) {
      // A socket write may take only part of the block, so the loop resumes at the first unsent
      // byte.
      const auto n = write(peer, block.data() + sent, kBlock - sent);
      if (n <= 0) _exit(1);
      sent += static_cast<std::size_t>(n);
    }
  }
  close(peer);
  _exit(0);
}

std::string run_sha256sum(const std::string& path) {
  int out[2];
  if (pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string arg0 = "sha256sum";
  std::string arg1 = path;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  const int error = posix_spawnp(&pid, "sha256sum", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end has to go before the read loop, or read would never report end of file.
  close(out[1]);
  std::string text;
  char buffer[256];
  ssize_t n = 0;
  while (error == 0 && (n = read(out[0], buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  if (error == 0) waitpid(pid, nullptr, 0);
  // The tool prints 64 hex digits before the file name. A failed spawn leaves the text empty,
  // which then compares as a mismatch.
  return text.substr(0, 64);
}

}  // namespace

int main() {
  tarvel::contracts::Sha256Hasher hasher;
  for (std::uint64_t b = 0; b < kSize / kBlock; ++b) {
    const auto block = pattern_block(b);
    hasher.update(std::string_view(block.data(), block.size()));
  }
  const std::string digest = hasher.finish_hex();

  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is still zero here, so the kernel picks a free one and getsockname writes it back
  // into address. Listening before the fork lets a connection queue until the child accepts it.
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::fputs("update_download: no loopback socket\n", stderr);
    return 1;
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  const pid_t server = serve_once(listener);
  close(listener);

  // Everything this run writes stays in its own new folder, under $TMPDIR when that is set.
  const char* tmpdir = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") + "/tarvel-update-bench-XXXXXX";
  // mkdtemp replaces the six X characters in place, so pattern holds the real folder name only
  // after this call.
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  const std::filesystem::path folder = pattern;
  struct RemoveFolder {
    std::filesystem::path path;
    ~RemoveFolder() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } remove_folder{folder};
  tarvel::contracts::LauncherUpdate update;
  update.version = "9.9.9";
  update.url = base + "/installer";
  update.sha256 = digest;
  update.size = kSize;
  const auto client = tarvel::update::agent(
      base, "tarvel-launcher/0.1.0",
      tarvel::update::AgentOptions{.env = [](std::string_view) { return std::optional<std::string>(); }});

  const long peak_before = peak_kib();
  const auto start = std::chrono::steady_clock::now();
  auto done = tarvel::update::download(client, update, folder, {});
  const double download_s = seconds_since(start);
  const long peak_after = peak_kib();
  waitpid(server, nullptr, 0);
  if (!done) {
    std::fprintf(stderr, "update_download: %s\n", done.error().message().c_str());
    return 1;
  }

  const auto hash_start = std::chrono::steady_clock::now();
  const std::string baseline = run_sha256sum(done->path.string());
  const double hash_s = seconds_since(hash_start);

  const double mib = static_cast<double>(kSize) / (1024.0 * 1024.0);
  std::printf(
      "update download: %llu bytes in %.2f s (%.0f MiB/s), peak memory %ld MiB (+%ld MiB while "
      "downloading)\n",
      static_cast<unsigned long long>(kSize), download_s, mib / download_s, peak_after / 1024,
      (peak_after - peak_before) / 1024);
  std::printf("sha256sum of the same bytes: %.2f s (%.0f MiB/s); digests %s\n", hash_s, mib / hash_s,
              baseline == digest ? "match" : "differ");
  return baseline == digest ? 0 : 1;
}
