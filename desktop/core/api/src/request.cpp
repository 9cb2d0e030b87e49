#include "tarvel/api/request.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <span>
#include <utility>

namespace tarvel::api {
namespace {

constexpr std::string_view kCancelled = "the request was cancelled";

// Longer waits for an overloaded server are not made: its answer becomes the call's error.
constexpr std::chrono::nanoseconds kLongestServerWait = std::chrono::seconds(10);

// retry_base x 2^k, the factor saturating at 2^32 - 1 and the product at the longest duration.
std::chrono::nanoseconds back_off(std::chrono::nanoseconds base, std::uint32_t k) {
  const std::uint64_t factor = k >= 32 ? 0xFFFF'FFFFull : (std::uint64_t{1} << k);
  const auto base_ns = static_cast<std::uint64_t>(std::max<std::int64_t>(base.count(), 0));
  const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (base_ns != 0 && factor > limit / base_ns) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(base_ns * factor));
}

std::chrono::nanoseconds seconds_to_wait(std::uint64_t seconds) {
  constexpr std::uint64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  if (seconds > kMaxSeconds) return std::chrono::nanoseconds::max();
  return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

bool overloaded(std::uint16_t status) {
  return (status >= 500 && status <= 599) || status == 429;
}

// The token sent with the first attempt, or the error that ends the call before anything is sent.
std::expected<std::optional<std::string>, RequestError> first_token(const ApiClient& client, TokenUse use) {
  if (use == TokenUse::NoToken) return std::nullopt;
  if (!client.tokens) {
    if (use == TokenUse::Required) return std::unexpected(RequestError::not_signed_in());
    return std::nullopt;
  }
  auto token = client.tokens->access_token();
  if (use == TokenUse::IfAvailable) {
    // Anonymous calls go ahead without a token whatever kept the source from giving one.
    if (!token) return std::nullopt;
    return std::move(*token);
  }
  if (!token) return std::unexpected(std::move(token.error()));
  if (!*token) return std::unexpected(RequestError::not_signed_in());
  return std::move(*token);
}

// Days from 1970-01-01 to the given day of the proleptic Gregorian calendar (years starting in March).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

std::optional<unsigned> digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

}  // namespace

std::optional<std::int64_t> answer_date(std::span<const net::HttpHeader> headers) {
  const auto header = net::find_header(headers, "date");
  if (!header) return std::nullopt;
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  const std::string_view text = *header;
  if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' ||
      text[16] != ' ' || text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
    return std::nullopt;
  }
  constexpr std::string_view kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (std::ranges::find(kDays, text.substr(0, 3)) == std::end(kDays)) return std::nullopt;
  const auto month_at = std::ranges::find(kMonths, text.substr(8, 3));
  if (month_at == std::end(kMonths)) return std::nullopt;
  const auto month = static_cast<unsigned>(month_at - std::begin(kMonths)) + 1;
  const auto day = digits(text.substr(5, 2));
  const auto year = digits(text.substr(12, 4));
  const auto hour = digits(text.substr(17, 2));
  const auto minute = digits(text.substr(20, 2));
  const auto second = digits(text.substr(23, 2));
  if (!day || !year || !hour || !minute || !second) return std::nullopt;
  constexpr unsigned kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
  const unsigned last_day = month == 2 && !leap ? 28 : kMonthDays[month - 1];
  if (*day < 1 || *day > last_day || *hour > 23 || *minute > 59 || *second > 60 || *year < 1970)
    return std::nullopt;
  return days_from_civil(*year, month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;
}

std::optional<std::uint64_t> retry_after(std::span<const net::HttpHeader> headers) {
  auto header = net::find_header(headers, "retry-after");
  if (!header) return std::nullopt;
  std::string_view value = *header;
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (!((c >= 32 && c <= 126) || c == '\t')) return std::nullopt;
  }
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  for (char ch : value) {
    if (ch < '0' || ch > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(ch - '0');
    if (seconds > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    seconds = seconds * 10 + digit;
  }
  return seconds;
}

std::expected<ApiResponse, RequestError> send_api_request(const ApiRequest& request) {
  const ApiClient& client = *request.client;
  // Before the token too: a closing launcher asks the identity service nothing either.
  if (client.stop.stop_requested()) return std::unexpected(RequestError::network(std::string(kCancelled)));
  auto first = first_token(client, request.token);
  if (!first) return std::unexpected(std::move(first.error()));
  std::optional<std::string> token = std::move(*first);

  std::optional<std::string> body;
  if (request.body) body = request.body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (request.body_text) body = request.body_text;
  const std::string address = request.url.href();

  std::uint32_t attempt = 0;
  bool refreshed = false;
  std::chrono::nanoseconds waited_for_server{0};
  while (true) {
    // A closing launcher answers nothing more, so a cancelled call is never sent (again).
    if (client.stop.stop_requested()) return std::unexpected(RequestError::network(std::string(kCancelled)));
    net::HttpRequest http_request;
    http_request.stop = client.stop.get_token();
    http_request.method = request.method;
    http_request.url = address;
    http_request.headers.push_back({"accept", "application/json"});
    // The HTTP client never writes request headers anywhere, so the token stays out of every text.
    if (token) http_request.headers.push_back({"Authorization", "Bearer " + *token});
    if (body) {
      http_request.headers.push_back({"content-type", "application/json"});
      http_request.body = body;
    }
    http_request.max_body = request.max_answer_bytes;
    // With someone to tell, the body is taken piece by piece so each piece of a 2xx answer can be told.
    std::string received;
    bool answering = false;
    if (request.on_answering) {
      http_request.on_head = [&](std::uint16_t status, std::span<const net::HttpHeader> headers) {
        const auto length = net::content_length(headers);
        if (length && *length <= request.max_answer_bytes) received.reserve(*length);
        answering = status >= 200 && status < 300;
        if (answering) request.on_answering(false);
        return true;
      };
      http_request.on_body = [&](std::string_view piece) {
        received.append(piece);
        if (answering) request.on_answering(false);
        return true;
      };
    }
    const bool retryable = request.retry && attempt < client.config.max_retries;

    auto answer = client.http->send(http_request);
    // An answer whose body broke off still has its status and headers: a 401 or a retried answer is
    // dropped unread, so only an answer whose body is needed fails on it.
    std::optional<net::TransportError> broken_body;
    net::HttpResponse response;
    if (answer) {
      response = std::move(*answer);
      if (request.on_answering) response.body = std::move(received);
    } else if (!answer.error().status) {
      // A time-out has already waited the whole limit: sending again would only make the caller wait
      // as long again before the failure tells everyone the server isn't answering.
      if (retryable && answer.error().kind != net::TransportFailure::TimedOut) {
        client.sleeper->sleep_for(back_off(client.config.retry_base, attempt));
        ++attempt;
        continue;
      }
      return std::unexpected(RequestError::network(network_error_text(answer.error())));
    } else {
      broken_body = std::move(answer.error());
      response.status = *broken_body->status;
      response.headers = std::move(broken_body->headers);
    }

    if (response.status == 401) {
      if (!token || refreshed || !client.tokens) return std::unexpected(RequestError::not_signed_in());
      refreshed = true;
      auto fresh = client.tokens->token_rejected(*token);
      if (!fresh) return std::unexpected(std::move(fresh.error()));
      if (!*fresh) return std::unexpected(RequestError::not_signed_in());
      token = std::move(**fresh);
      continue;
    }
    if (retryable && overloaded(response.status)) {
      auto asked = retry_after(response.headers);
      auto wait = asked ? seconds_to_wait(*asked) : back_off(client.config.retry_base, attempt);
      const bool within_budget =
          !request.server_wait_budget || wait <= *request.server_wait_budget - waited_for_server;
      if (wait <= kLongestServerWait && within_budget) {
        ++attempt;
        waited_for_server += wait;
        client.sleeper->sleep_for(wait);
        continue;
      }
    }
    if (broken_body && broken_body->kind == net::TransportFailure::TooLarge) {
      if (response.status >= 200 && response.status <= 299)
        return std::unexpected(RequestError::decode(broken_body->description));
      return std::unexpected(http_status_error(response.status, {}));
    }
    if (broken_body) return std::unexpected(RequestError::network(network_error_text(*broken_body)));
    if (response.status >= 200 && response.status <= 299) {
      return ApiResponse{response.status, std::move(response.body), std::move(response.headers)};
    }
    RequestError error = http_status_error(response.status, response.body);
    // The store's own word on when to ask again goes with its refusal, for whoever asks next.
    if (const auto* server = error.get_if<RequestError::Server>(); server && overloaded(response.status)) {
      RequestError::Server kept = *server;
      kept.retry_after = retry_after(response.headers);
      error = std::move(kept);
    }
    return std::unexpected(std::move(error));
  }
}

}  // namespace tarvel::api
