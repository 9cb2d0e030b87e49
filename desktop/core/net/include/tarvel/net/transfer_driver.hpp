#pragma once
// Many streaming GET transfers driven together on one thread: the caller's loop calls `run_once`, and
// each transfer's handler sees the answer's head, its body piece by piece and its end. A handler may pause
// its transfer (the same bytes are handed again after `resume`) or stop it. No thread of its own.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarvel/net/http_client.hpp"

namespace tarvel::net {

struct TransferOptions {
  std::string user_agent{};
  std::chrono::milliseconds connect_timeout{20'000};
  /// A transfer fails when no byte arrives for this long while it is not paused. No whole-request limit.
  std::chrono::milliseconds idle_timeout{60'000};
  std::uint32_t max_redirects = 10;
  /// Certificate authorities to trust instead of the system's bundle (file) and folder (dir).
  std::optional<std::string> ca_file{};
  std::optional<std::string> ca_dir{};
};

enum class BodyAction : std::uint8_t {
  Accept,  ///< the piece was consumed
  Pause,   ///< nothing consumed; the transfer waits for `resume` and hands the same bytes again
  Stop,    ///< end the transfer now; `on_end` is not called
};

/// Called on the thread that calls `run_once`, never re-entrantly.
class TransferHandler {
 public:
  virtual ~TransferHandler() = default;
  /// The final answer's status and headers (after redirects), before its first body byte. False stops
  /// the transfer; `on_end` is then not called.
  virtual bool on_head(std::uint16_t status, std::span<const HttpHeader> headers) = 0;
  virtual BodyAction on_body(std::string_view piece) = 0;
  /// The body ended whole, or the exchange failed with the client's error text.
  virtual void on_end(std::expected<void, std::string> result) = 0;
};

class TransferDriver {
 public:
  using Id = std::uint64_t;

  /// Protocols and redirect protocols are http and https only; proxies come from the environment.
  explicit TransferDriver(TransferOptions options);
  ~TransferDriver();
  TransferDriver(const TransferDriver&) = delete;
  TransferDriver& operator=(const TransferDriver&) = delete;

  /// Starts a GET of `url` with `headers` added. `handler` must outlive the transfer.
  Id start(const std::string& url, std::vector<HttpHeader> headers, TransferHandler& handler);
  /// Lets a transfer whose handler paused it go on (takes effect in the next `run_once`).
  void resume(Id id);
  /// Ends a transfer without calling its handler again.
  void cancel(Id id);
  /// Waits at most `max_wait` for network activity, then hands whatever arrived to the handlers.
  void run_once(std::chrono::milliseconds max_wait);
  /// Transfers started and not yet ended.
  std::size_t active() const;
  /// Of those, the ones not paused by their handler.
  std::size_t flowing() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvel::net
