#pragma once
// The loopback listener behind "http://127.0.0.1:{port}/callback": it serves every connection at once,
// each under its own head deadline (at most 64 open; past that the one accepted longest ago is closed),
// so no local program holds the browser's answer back. A "/callback" request without this attempt's state
// is answered "Sign-in failed" and changes nothing; the listener ends at the first one with it, with the
// authorization code or the reason the answer cannot be used. It has no thread of its own: it runs on the
// caller's thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "tarvel/auth/auth_error.hpp"

namespace tarvel::auth::loopback {

/// The code (never empty), or why the "/callback" request was refused (or accepting failed).
using Outcome = std::expected<std::string, CallbackError>;

struct Options {
  /// Time allowed to read one request head, from the accept on; each connection has its own.
  std::chrono::milliseconds head_deadline{10'000};
};

/// Lets another thread end a waiting attempt. Firing it before the wait starts ends the wait at once;
/// firing it after the wait ended does nothing. Shared by copy; any thread.
class CancelHandle {
 public:
  CancelHandle();
  void fire() const;

  struct State;
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

/// How a wait ended without an outcome of the listener.
enum class WaitEnd : std::uint8_t { TimedOut, Cancelled };

/// A listening socket on 127.0.0.1 with a port the system chose. Closed when destroyed or when a
/// serve/wait call returns (one use only).
class Listener {
 public:
  /// Fails with the system's text when no socket can be bound.
  static std::expected<Listener, std::string> bind();

  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();

  std::uint16_t port() const;

  /// Serves until the first "/callback" request with `expected_state` (or an accept failure). Blocks the
  /// calling thread.
  Outcome serve(std::string_view expected_state, Options options = {}) &&;

  /// The same, but ends early when `wait` passes or `cancel` fires. The socket is closed on return,
  /// so later connections to the port are refused.
  std::expected<Outcome, WaitEnd> wait(std::string_view expected_state, std::chrono::milliseconds wait,
                                       const CancelHandle& cancel, Options options = {}) &&;

 private:
  struct Impl;
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// The whole answer for a page: status line, the seven headers, and the HTML body.
std::string page_bytes(int status, std::string_view title, std::string_view text);

}  // namespace tarvel::auth::loopback
