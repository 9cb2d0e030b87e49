/*
 * Serves chunks over HTTP/1.1 on a loopback port to requests that carry a signed link, and
 * misbehaves where a test has scripted it to. One thread accepts connections and each connection
 * gets its own thread, which cuts request heads out of the stream and hands them to answer(). That
 * logs the request, takes the next fault for its chunk, settles a status and sends the body. Test
 * code and connection threads share the state in Impl under one mutex, and one condition variable
 * serves the waits for delays, gates, holds and stop. The mutex is released while bytes are
 * written.
 */
#include "tarvel/testing/fake_storage.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "stream.hpp"
#include "tarvel/contracts/encoding.hpp"
#include "tarvel/contracts/sha256.hpp"
#include "tarvel/testing/test_authority.hpp"

namespace tarvel::testing {

// Names compare without regard to case, since clients may write "range" or "Range". With repeated
// headers the first one wins.
std::optional<std::string> StorageRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (std::equal(key.begin(), key.end(), name.begin(), name.end(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return value;
    }
  }
  return std::nullopt;
}

namespace {

// Where a chunk's bytes come from. An empty `bytes` means the size is taken from `size` and the
// data from `file` at `offset`, so a chunk can be one slice of a bigger file.
struct Source {
  std::string bytes;  // in memory, or
  std::filesystem::path file;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// Looks for `name` followed directly by '=' at the start of a piece: in "exp=5&sig=ab", "sig"
// gives "ab" and "si" gives nothing. Values come back undecoded, and a missing name looks the same
// as an empty value.
std::string query_value(std::string_view query, std::string_view name) {
  std::size_t start = 0;
  while (start <= query.size()) {
    const auto amp = query.find('&', start);
    const auto piece =
        query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (piece.starts_with(name) && piece.size() > name.size() && piece[name.size()] == '=') {
      return std::string(piece.substr(name.size() + 1));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return {};
}

}  // namespace

struct FakeStorage::Impl {
  std::unique_ptr<detail::TlsContext> tls;
  std::function<void(const StorageRequest&)> observer;
  int listener = -1;
  std::uint16_t port = 0;
  std::string secret;
  // Guards the state that changes after start(). `tls`, `secret` and `port` are set before the
  // first connection thread exists and stay the same, so they are read without it.
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, Source> chunks;
  // Faults per chunk hash, used up from the front, one per request.
  std::map<std::string, std::deque<StorageFault>> faults;
  std::vector<StorageRequest> log;
  std::optional<std::int64_t> now;
  std::uint64_t throttle = 0;
  int expired_status = 403;
  // Counts release() calls. A held answer compares it with the value it saw when its wait began,
  // so a release that came earlier does not let it go.
  std::uint64_t release_generation = 0;
  // Answers in progress, counted from the logged head until just before the last body piece is
  // written.
  std::size_t open = 0;
  std::size_t max_open = 0;
  std::size_t gate_count = 0;  // 0: no gate, or the gate has opened
  std::chrono::milliseconds gate_deadline{0};
  // Set by the first request that reaches the gate, so the requests waiting there share one
  // deadline instead of each starting its own.
  std::optional<std::chrono::steady_clock::time_point> gate_until;
  bool stopping = false;
  std::list<int> sockets;
  std::list<std::jthread> threads;
  std::jthread acceptor;

  // Hashes the secret, then the chunk hash and the expiry with a line break between them. A link
  // therefore stops matching as soon as its hash or its expiry is edited. Needs no lock.
  std::string sign(std::string_view sha, std::int64_t exp) const {
    contracts::Sha256Hasher h;
    h.update(secret);
    h.update(std::string(sha) + "\n" + std::to_string(exp));
    return h.finish_hex();
  }

  // The caller must hold the mutex, because `now` can be set from a test at any time.
  std::int64_t now_secs() const {
    if (now) return *now;
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  // Waits until `deadline` or stop (or a release when `hold`); false when stopping.
  bool pause(std::unique_lock<std::mutex>& lock,
             std::optional<std::chrono::steady_clock::time_point> deadline, bool hold) {
    // The wait gives up `lock` while it sleeps and has it again on return, so anything read from
    // the shared state before may have changed. Reaching the deadline counts as success; without a
    // deadline only stop, or a release when `hold` is set, ends the wait.
    const auto generation = release_generation;
    const auto done = [&] { return stopping || (hold && release_generation != generation); };
    if (deadline) {
      changed.wait_until(lock, *deadline, done);
    } else {
      changed.wait(lock, done);
    }
    return !stopping;
  }

  // Runs on the connection's own thread until the client leaves, a read fails or answer() asks for
  // the end. It does not close `fd`: stop() does that after the thread has been joined.
  void serve(int fd) {
    auto stream = tls ? tls->wrap(fd) : detail::make_plain_stream(fd);
    if (!stream->start()) return;
    std::string buffer;
    for (;;) {
      std::size_t end = std::string::npos;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        char data[4096];
        const long n = stream->read_some(data, sizeof data);
        if (n <= 0) return;
        buffer.append(data, static_cast<std::size_t>(n));
      }
      const std::string head = buffer.substr(0, end);
      // Bytes after the blank line stay in the buffer as the start of the next request. Request
      // bodies are not read, so this suits requests that have none.
      buffer.erase(0, end + 4);
      if (!answer(*stream, head)) return;
    }
  }

  // Returns true when the connection can carry another request, false when it has to end, either
  // by a fault, a failed write or stop.
  bool answer(detail::Stream& stream, const std::string& head) {
    StorageRequest request;
    std::size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    const auto sp1 = first.find(' ');
    const auto sp2 = first.find(' ', sp1 + 1);
    const std::string target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    const auto qmark = target.find('?');
    request.path = target.substr(0, qmark);
    request.query = qmark == std::string::npos ? "" : target.substr(qmark + 1);
    while (line_end != std::string::npos && line_end + 2 < head.size()) {
      const auto next = head.find("\r\n", line_end + 2);
      const std::string line =
          head.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
      const auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        request.headers.emplace_back(line.substr(0, colon), value);
      }
      line_end = next;
    }
    // "/chunks/" is 8 characters long, so what follows is the hash. Other paths give an empty hash
    // and go through the same lookup.
    const std::string sha = request.path.starts_with("/chunks/") ? request.path.substr(8) : "";

    std::unique_lock lock(mutex);
    // The entry is found again by index, not by reference: other threads append to the log while
    // this one waits, and that can move its elements.
    const std::size_t index = log.size();
    log.push_back(request);
    ++open;
    max_open = std::max(max_open, open);
    // Holds requests until `gate_count` of them are open at once. With a count of 3, the first two
    // wait and the third sets the count to 0 and wakes them. When the shared deadline passes
    // first, the waiting request opens the gate itself, so a client that sends fewer requests is
    // only slowed down.
    if (gate_count != 0) {
      if (!gate_until) gate_until = std::chrono::steady_clock::now() + gate_deadline;
      if (open >= gate_count) {
        gate_count = 0;
        changed.notify_all();
      } else {
        changed.wait_until(lock, *gate_until, [&] { return stopping || gate_count == 0; });
        gate_count = 0;
        changed.notify_all();
      }
    }
    StorageFault fault;
    // The fault is taken before the link is checked, so a request that ends in 404 or 403 uses one
    // up too.
    if (auto it = faults.find(sha); it != faults.end() && !it->second.empty()) {
      fault = it->second.front();
      it->second.pop_front();
    }
    const auto chunk = chunks.find(sha);
    const auto exp_text = query_value(request.query, "exp");
    std::int64_t exp = 0;
    try {
      exp = exp_text.empty() ? 0 : std::stoll(exp_text);
    } catch (...) {
      exp = 0;
    }
    // The signature is recomputed from the expiry in the link, then compared. A text that is not a
    // number counts as 0 here.
    const bool signature_ok = !exp_text.empty() && query_value(request.query, "sig") == sign(sha, exp);
    // The expiry second itself is already too late: with exp=1000 the link works at 999 and not at
    // 1000.
    const bool signed_ok = signature_ok && exp > now_secs();
    const std::uint64_t rate = fault.throttle != 0 ? fault.throttle : throttle;

    int status = 200;
    std::string extra_headers;
    std::uint64_t from = 0;
    std::uint64_t size = 0;
    // The order decides which failure a client sees: an unknown chunk, then a bad signature, then
    // an expired link, and only a request that passes those gets the scripted status.
    if (chunk == chunks.end()) {
      status = 404;
    } else if (!signed_ok) {
      status = signature_ok ? expired_status : 403;
    } else if (fault.status != 0) {
      status = fault.status;
    } else {
      size = chunk->second.bytes.empty() ? chunk->second.size : chunk->second.bytes.size();
      const auto range = request.header("Range");
      if (range && range->starts_with("bytes=") && !fault.full_to_range) {
        // The number ends at the dash, so "bytes=100-" gives 100 and the answer runs from there to
        // the end of the chunk.
        from = std::stoull(range->substr(6));
        if (from >= size) {
          status = 416;
        } else {
          status = 206;
        }
      }
      // Either Content-Range fault makes the answer a 206, also for a request without a Range.
      // Otherwise the header tells the truth: start 100 in a chunk of 1000 bytes gives "bytes
      // 100-999/1000".
      if (status == 206 || (fault.content_range || fault.no_content_range)) {
        status = 206;
        if (fault.content_range) {
          extra_headers = "Content-Range: " + *fault.content_range + "\r\n";
        } else if (!fault.no_content_range) {
          extra_headers = "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(size - 1) +
                          "/" + std::to_string(size) + "\r\n";
        }
      }
    }
    // Written before the delay, so a test can see the status of an answer that is still being held
    // back.
    log[index].status = status;
    if (fault.delay.count() > 0 && !pause(lock, std::chrono::steady_clock::now() + fault.delay, false)) {
      --open;
      return false;
    }
    // Copies are taken under the lock because the sending below runs without it, while tests may
    // replace chunks or the observer and other requests extend the log.
    const Source source = status == 200 || status == 206 ? chunk->second : Source{};
    const auto watch = observer;
    const StorageRequest logged = log[index];
    lock.unlock();
    // Called without the lock, so an observer may use the public methods, for example to script
    // the next fault. It runs before the head is sent.
    if (watch) watch(logged);

    // Extra bytes are announced in Content-Length too: 1000 bytes from 100 with 10 extra gives
    // 910. The part past the chunk's end is filled with 'x'.
    const std::uint64_t body_size = (status == 200 || status == 206) ? size - from + fault.extra_bytes : 0;
    bool still_open = true;
    // With no body there is no last piece to count the answer as closed, so it is done here before
    // the head leaves.
    if (body_size == 0) {
      std::lock_guard count(mutex);
      still_open = false;
      --open;
    }
    std::string head_out = "HTTP/1.1 " + std::to_string(status) +
                           " X\r\nContent-Length: " + std::to_string(body_size) + "\r\n" + extra_headers +
                           "\r\n";
    bool alive = stream.write_all(head_out);
    std::uint64_t sent = 0;
    const auto started = std::chrono::steady_clock::now();
    // Paced answers go out in small pieces so the pace stays even; the others in big ones, so the
    // server's own work stays small beside the client it serves on the same cores.
    std::vector<char> piece(rate != 0 ? 16384 : 262144);
    int file = -1;
    if (!source.file.empty()) file = ::open(source.file.c_str(), O_RDONLY | O_CLOEXEC);
    while (alive && sent < body_size) {
      // Ends the connection after fewer bytes than Content-Length promised, which the client sees
      // as a body cut short.
      if (fault.close_after && sent >= *fault.close_after) {
        alive = false;
        break;
      }
      if (fault.stall_after && sent >= *fault.stall_after) {
        // Cleared so the stall happens once; the loop then goes round again and checks the other
        // marks at the same position. A stall of milliseconds::max() has no deadline and lasts
        // until stop.
        fault.stall_after.reset();
        std::unique_lock wait_lock(mutex);
        const auto deadline = fault.stall == std::chrono::milliseconds::max()
                                  ? std::nullopt
                                  : std::optional(std::chrono::steady_clock::now() + fault.stall);
        if (!pause(wait_lock, deadline, false)) alive = false;
        continue;
      }
      // Like the stall, but ended by a release() that comes after the wait has begun.
      if (fault.hold_after && sent >= *fault.hold_after) {
        fault.hold_after.reset();
        std::unique_lock wait_lock(mutex);
        if (!pause(wait_lock, std::nullopt, true)) alive = false;
        continue;
      }
      // The piece is shortened to end exactly on the nearest mark. With a body of 40000 and a
      // stall after 10000, the pieces are 10000, then after the stall 30000. The checks above make
      // sure each mark still lies ahead, so n is not 0.
      std::uint64_t n = std::min<std::uint64_t>(piece.size(), body_size - sent);
      if (fault.close_after) n = std::min<std::uint64_t>(n, *fault.close_after - sent);
      if (fault.stall_after) n = std::min<std::uint64_t>(n, *fault.stall_after - sent);
      if (fault.hold_after) n = std::min<std::uint64_t>(n, *fault.hold_after - sent);
      const std::uint64_t at = from + sent;
      // How much of the piece the chunk really holds. For a chunk of 1000 bytes, a piece of 200 at
      // 900 has 100 real bytes and 100 of filler; past the end there are none.
      const std::uint64_t real = at < size ? std::min<std::uint64_t>(n, size - at) : 0;
      // Whole pieces of a file go from the file to the connection as they are.
      const bool from_file = file >= 0 && real == n;
      if (real > 0 && !from_file) {
        if (file >= 0) {
          // Reads at an absolute position, so no file position has to be kept in step with `sent`.
          // A short read ends the connection instead of sending wrong bytes.
          if (::pread(file, piece.data(), real, static_cast<off_t>(source.offset + at)) !=
              static_cast<ssize_t>(real)) {
            alive = false;
            break;
          }
        } else {
          std::copy_n(source.bytes.data() + at, real, piece.data());
        }
      }
      std::fill(piece.begin() + static_cast<std::ptrdiff_t>(real),
                piece.begin() + static_cast<std::ptrdiff_t>(n), 'x');
      {
        // Logged (and the answer counted as closed) before the bytes leave, so a client that has them
        // always finds them in the log and may start its next request.
        std::lock_guard count(mutex);
        log[index].bytes_sent += n;
        if (sent + n == body_size && still_open) {
          still_open = false;
          --open;
        }
      }
      alive = from_file ? stream.write_file(file, source.offset + at, n)
                        : stream.write_all(std::string_view(piece.data(), n));
      if (alive) {
        sent += n;
      } else {
        std::lock_guard count(mutex);
        // The count was raised before the write, so a failed piece is taken off again and the log
        // keeps only pieces that went out whole.
        log[index].bytes_sent -= n;
      }
      if (rate != 0) {
        // The due time comes from the total sent since the start, so small delays do not add up.
        // At 1,000,000 bytes per second, 16384 bytes are due after 16384 microseconds; if that
        // moment has passed, the wait returns at once.
        const auto due = started + std::chrono::microseconds(sent * 1'000'000 / rate);
        std::unique_lock wait_lock(mutex);
        if (!pause(wait_lock, due, false)) alive = false;
      }
    }
    if (file >= 0) ::close(file);
    std::lock_guard done(mutex);
    // Still set when the body ended early by a cut, a stop or a failed write.
    if (still_open) --open;
    return alive && sent == body_size;
  }

  // The port in the address is 0, so the system picks a free one and getsockname() tells which.
  // The accept thread starts last because the threads it creates read `port`'s neighbours `secret`
  // and `tls` without a lock.
  void start() {
    detail::ignore_sigpipe();
    secret = std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-storage";
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) detail::fatal("fake storage: no socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 64) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      detail::fatal("fake storage: cannot listen");
    }
    port = ntohs(address.sin_port);
    acceptor = std::jthread([impl = this] {
      for (;;) {
        pollfd p{impl->listener, POLLIN, 0};
        // Wakes at least every 50 ms to look at `stopping`, since nothing else interrupts this
        // poll.
        if (::poll(&p, 1, 50) < 0) return;
        {
          std::lock_guard lock(impl->mutex);
          if (impl->stopping) return;
        }
        if ((p.revents & POLLIN) == 0) continue;
        const int fd = ::accept4(impl->listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // The head and the body go out in separate writes: without this each answer would wait for
        // the client's delayed acknowledgement.
        const int yes = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        std::lock_guard lock(impl->mutex);
        impl->sockets.push_back(fd);
        impl->threads.emplace_back([impl, fd] { impl->serve(fd); });
      }
    });
  }
};

FakeStorage::FakeStorage() : impl_(std::make_unique<Impl>()) {
  impl_->start();
}

FakeStorage::FakeStorage(const TestAuthority& authority) : impl_(std::make_unique<Impl>()) {
  // TLS has to be in place before start(), as connection threads read the pointer without the
  // lock.
  impl_->tls = detail::make_tls_context(authority);
  impl_->start();
}

FakeStorage::~FakeStorage() {
  stop();
}

// The order matters. Shutting the sockets down ends blocked reads and writes, the notify ends
// waits, and joining the accept thread means no more threads are added. The list is swapped out so
// the joins happen without the mutex, which the threads need to finish. Descriptors are closed
// last, so none is reused while a thread still holds its number. A second call returns at once.
void FakeStorage::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) return;
    impl_->stopping = true;
    for (const int fd : impl_->sockets) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->changed.notify_all();
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  std::list<std::jthread> threads;
  {
    std::lock_guard lock(impl_->mutex);
    threads.swap(impl_->threads);
  }
  threads.clear();  // joins
  for (const int fd : impl_->sockets) ::close(fd);
  ::close(impl_->listener);
}

std::string FakeStorage::base_url() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

// Stored under the hash as given, without comparing it to the bytes. Adding the same hash again
// replaces the chunk.
void FakeStorage::add_chunk(const std::string& sha256, std::string bytes) {
  std::lock_guard lock(impl_->mutex);
  impl_->chunks[sha256] = Source{std::move(bytes), {}, 0, 0};
}

// The file is opened anew for each answer that sends from it, so it has to stay in place while the
// chunk is served.
void FakeStorage::add_chunk_file(const std::string& sha256, const std::filesystem::path& file,
                                 std::uint64_t offset, std::uint64_t size) {
  std::lock_guard lock(impl_->mutex);
  impl_->chunks[sha256] = Source{{}, file, offset, size};
}

// A time in the past is allowed and gives a correctly signed link that is answered with the
// expired status.
std::string FakeStorage::sign_url(std::string_view sha256, std::int64_t expires_unix) const {
  return base_url() + "/chunks/" + std::string(sha256) + "?exp=" + std::to_string(expires_unix) +
         "&sig=" + impl_->sign(sha256, expires_unix);
}

void FakeStorage::set_expired_status(int status) {
  std::lock_guard lock(impl_->mutex);
  impl_->expired_status = status;
}

// Freezes the clock used for link expiry; it no longer moves until set again. Delays, stalls and
// pacing run on the steady clock and are not affected.
void FakeStorage::set_now(std::int64_t unix_secs) {
  std::lock_guard lock(impl_->mutex);
  impl_->now = unix_secs;
}

std::int64_t FakeStorage::now_secs() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->now_secs();
}

