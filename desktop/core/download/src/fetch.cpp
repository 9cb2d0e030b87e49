#include "tarvel/download/fetch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "tarvel/clock/time_text.hpp"
#include "tarvel/contracts/sha256.hpp"
#include "tarvel/folders/write_all.hpp"

namespace tarvel::download {

Sleeper real_sleeper() {
  return [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
}

using folders::last_error;

namespace fetch {
namespace {

namespace fs = std::filesystem;
using errors::CoreError;

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

std::unique_ptr<net::TransferDriver> storage_client(std::chrono::milliseconds idle_timeout) {
  net::TransferOptions options;
  options.user_agent = std::string(kUserAgent);
  options.connect_timeout = std::chrono::seconds(20);
  options.idle_timeout = idle_timeout;
  options.max_redirects = 10;
  options.ca_file = environment("SSL_CERT_FILE");
  options.ca_dir = environment("SSL_CERT_DIR");
  return std::make_unique<net::TransferDriver>(std::move(options));
}

std::expected<std::string, CoreError> sha256_file(int fd) {
  std::vector<char> buffer(262144);
  contracts::Sha256Hasher hasher;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const auto error = last_error();
      ::close(fd);
      return std::unexpected(CoreError::io(error));
    }
    if (n == 0) break;
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return hasher.finish_hex();
}

std::optional<std::uint64_t> parse_expires_at(std::string_view text) {
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text.back() != 'Z') {
    return std::nullopt;
  }
  const auto year = clock::parse_decimal(text, 0, 4);
  const auto month = clock::parse_decimal(text, 5, 7);
  const auto day = clock::parse_decimal(text, 8, 10);
  const auto hour = clock::parse_decimal(text, 11, 13);
  const auto minute = clock::parse_decimal(text, 14, 16);
  const auto second = clock::parse_decimal(text, 17, 19);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour < 0 || *hour > 23 || *minute < 0 ||
      *minute > 59 || *second < 0 || *second > 60) {
    return std::nullopt;
  }
  const std::int64_t seconds =
      days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;
  if (seconds < 0) return std::nullopt;
  return static_cast<std::uint64_t>(seconds);
}

bool has_chunk(const fs::path& chunks_dir, std::string_view sha256) {
  struct stat st {};
  return ::lstat((chunks_dir / sha256).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

fs::path part_path(const fs::path& chunks_dir, std::string_view sha256) {
  return chunks_dir / (std::string(sha256) + ".part");
}

std::uint64_t part_len(const fs::path& chunks_dir, std::string_view sha256) {
  struct stat st {};
  if (::lstat(part_path(chunks_dir, sha256).c_str(), &st) != 0) return 0;
  // Anything but a plain file of one name is replaced when the chunk is fetched, so it holds nothing.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<PartFile, std::error_code> open_part_file(const fs::path& path) {
  // Not blocking, so a pipe planted there cannot hang the open; plain files ignore the flag.
  constexpr int kFlags = O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = ::open(path.c_str(), kFlags, 0644);
  for (int fresh = 0;; ++fresh) {
    struct stat st {};
    if (fd >= 0) {
      if (::fstat(fd, &st) != 0) {
        const auto error = last_error();
        ::close(fd);
        return std::unexpected(error);
      }
      if (S_ISREG(st.st_mode) && st.st_nlink == 1)
        return PartFile{fd, static_cast<std::uint64_t>(st.st_size)};
      ::close(fd);
    } else if (errno != ELOOP) {
      return std::unexpected(last_error());
    }
    // A link, a second name of another file or something else that is not ours: its name goes, a new
    // file takes it. Once only; whatever stands there after that fails the fetch.
    if (fresh == 1 || ::unlink(path.c_str()) != 0)
      return std::unexpected(std::error_code(EEXIST, std::system_category()));
    fd = ::open(path.c_str(), kFlags | O_EXCL, 0644);
  }
}

std::chrono::nanoseconds retry_delay(const RetryPolicy& policy, std::uint32_t k) {
  const std::uint32_t exponent = std::min<std::uint32_t>(k == 0 ? 0 : k - 1, 16);
  const auto to_ns = [](std::chrono::milliseconds d) {
    constexpr auto kLimit =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds::max());
    return d >= kLimit ? std::chrono::nanoseconds::max()
                       : std::chrono::duration_cast<std::chrono::nanoseconds>(d);
  };
  const auto base = to_ns(policy.base);
  const auto max = to_ns(policy.max);
  std::int64_t product = 0;
  if (__builtin_mul_overflow(base.count(), std::int64_t{1} << exponent, &product)) {
    product = std::chrono::nanoseconds::max().count();
  }
  return std::min(std::chrono::nanoseconds(product), max);
}

}  // namespace fetch

namespace {

namespace fs = std::filesystem;
using errors::CoreError;
using errors::CoreErrorKind;
using std::chrono::nanoseconds;

bool retryable_status(std::uint16_t status) {
  return status >= 500 || status == 429 || status == 408;
}

// How storage turns away a signed link that has expired or was withdrawn: a fresh link is the cure,
// however long the download has taken. (Storage says "expired" with 410 as often as with 403, and some
// with 401.)
bool link_refused(std::uint16_t status) {
  return status == 403 || status == 410 || status == 401;
}

// A chunk's place for reading and writing, never through a link or a second name.
std::expected<int, CoreError> open_place(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno != ELOOP) return std::unexpected(CoreError::io(last_error()));
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    if (fd >= 0) ::close(fd);
    return std::unexpected(CoreError::unsafe_path(file.string() + " is not a plain file of one name"));
  }
  return fd;
}

