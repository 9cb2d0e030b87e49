#include "tarvel/host/reply.hpp"

#include "json_text.hpp"

namespace tarvel::host {

std::string encode_reply(const Reply& reply) {
  if (const auto* json = std::get_if<JsonReply>(&reply)) {
    // One allocation: the text may be megabytes.
    constexpr std::string_view kHead = R"({"ok":true,"value":)";
    std::string out;
    out.reserve(kHead.size() + json->text.size() + 1);
    out.append(kHead).append(json->text).append("}");
    return out;
  }
  if (const auto* error = std::get_if<ErrorReply>(&reply)) {
    return R"({"ok":false,"error":{"code":)" + detail::json_quote(error->code) + R"(,"message":)" +
           detail::json_quote(error->message) + "}}";
  }
  return R"({"ok":false,"error":)" + detail::json_quote(std::get<TextReply>(reply).text) + "}";
}

}  // namespace tarvel::host
