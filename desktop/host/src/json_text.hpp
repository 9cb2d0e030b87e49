#pragma once
// The few JSON texts the layer writes and reads itself; it never interprets plugin data.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvel::host::detail {

/// A JSON (and JavaScript) string literal: quotes, backslashes, control characters, U+2028 and U+2029
/// escaped; bytes that are not valid UTF-8 become U+FFFD so the result is always valid UTF-8.
std::string json_quote(std::string_view text);

struct ListenArgs {
  std::string event;
  std::uint64_t handler = 0;
};

/// Reads {"event": name, "handler": id} as the injected page script writes it (members in any order,
/// no other members, the name without escapes). Nothing for any other text.
std::optional<ListenArgs> parse_listen_args(std::string_view json);

/// Event names: one or more of letters, digits, '-', '/', ':' and '_'.
bool valid_event_name(std::string_view name);

}  // namespace tarvel::host::detail