// "bytes <start>-..." whose start reads as `written`; visible ASCII (and tab) only.
bool content_range_starts_at(std::span<const net::HttpHeader> headers, std::uint64_t written) {
  const auto value = net::find_header(headers, "Content-Range");
  if (!value) return false;
  for (const char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  if (!value->starts_with("bytes ")) return false;
  auto number = value->substr(
      6, value->find('-', 6) == std::string_view::npos ? std::string_view::npos : value->find('-', 6) - 6);
  if (number.starts_with('+')) number.remove_prefix(1);
  if (number.empty()) return false;
  std::uint64_t start = 0;
  for (const char c : number) {
    if (c < '0' || c > '9') return false;
    if (__builtin_mul_overflow(start, 10U, &start) ||
        __builtin_add_overflow(start, std::uint64_t(c - '0'), &start)) {
      return false;
    }
  }
  return start == written;
}

// One chunk's fetch as a state machine driven by the stage's loop and its transfer's callbacks.
class ChunkFetch final : public net::TransferHandler {
 public:
  enum class State { Start, WaitLink, Transfer, LimiterWait, RetryWait, Done, Failed };

  ChunkFetch(FetchContext& ctx, ChunkWant want) : ctx_(ctx), want_(std::move(want)) {}
  ~ChunkFetch() override {
    if (transfer_) ctx_.storage.cancel(*transfer_);
    if (state_ != State::Done && state_ != State::Failed) keep_placed_bytes();
    close_part();
  }
  ChunkFetch(const ChunkFetch&) = delete;
  ChunkFetch& operator=(const ChunkFetch&) = delete;

  State state() const { return state_; }
  // Written straight into its place rather than into a chunk file.
  bool placed() const { return want_.place != nullptr; }
  const std::optional<CoreError>& error() const { return error_; }
  std::string_view sha() const { return want_.sha256; }
  bool requesting() const { return requesting_; }
  std::optional<nanoseconds> deadline() const {
    if (state_ == State::RetryWait || state_ == State::LimiterWait) return deadline_;
    return std::nullopt;
  }

  // Moves on as far as possible without waiting. The loop comes by here before it waits, so what the
  // transfer handed over so far is in the file then, whether more comes or not.
  void advance() {
    if (state_ == State::Transfer || state_ == State::LimiterWait) {
      if (auto flushed = flush(); !flushed) {
        if (transfer_) ctx_.storage.cancel(*std::exchange(transfer_, std::nullopt));
        return fail(CoreError::io(flushed.error()));
      }
    }
    for (;;) {
      switch (state_) {
        case State::Start:
          start_attempt();
          if (state_ == State::Start) continue;
          return;
        case State::WaitLink:
          // A link request may hang for minutes; the stop does not wait for it.
          if (auto stop = ctx_.control.stop_error()) return fail(std::move(*stop));
          if (!requesting_ && !ctx_.links.request_in_flight()) {
            state_ = State::Start;
            continue;
          }
          return;
        case State::RetryWait:
          if (auto stop = ctx_.control.stop_error()) return fail(std::move(*stop));
          if (ctx_.now() < deadline_) return;
          if (auto stop = ctx_.control.stop_error()) return fail(std::move(*stop));
          state_ = State::Start;
          continue;
        case State::LimiterWait:
          // A pause or cancel only shortens the wait: the held piece is still written.
          if (ctx_.control.stop_requested() || ctx_.limiter.rate() == 0 || ctx_.now() >= deadline_) {
            state_ = State::Transfer;
            ctx_.storage.resume(*transfer_);
          }
          return;
        case State::Transfer:
          // A stalled answer hands over no byte to check the stop at; the stage's loop comes by here
          // at least every 100 ms, so a pause or cancel never waits for the idle time-out.
          if (auto stop = ctx_.control.stop_error()) {
            if (transfer_) ctx_.storage.cancel(*std::exchange(transfer_, std::nullopt));
            return fail(std::move(*stop));
          }
          return;
        case State::Done:
        case State::Failed:
          return;
      }
    }
  }

  void on_link_answer(ChunkLinks::Answer answer) {
    requesting_ = false;
    if (answer) return with_link(*answer);
    const CoreError& e = answer.error();
    const bool retryable = e.kind() == CoreErrorKind::Network ||
                           (e.kind() == CoreErrorKind::Server && retryable_status(e.status()));
    end_attempt(retryable ? Outcome::Retryable : Outcome::Fatal, e);
  }

  bool on_head(std::uint16_t status, std::span<const net::HttpHeader> headers) override {
    if (link_refused(status)) {
      end_attempt(Outcome::Refused);
      return false;
    }
    if (status == 416) {
      discard_part();
      end_attempt(Outcome::Retryable, CoreError::network("range not satisfiable"));
      return false;
    }
    // The link is taken: a later refusal is the next expiry, not this one's renewals going on.
    if (status == 200 || status == 206) refusals_ = 0;
    if (status == 200) {
      if (written_ > 0) discard_part();
    } else if (status == 206) {
      if (!content_range_starts_at(headers, written_)) {
        discard_part();
        end_attempt(Outcome::Retryable, CoreError::network("bad Content-Range"));
        return false;
      }
    } else {
      end_attempt(retryable_status(status) ? Outcome::Retryable : Outcome::Fatal,
                  CoreError::server(status, "storage", "chunk " + std::string(want_.sha256)));
      return false;
    }
    if (auto opened = open_part(); !opened) {
      end_attempt(Outcome::Fatal, std::move(opened.error()));
      return false;
    }
    if (auto stop = ctx_.control.stop_error()) {
      end_attempt(Outcome::Fatal, std::move(*stop));
      return false;
    }
    return true;
  }

  net::BodyAction on_body(std::string_view piece) override {
    const std::uint64_t n = piece.size();
    if (written_ + n > want_.size) {
      discard_part();
      end_attempt(Outcome::Retryable, CoreError::chunk_corrupt(std::string(want_.sha256)));
      return net::BodyAction::Stop;
    }
    // A piece handed again after a limiter pause is charged once.
    if (n > prepaid_) {
      const auto wait = ctx_.limiter.take(n - prepaid_);
      prepaid_ = n;
      if (wait > nanoseconds::zero() && !ctx_.control.stop_requested()) {
        deadline_ = ctx_.now() + wait;
        state_ = State::LimiterWait;
        return net::BodyAction::Pause;
      }
    }
    if (auto wrote = gather(piece); !wrote) {
      end_attempt(Outcome::Fatal, CoreError::io(wrote.error()));
      return net::BodyAction::Stop;
    }
    prepaid_ -= n;
    if (!placed()) hasher_.update(piece);
    written_ += n;
    ctx_.tracker.add_done(n);
    ctx_.tracker.emit();
    if (auto stop = ctx_.control.stop_error()) {
      end_attempt(Outcome::Fatal, std::move(*stop));
      return net::BodyAction::Stop;
    }
    return net::BodyAction::Accept;
  }

  void on_end(std::expected<void, std::string> result) override {
    transfer_.reset();
    // Whatever comes next (the check, a retry going on from `written_`) needs every byte in the file.
    if (auto flushed = flush(); !flushed) return end_attempt(Outcome::Fatal, CoreError::io(flushed.error()));
    if (!result) return end_attempt(Outcome::Retryable, CoreError::network(std::move(result.error())));
    if (written_ < want_.size)
      return end_attempt(Outcome::Retryable, CoreError::network("connection closed early"));
    if (placed()) return finish_placed();
    close_part();
    finish(hasher_.finish_hex());
  }

 private:
  enum class Outcome { Success, Refused, Retryable, Fatal };

  std::uint64_t base() const { return placed() ? want_.place->offset : 0; }

  void fail(CoreError error) {
    keep_placed_bytes();
    close_part();
    error_ = std::move(error);
    state_ = State::Failed;
  }

  void start_attempt() {
    if (auto stop = ctx_.control.stop_error()) return fail(std::move(*stop));
    if (!placed() && fetch::has_chunk(ctx_.chunks_dir, want_.sha256)) {
      ctx_.links.mark_done(want_.sha256);
      state_ = State::Done;
      return;
    }
    if (auto url = ctx_.links.get(want_.sha256)) return with_link(*url);
    requesting_ = ctx_.links.start_request(want_.sha256);
    state_ = State::WaitLink;
  }

  void with_link(const std::string& url) {
    if (placed()) {
      // A placed chunk goes on from what this fetch itself wrote there (nothing at its start): bytes an
      // earlier run left in the place are never taken as a start.
      if (auto opened = ensure_part(); !opened) return end_attempt(Outcome::Fatal, std::move(opened.error()));
    } else {
      // The offset to resume from is the length of the file actually opened, never of a name looked at.
      auto part = fetch::open_part_file(fetch::part_path(ctx_.chunks_dir, want_.sha256));
      if (!part) return end_attempt(Outcome::Fatal, CoreError::io(part.error()));
      fd_ = part->fd;
      written_ = part->length;
    }
    if (written_ > want_.size) discard_part();
    if (written_ == want_.size) return finish_from_disk();
    std::vector<net::HttpHeader> headers;
    if (written_ > 0) headers.push_back({"Range", "bytes=" + std::to_string(written_) + "-"});
    prepaid_ = 0;
    state_ = State::Transfer;
    link_ = url;
    transfer_ = ctx_.storage.start(url, std::move(headers), *this);
  }

  // The ".part" file `with_link` opened stays open to the end; after a discard a new one is made.
  std::expected<void, CoreError> ensure_part() {
    if (fd_ >= 0) return {};
    if (placed()) {
      auto fd = open_place(want_.place->file);
      if (!fd) return std::unexpected(std::move(fd.error()));
      fd_ = *fd;
      return {};
    }
    auto part = fetch::open_part_file(fetch::part_path(ctx_.chunks_dir, want_.sha256));
    if (!part) return std::unexpected(CoreError::io(part.error()));
    fd_ = part->fd;
    return {};
  }

  std::expected<void, CoreError> open_part() {
    if (auto opened = ensure_part(); !opened) return opened;
    hasher_ = contracts::Sha256Hasher();
    // A place's bytes are checked by whoever reads them, not here.
    if (placed()) return {};
    if (written_ == 0) {
      // Only a file that holds something is cut: cutting one to nothing makes the file system start its
      // write-back at the close, one file at a time.
      struct stat st {};
      if (::fstat(fd_, &st) != 0) return std::unexpected(CoreError::io(last_error()));
      if (st.st_size != 0 && ::ftruncate(fd_, 0) != 0) return std::unexpected(CoreError::io(last_error()));
      return {};
    }
    // Resuming: the bytes already there count into the digest, then new ones are appended after them.
    if (auto hashed = hash_back(written_); !hashed) return hashed;
    if (::lseek(fd_, static_cast<off_t>(written_), SEEK_SET) < 0)
      return std::unexpected(CoreError::io(last_error()));
    return {};
  }

  // The chunk's first `length` bytes as they stand on the disk, into the digest.
  std::expected<void, CoreError> hash_back(std::uint64_t length) {
    std::vector<char> buffer(std::min<std::uint64_t>(length, 262144));
    std::uint64_t at = 0;
    while (at < length) {
      const ssize_t n = ::pread(fd_, buffer.data(), std::min<std::uint64_t>(buffer.size(), length - at),
                                static_cast<off_t>(base() + at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        return std::unexpected(
            CoreError::io(n < 0 ? last_error() : std::make_error_code(std::errc::io_error)));
      hasher_.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      at += static_cast<std::uint64_t>(n);
    }
    return {};
  }

  // Pieces come from the transfer a few KiB at a time, and the file system spends far more on many small
  // writes than on the same bytes in a few big ones: what one turn of the transfer loop brings is
  // gathered and written a block at a time. The bytes gathered are the last ones of `written_`.
  std::expected<void, std::error_code> gather(std::string_view piece) {
    if (gathered_ + piece.size() > kWriteBlock) {
      if (auto flushed = flush(); !flushed) return flushed;
    }
    if (piece.size() >= kWriteBlock) return write_out(piece, written_);
    if (!block_) block_ = std::make_unique_for_overwrite<char[]>(kWriteBlock);
    std::memcpy(block_.get() + gathered_, piece.data(), piece.size());
    gathered_ += piece.size();
    return {};
  }

  std::expected<void, std::error_code> flush() {
    if (gathered_ == 0) return {};
    const std::size_t n = std::exchange(gathered_, 0);
    return write_out(std::string_view(block_.get(), n), written_ - n);
  }

  // `at`: the bytes' offset in the chunk. A chunk file is written in order at its descriptor's position.
  std::expected<void, std::error_code> write_out(std::string_view bytes, std::uint64_t at) {
    return placed() ? folders::write_all_at(fd_, bytes, base() + at) : folders::write_all(fd_, bytes);
  }

  // What is still gathered goes to the file first, when it can: a fetch that ends here is failing anyway,
  // and the next attempt goes on from what the file holds.
  void close_part() {
    if (fd_ >= 0) {
      (void)flush();
      ::close(fd_);
    }
    fd_ = -1;
    gathered_ = 0;
    block_.reset();
  }

  // A placed chunk cut short leaves its bytes as the chunk's ".part" file, which the next run resumes
  // from and checks whole: in the place they can't be told from the holes around them, and they would be
  // fetched again. Only a stop pays for the copy (a chunk at most); a failed copy costs only a refetch.
  void keep_placed_bytes() {
    if (!placed() || written_ == 0 || written_ >= want_.size) return;
    if (!ensure_part() || !flush()) return;
    auto part = fetch::open_part_file(fetch::part_path(ctx_.chunks_dir, want_.sha256));
    if (!part) return;
    const int out = part->fd;
    // Whatever a file found there holds is no prefix of this chunk: emptied, or gone.
    if (part->length != 0 && ::ftruncate(out, 0) != 0) {
      ::close(out);
      ::unlink(fetch::part_path(ctx_.chunks_dir, want_.sha256).c_str());
      return;
    }
    // A copy cut short still leaves a prefix of the chunk.
    std::vector<char> buffer(std::min<std::uint64_t>(written_, kWriteBlock));
    for (std::uint64_t at = 0; at < written_;) {
      const ssize_t n = ::pread(fd_, buffer.data(), std::min<std::uint64_t>(buffer.size(), written_ - at),
                                static_cast<off_t>(base() + at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !folders::write_all(out, std::string_view(buffer.data(), static_cast<std::size_t>(n))))
        break;
      at += static_cast<std::uint64_t>(n);
    }
    ::close(out);
  }

  // Deleting never fails the fetch; the counted bytes go back out of the progress.
  void discard_part() {
    gathered_ = 0;
    close_part();
    if (!placed()) ::unlink(fetch::part_path(ctx_.chunks_dir, want_.sha256).c_str());
    ctx_.tracker.sub_done(written_);
    written_ = 0;
  }

  // Hashes the whole ".part" file (or the chunk's place) through the descriptor `with_link` opened (a fresh
  // one after a discard).
  void finish_from_disk() {
    if (auto opened = ensure_part(); !opened) return end_attempt(Outcome::Fatal, std::move(opened.error()));
    if (placed()) return finish_placed();
    auto digest = fetch::sha256_file(std::exchange(fd_, -1));
    if (!digest) return end_attempt(Outcome::Fatal, std::move(digest.error()));
    finish(*digest);
  }

  void finish(const std::string& digest) {
    if (digest != want_.sha256) {
      discard_part();
      return end_attempt(Outcome::Retryable, CoreError::chunk_corrupt(std::string(want_.sha256)));
    }
    const auto part = fetch::part_path(ctx_.chunks_dir, want_.sha256);
    if (::rename(part.c_str(), (ctx_.chunks_dir / want_.sha256).c_str()) != 0) {
      return end_attempt(Outcome::Fatal, CoreError::io(last_error()));
    }
    end_attempt(Outcome::Success);
  }

  // A place holds all its bytes: they are handed over unchecked, their digest is the reader's to check
  // (the assembly hashes them there with the file's own digest, off this thread that runs every
  // transfer). Their write-back is left to the reader too: starting it here made this thread wait on
  // the disk's queue.
  void finish_placed() { end_attempt(Outcome::Success); }

  void end_attempt(Outcome outcome, std::optional<CoreError> error = std::nullopt) {
    close_part();
    switch (outcome) {
      case Outcome::Success:
        ctx_.links.mark_done(want_.sha256);
        state_ = State::Done;
        return;
      case Outcome::Refused:
        ctx_.links.refused(want_.sha256, link_);
        if (++refusals_ >= 4) {
          return fail(CoreError::server(403, "forbidden", "the storage keeps refusing fresh links"));
        }
        if (auto stop = ctx_.control.stop_error()) return fail(std::move(*stop));
        state_ = State::Start;
        return;
      case Outcome::Retryable:
        if (++failures_ >= ctx_.retry.attempts) return fail(std::move(*error));
        deadline_ = ctx_.now() + fetch::retry_delay(ctx_.retry, failures_);
        state_ = State::RetryWait;
        return;
      case Outcome::Fatal:
        return fail(std::move(*error));
    }
  }

  FetchContext& ctx_;
  ChunkWant want_;
  State state_ = State::Start;
  std::optional<CoreError> error_;
  bool requesting_ = false;
  std::string link_;  // the url of the transfer under way or last made
  std::optional<net::TransferDriver::Id> transfer_;
  static constexpr std::size_t kWriteBlock = 256 * 1024;

  int fd_ = -1;
  std::uint64_t written_ = 0;
  std::unique_ptr<char[]> block_;
  std::size_t gathered_ = 0;
  std::uint64_t prepaid_ = 0;
  contracts::Sha256Hasher hasher_;
  nanoseconds deadline_{0};
  std::uint32_t failures_ = 0;
  std::uint32_t refusals_ = 0;
};

}  // namespace

namespace fetch {

std::expected<void, CoreError> fetch_chunks(FetchContext& ctx, const std::vector<ChunkWant>& chunks,
                                            std::uint32_t connections,
                                            const std::function<void(std::size_t)>& arrived) {
  using namespace std::chrono_literals;
  using State = ChunkFetch::State;
  const std::size_t limit = std::max<std::uint32_t>(connections, 1);
  std::size_t next = 0;
  std::list<std::pair<std::size_t, std::unique_ptr<ChunkFetch>>> inflight;
  for (;;) {
    while (inflight.size() < limit && next < chunks.size()) {
      inflight.emplace_back(next, std::make_unique<ChunkFetch>(ctx, chunks[next]));
      ++next;
    }
    bool finished_one = false;
    for (auto it = inflight.begin(); it != inflight.end();) {
      auto& fetch = *it->second;
      fetch.advance();
      if (fetch.state() == State::Failed) {
        auto error = *fetch.error();
        inflight.clear();  // the others stop where they are; their ".part" files stay
        return std::unexpected(std::move(error));
      }
      if (fetch.state() == State::Done) {
        if (arrived) arrived(it->first);
        it = inflight.erase(it);
        finished_one = true;
        continue;
      }
      ++it;
    }
    if (inflight.empty() && next >= chunks.size()) return {};
    if (finished_one) continue;

    const auto now = ctx.now();
    auto wait = std::chrono::duration_cast<nanoseconds>(100ms);
    bool timed = false;
    for (const auto& [index, f] : inflight) {
      if (const auto deadline = f->deadline()) {
        timed = true;
        wait = std::clamp(*deadline - now, nanoseconds::zero(), wait);
      }
    }
    const auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(wait);
    const bool flowing = ctx.storage.flowing() > 0;
    if (ctx.links.request_in_flight()) {
      if (auto answer =
              ctx.links.poll_request(flowing ? 0ms : std::min(wait_ms, std::chrono::milliseconds(100)))) {
        for (auto& [index, f] : inflight) {
          if (f->requesting() && f->sha() == answer->first) f->on_link_answer(std::move(answer->second));
        }
        continue;
      }
      if (flowing) ctx.storage.run_once(std::min(wait_ms, std::chrono::milliseconds(10)));
    } else if (flowing) {
      ctx.storage.run_once(wait_ms);
    } else if (timed) {
      ctx.sleep(wait);
    } else {
      ctx.storage.run_once(wait_ms);
    }
  }
}

std::expected<void, CoreError> fetch_chunk(FetchContext& ctx, const ChunkWant& chunk) {
  return fetch_chunks(ctx, {chunk}, 1);
}

}  // namespace fetch
}  // namespace tarvel::download