// Adds to faults already waiting for the chunk. Once the queue is empty, requests are answered
// normally.
void FakeStorage::script(const std::string& sha256, std::vector<StorageFault> faults) {
  std::lock_guard lock(impl_->mutex);
  auto& queue = impl_->faults[sha256];
  queue.insert(queue.end(), faults.begin(), faults.end());
}

// 0 means no pacing. An answer reads the rate once at its start, so a change reaches later
// answers, and a rate in the fault itself takes precedence.
void FakeStorage::set_throttle(std::uint64_t bytes_per_second) {
  std::lock_guard lock(impl_->mutex);
  impl_->throttle = bytes_per_second;
}

void FakeStorage::release() {
  {
    std::lock_guard lock(impl_->mutex);
    ++impl_->release_generation;
  }
  impl_->changed.notify_all();
}

// The deadline starts with the first request to arrive after this call, not with the call. A count
// of 0 sets no gate.
void FakeStorage::hold_until_open(std::size_t count, std::chrono::milliseconds deadline) {
  std::lock_guard lock(impl_->mutex);
  impl_->gate_count = count;
  impl_->gate_deadline = deadline;
  impl_->gate_until.reset();
}

void FakeStorage::set_observer(std::function<void(const StorageRequest&)> observer) {
  std::lock_guard lock(impl_->mutex);
  impl_->observer = std::move(observer);
}

std::vector<StorageRequest> FakeStorage::log() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

// Compares the path without its query, so requests for one chunk through differently signed links
// are found together, in the order they came.
std::vector<StorageRequest> FakeStorage::requests_for(std::string_view sha256) const {
  std::vector<StorageRequest> out;
  for (auto& r : log()) {
    if (r.path == "/chunks/" + std::string(sha256)) out.push_back(std::move(r));
  }
  return out;
}

std::size_t FakeStorage::max_open() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->max_open;
}

}  // namespace tarvel::testing
