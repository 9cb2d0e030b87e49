#pragma once
// A storage server for chunk downloads on 127.0.0.1: chunks by SHA-256 from memory or from files, signed
// links with an expiry checked against its own settable clock, per-chunk fault scripts, and a log of
// every request. HTTP/1.1 with keep-alive, plain or TLS. Never used by product code.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvel::testing {

/// One scripted misbehaviour, used by one request for its chunk. Fields combine.
struct StorageFault {
  int status = 0;                              ///< answer this status with an empty body (403, 503, 416, ...)
  std::chrono::milliseconds delay{0};          ///< wait this long before answering
  bool full_to_range = false;                  ///< 200 with the whole chunk even to a Range request
  std::optional<std::string> content_range{};  ///< a 206 announcing this Content-Range
  bool no_content_range = false;               ///< a 206 without Content-Range
  std::size_t extra_bytes = 0;                 ///< send this many bytes more than the chunk holds
  std::optional<std::size_t> close_after{};    ///< close the connection after this many body bytes
  std::optional<std::size_t> stall_after{};  ///< stop sending after this many body bytes, until `stall` ends
  std::chrono::milliseconds stall{0};        ///< (or until the server stops)
  std::optional<std::size_t> hold_after{};   ///< stop after this many body bytes until `release()`
  std::uint64_t throttle = 0;                ///< bytes per second for this answer (0: as fast as it goes)
};

struct StorageRequest {
  std::string path;  ///< "/chunks/<sha>"
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  int status = 0;
  std::uint64_t bytes_sent = 0;  ///< body bytes
  /// The first header of that name (case-insensitive), or none.
  std::optional<std::string> header(std::string_view name) const;
};

class TestAuthority;

class FakeStorage {
 public:
  /// Plain HTTP.
  FakeStorage();
  /// HTTPS with a server certificate signed by `authority`.
  explicit FakeStorage(const TestAuthority& authority);
  ~FakeStorage();
  FakeStorage(const FakeStorage&) = delete;
  FakeStorage& operator=(const FakeStorage&) = delete;

  std::string base_url() const;
  void add_chunk(const std::string& sha256, std::string bytes);
  /// A chunk served from `size` bytes of `file` at `offset` (GiB-sized builds stay on disk).
  void add_chunk_file(const std::string& sha256, const std::filesystem::path& file, std::uint64_t offset,
                      std::uint64_t size);
  /// "<base>/chunks/<sha>?exp=<unix>&sig=<hmac>": refused (403 unless `set_expired_status`) once the
  /// storage clock reaches `exp`.
  std::string sign_url(std::string_view sha256, std::int64_t expires_unix) const;
  /// The status an expired link is refused with (403 until set; a bad signature is always 403).
  void set_expired_status(int status);
  /// The storage's clock in Unix seconds; the system clock until set.
  void set_now(std::int64_t unix_secs);
  /// The storage's time for link expiry: the one set, else this computer's.
  std::int64_t now_secs() const;
  /// Faults for the next requests of a chunk, one per request in order.
  void script(const std::string& sha256, std::vector<StorageFault> faults);
  /// A rate for every answer without a fault of its own (0: unlimited).
  void set_throttle(std::uint64_t bytes_per_second);
  /// Lets every held answer go on.
  void release();
  /// Holds each answer before its status line until `count` requests are open at once, then lets them
  /// all go and holds nothing more; also lets go once `deadline` has passed since the first held one (a
  /// client that never opens that many). Makes the overlap of concurrent requests certain, not likely.
  void hold_until_open(std::size_t count, std::chrono::milliseconds deadline);
  /// Called with each request once its status is decided (before the body goes out), on the
  /// connection's thread and without the storage's lock.
  void set_observer(std::function<void(const StorageRequest&)> observer);

  std::vector<StorageRequest> log() const;
  std::vector<StorageRequest> requests_for(std::string_view sha256) const;
  /// The most chunk requests ever answered at once.
  std::size_t max_open() const;
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvel::testing
