// Sub-commands for URLs: how the launcher parses and writes an address, and its path-segment and
// form encodings.
#include <string>
#include <utility>
#include <vector>

#include "probe.hpp"
#include "tarvel/net/url.hpp"

namespace tarvel::probe {
namespace {

// A refused URL still returns 0, because the refusal is the answer being inspected; only a wrong
// argument count returns 2. With "-" the input is kept byte for byte, so a trailing line feed
// becomes part of the text to parse.
int url_parse(std::span<const std::string_view> args) {
  if (args.size() != 1) return usage_error("url-parse");
  const std::string text = arg_or_stdin(args[0]);
  auto url = net::parse_url(text);
  if (!url) {
    print_line("{\"error\":" + json_string(net::url_error_text(url.error())) + "}");
    return 0;
  }
  // Keeps an absent part apart from an empty one: no value prints null, an empty string prints "".
  auto optional = [](const std::optional<std::string>& value) {
    return value ? json_string(*value) : std::string("null");
  };
  // The port is written as a bare JSON number or null, so it does not go through json_string like
  // the text fields.
  print_line("{\"href\":" + json_string(url->href()) + ",\"scheme\":" + json_string(url->scheme) +
             ",\"username\":" + json_string(url->username) + ",\"password\":" + json_string(url->password) +
             ",\"host\":" + optional(url->host) +
             ",\"port\":" + (url->port ? std::to_string(*url->port) : std::string("null")) +
             ",\"path\":" + json_string(url->path) + ",\"query\":" + optional(url->query) +
             ",\"fragment\":" + optional(url->fragment) + "}");
  return 0;
}

int url_segment(std::span<const std::string_view> args) {
  if (args.size() != 1) return usage_error("url-segment");
  print_line("{\"segment\":" + json_string(net::encode_path_segment(arg_or_stdin(args[0]))) + "}");
  return 0;
}

// Arguments are taken literally here: "-" is encoded as a dash and does not read standard input,
// unlike in url-segment.
int form_encode(std::span<const std::string_view> args) {
  // Names and values must pair up. This also keeps args[i + 1] in range below: 4 arguments give i
  // = 0 and 2, while 3 are refused.
  if (args.empty() || args.size() % 2 != 0) return usage_error("form-encode");
  std::vector<std::pair<std::string, std::string>> pairs;
  // A vector of pairs keeps the given order and repeated names, which a map would lose.
  for (std::size_t i = 0; i < args.size(); i += 2) pairs.emplace_back(args[i], args[i + 1]);
  print_line("{\"text\":" + json_string(net::form_urlencode(pairs)) + "}");
  return 0;
}

const Registration kUrlParse{"url-parse", "TEXT|-  (prints the parsed fields and href, or {\"error\"})",
                             &url_parse};
const Registration kUrlSegment{"url-segment", "TEXT|-  (prints {\"segment\": one encoded path segment})",
                               &url_segment};
const Registration kFormEncode{
    "form-encode", "NAME VALUE [NAME VALUE ...]  (prints {\"text\": form-encoded})", &form_encode};

}  // namespace
}  // namespace tarvel::probe
