#include "tarvel/host/reply.hpp"

#include "json_text.hpp"

namespace tarvel::host {

std::string encode_reply(const Reply& reply) {
  if (const auto* json = std::get_if<JsonReply>(&reply)) {
    return R"({"ok":true,"value":)" + json->text + "}";
  }
  if (const auto* error = std::get_if<ErrorReply>(&reply)) {
    return R"({"ok":false,"error":{"code":)" + detail::json_quote(error->code) + R"(,"message":)" +
           detail::json_quote(error->message) + "}}";
  }
  return R"({"ok":false,"error":)" + detail::json_quote(std::get<TextReply>(reply).text) + "}";
}

}  // namespace tarvel::host
