#include "tarvel/auth/loopback.hpp"

#include <openssl/crypto.h>
#include <asio/awaitable.hpp>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <functional>
#include <list>
#include <optional>
#include <utility>
#include <vector>

#include "tarvel/auth/oidc.hpp"
#include "tarvel/contracts/utf8.hpp"
#include "tarvel/net/url.hpp"

namespace tarvel::auth::loopback {

struct CancelHandle::State {
  std::mutex mu;
  bool fired = false;               // guarded by mu
  std::function<void()> on_fire{};  // guarded by mu; set only while an attempt waits
};

CancelHandle::CancelHandle() : state_(std::make_shared<State>()) {}

void CancelHandle::fire() const {
  const std::lock_guard lock(state_->mu);
  state_->fired = true;
  if (state_->on_fire) state_->on_fire();
}

namespace {

using asio::ip::tcp;

constexpr std::size_t kReadSize = 2048;
constexpr std::size_t kMaxHead = 16384;
constexpr std::string_view kOnlyOurAnswer = "This address only takes Tarvel ID's answer.";

// The most connections served at once: a local program that opens more loses its oldest ones, so it can
// neither hold the browser's answer back nor run the listener out of descriptors.
constexpr std::size_t kMaxOpen = 64;

// One accepted connection. Everything of a listener runs on its one thread: no locks.
struct Connection {
  explicit Connection(tcp::socket accepted) : socket(std::move(accepted)) {}
  tcp::socket socket;
  bool dropped = false;  // closed to make room; nothing more is written to it
};

// The target of one request head read under the deadline; none when the request is unusable.
asio::awaitable<std::optional<std::string>> read_request_target(const std::shared_ptr<Connection>& conn,
                                                                std::chrono::milliseconds deadline) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, deadline);
  auto expired = std::make_shared<bool>(false);
  timer.async_wait([conn, expired](std::error_code ec) {
    if (ec) return;  // cancelled: the head came in time
    *expired = true;
    std::error_code ignored;
    conn->socket.cancel(ignored);
  });
  std::string head;
  std::array<char, kReadSize> chunk{};
  for (;;) {
    if (*expired) co_return std::nullopt;
    std::error_code ec;
    const std::size_t n = co_await conn->socket.async_read_some(
        asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0 || *expired) co_return std::nullopt;
    if (head.size() + n > kMaxHead) co_return std::nullopt;
    head.append(chunk.data(), n);
    if (head.size() >= 4 && head.find("\r\n\r\n") != std::string::npos) break;
  }
  timer.cancel();
  if (!contracts::is_valid_utf8(head)) co_return std::nullopt;
  std::string_view line(head);
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto first = line.find(' ');
  if (first == std::string_view::npos || line.substr(0, first) != "GET") co_return std::nullopt;
  std::string_view target = line.substr(first + 1);
  target = target.substr(0, target.find(' '));
  if (target.empty() || target.front() != '/') co_return std::nullopt;
  co_return std::string(target);
}

// Head, body, then the sending side shut; the first failure stops it (and is ignored by the caller).
asio::awaitable<std::error_code> write_loopback_page(tcp::socket& socket, int status, std::string_view title,
                                                     std::string_view text) {
  const std::string bytes = page_bytes(status, title, text);
  std::error_code ec;
  co_await asio::async_write(socket, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  co_return ec;
}

// Whether the callback carries this attempt's state: only then may it decide the sign-in. Any program may
// guess as often as it likes, so the comparison takes the same time wherever a guess goes wrong.
bool ours(const net::Url& url, std::string_view expected_state) {
  const auto state = parse_callback_query(url, "state");
  return state && state->size() == expected_state.size() &&
         CRYPTO_memcmp(state->data(), expected_state.data(), expected_state.size()) == 0;
}

// The outcome of a callback that carries this attempt's state.
Outcome decide(const net::Url& url) {
  if (auto error = parse_callback_query(url, "error")) {
    if (const auto description = parse_callback_query(url, "error_description")) {
      *error += " (" + *description + ")";
    }
    return std::unexpected(CallbackError::denied(std::move(*error)));
  }
  auto code = parse_callback_query(url, "code");
  if (!code || code->empty()) return std::unexpected(CallbackError::no_code());
  return std::move(*code);
}

// What the connections of one listener share.
struct Serving {
  std::string expected_state;
  Options options;
  std::function<void(Outcome)> finish;            // the listener's outcome, given once
  std::list<std::shared_ptr<Connection>> open{};  // in the order they were accepted
  bool decided = false;  // a "/callback" request came: no other connection decides any more

  void forget(const std::shared_ptr<Connection>& conn) { open.remove(conn); }
  // Makes room: the connection accepted longest ago, whatever it sent. Choosing by what a connection has
  // sent would let a program that sends a byte on each of its own pick the browser's, accepted a moment
  // ago and not yet read, as the one to close; by age, the browser's outlives the next 63 accepted.
  void drop_one() {
    const auto victim = open.begin();
    (*victim)->dropped = true;
    std::error_code ignored;
    (*victim)->socket.close(ignored);  // its read ends at once
    open.erase(victim);
  }
};

asio::awaitable<void> serve_connection(std::shared_ptr<Connection> conn, std::shared_ptr<Serving> serving) {
  const auto target = co_await read_request_target(conn, serving->options.head_deadline);
  if (conn->dropped || serving->decided) {
    serving->forget(conn);
    co_return;
  }
  if (!target) {
    co_await write_loopback_page(conn->socket, 400, "Bad request", kOnlyOurAnswer);
    serving->forget(conn);
    co_return;
  }
  const auto url = net::parse_url("http://127.0.0.1" + *target);
  if (!url || url->path != "/callback") {
    co_await write_loopback_page(conn->socket, 404, "Not found", kOnlyOurAnswer);
    serving->forget(conn);
    co_return;
  }
  // Without this attempt's state the request is some other program's (or a stale tab's): it is refused in
  // its own tab and decides nothing, so no local program can end the sign-in the browser is completing.
  if (!ours(*url, serving->expected_state)) {
    co_await write_loopback_page(conn->socket, 400, "Sign-in failed",
                                 "Go back to Tarvel Launcher and try again.");
    serving->forget(conn);
    co_return;
  }
  // Single use: the first "/callback" request with the state decides, before its page is written.
  serving->decided = true;
  Outcome outcome = decide(*url);
  if (outcome) {
    co_await write_loopback_page(conn->socket, 200, "Signed in",
                                 "You can close this tab and go back to Tarvel Launcher.");
  } else {
    co_await write_loopback_page(conn->socket, 400, "Sign-in failed",
                                 "Go back to Tarvel Launcher and try again.");
  }
  serving->forget(conn);
  serving->finish(std::move(outcome));
}

// Every connection is served at once, each under its own head deadline, so none waits behind another.
asio::awaitable<void> serve_loopback(tcp::acceptor acceptor, std::shared_ptr<Serving> serving) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    std::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec) {
      serving->finish(std::unexpected(CallbackError::listener(ec.message())));
      co_return;
    }
    if (serving->decided) continue;  // closed unanswered: the listener is done
    if (serving->open.size() >= kMaxOpen) serving->drop_one();
    auto conn = std::make_shared<Connection>(std::move(socket));
    serving->open.push_back(conn);
    asio::co_spawn(executor, serve_connection(std::move(conn), serving),
                   [serving](std::exception_ptr failure) {
                     if (failure)
                       serving->finish(std::unexpected(CallbackError::listener("the listener stopped")));
                   });
  }
}

}  // namespace

