#pragma once
// What a command hands back to the page.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace tarvel::host {

/// Resolves the page's promise with this JSON value. `text` must be one complete JSON text (the layer
/// carries it unchanged; a text that does not parse rejects the page's call instead).
struct JsonReply {
  std::string text;
};

/// Rejects the page's promise with the record {"code": ..., "message": ...[, "retryAfter": ...]}, members in
/// that order.
struct ErrorReply {
  std::string code;
  std::string message;
  /// "retryAfter": the seconds after which asking again makes sense (a busy store); left out when none.
  std::optional<std::uint64_t> retry_after{};
};

/// Rejects the page's promise with a plain text (the form the layer itself uses for refusals).
struct TextReply {
  std::string text;
};

using Reply = std::variant<JsonReply, ErrorReply, TextReply>;

/// The envelope text the injected page script unpacks: {"ok":true,"value":V} or {"ok":false,"error":E}.
/// A JSON answer moved in becomes its own envelope, in its own buffer when that has room.
std::string encode_reply(Reply reply);

}  // namespace tarvel::host
