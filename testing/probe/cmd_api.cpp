// Sub-commands for the store API's client: the server-address rule, the Retry-After reading and the
// mapping of an error answer to the error the user sees.
#include <string>

#include "probe.hpp"
#include "tarvel/api/client.hpp"
#include "tarvel/api/request.hpp"
#include "tarvel/api/request_error.hpp"

namespace tarvel::probe {
namespace {

// A refused address is a result, not wrong use: it prints false and still returns 0. The mode word
// must be exactly one of the two, and "loopback" turns on the flag handed to the launcher's own
// check.
int check_server_url(std::span<const std::string_view> args) {
  if (args.size() != 2 || (args[1] != "strict" && args[1] != "loopback"))
    return usage_error("check-server-url");
  const bool ok = api::check_server_url(arg_or_stdin(args[0]), args[1] == "loopback");
  print_line(std::string("{\"accepted\":") + (ok ? "true" : "false") + "}");
  return 0;
}

int retry_after(std::span<const std::string_view> args) {
  if (args.size() != 1) return usage_error("retry-after");
  // The client's reader takes a header list rather than a bare value, so the argument is wrapped
  // as the only header of an answer.
  const std::vector<net::HttpHeader> headers = {{"retry-after", std::string(args[0])}};
  const auto seconds = api::retry_after(headers);
  // A value the reader cannot use prints null, which keeps it apart from a wait of 0 seconds.
  print_line(std::string("{\"seconds\":") + (seconds ? std::to_string(*seconds) : "null") + "}");
  return 0;
}

int http_status_error(std::span<const std::string_view> args) {
  if (args.size() != 2) return usage_error("http-status-error");
  unsigned status = 0;
  for (char ch : args[0]) {
    // The bound is tested before the next digit is added, so the largest result is 999 * 10 + 9 =
    // 9999 and the cast to 16 bits below loses nothing. For "10000" the fifth digit finds 1000 and
    // is refused. An empty argument skips the loop and gives status 0.
    if (ch < '0' || ch > '9' || status > 999) return usage_error("http-status-error");
    status = status * 10 + static_cast<unsigned>(ch - '0');
  }
  auto parts = api::http_status_error(static_cast<std::uint16_t>(status), arg_or_stdin(args[1])).into_parts();
  print_line("{\"code\":" + json_string(parts.code) + ",\"message\":" + json_string(parts.message) +
             ",\"network\":" + (parts.network ? "true" : "false") + "}");
  return 0;
}

const Registration kCheckServerUrl{
    "check-server-url", "TEXT|- strict|loopback  (prints {\"accepted\": bool})", &check_server_url};
const Registration kRetryAfter{"retry-after", "VALUE  (prints {\"seconds\": n or null})", &retry_after};
const Registration kHttpStatusError{
    "http-status-error", "STATUS BODY|-  (prints {\"code\", \"message\", \"network\"})", &http_status_error};

}  // namespace
}  // namespace tarvel::probe