std::string page_bytes(int status, std::string_view title, std::string_view text) {
  std::string body = R"(<!doctype html><html lang="en"><meta charset="utf-8"><title>)";
  body += title;
  body += " \xE2\x80\x93 Tarvel Launcher</title><body style=\"font-family:sans-serif;margin:3rem\"><h1>";
  body += title;
  body += "</h1><p>";
  body += text;
  body += "</p></body></html>";
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(title) + "\r\n";
  out += "content-type: text/html; charset=utf-8\r\n";
  out += "content-length: " + std::to_string(body.size()) + "\r\n";
  out += "cache-control: no-store\r\n";
  out += "content-security-policy: default-src 'none'; style-src 'unsafe-inline'\r\n";
  out += "referrer-policy: no-referrer\r\n";
  out += "connection: close\r\n\r\n";
  return out + body;
}

struct Listener::Impl {
  asio::io_context io{1};
  std::optional<tcp::acceptor> acceptor;
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

std::expected<Listener, std::string> Listener::bind() {
  auto impl = std::make_unique<Impl>();
  std::error_code ec;
  tcp::acceptor acceptor(impl->io);
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec.message());
  impl->acceptor.emplace(std::move(acceptor));
  return Listener(std::move(impl));
}

std::uint16_t Listener::port() const {
  std::error_code ec;
  const auto endpoint = impl_->acceptor->local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

Outcome Listener::serve(std::string_view expected_state, Options options) && {
  CancelHandle never;
  // A wait longer than any test or user: the listener's own outcome ends it.
  auto waited = std::move(*this).wait(expected_state, std::chrono::hours(24 * 365), never, options);
  if (!waited) return std::unexpected(CallbackError::listener("the wait ended"));
  return std::move(*waited);
}

std::expected<Outcome, WaitEnd> Listener::wait(std::string_view expected_state,
                                               std::chrono::milliseconds wait, const CancelHandle& cancel,
                                               Options options) && {
  const std::unique_ptr<Impl> impl = std::move(impl_);
  asio::io_context& io = impl->io;
  std::optional<std::expected<Outcome, WaitEnd>> result;
  const auto finish = [&](std::expected<Outcome, WaitEnd> end) {
    if (!result) result = std::move(end);
    io.stop();
  };
  {
    const std::lock_guard lock(cancel.state()->mu);
    if (cancel.state()->fired) return std::unexpected(WaitEnd::Cancelled);
    cancel.state()->on_fire = [&io, &finish] {
      asio::post(io, [&finish] { finish(std::unexpected(WaitEnd::Cancelled)); });
    };
  }
  asio::steady_timer timer(io, wait);
  timer.async_wait([&finish](std::error_code ec) {
    if (!ec) finish(std::unexpected(WaitEnd::TimedOut));
  });
  auto serving = std::make_shared<Serving>();
  serving->expected_state = std::string(expected_state);
  serving->options = options;
  serving->finish = [&finish](Outcome outcome) { finish(std::move(outcome)); };
  asio::co_spawn(io, serve_loopback(std::move(*impl->acceptor), serving),
                 [&finish](std::exception_ptr failure) {
                   if (failure)
                     finish(Outcome(std::unexpected(CallbackError::listener("the listener stopped"))));
                 });
  impl->acceptor.reset();
  io.run();
  {
    const std::lock_guard lock(cancel.state()->mu);
    cancel.state()->on_fire = nullptr;
  }
  timer.cancel();
  // Destroying the context destroys the suspended listener with its socket, so the port closes here.
  return std::move(*result);
}

}  // namespace tarvel::auth::loopback
