#include "tarvel/host/reply.hpp"

#include "json_text.hpp"

namespace tarvel::host {

std::string encode_reply(Reply reply) {
  if (auto* json = std::get_if<JsonReply>(&reply)) {
    // The text may be tens of megabytes, and a fresh buffer of that size costs more in page faults
    // than the move along its own spare room; a text written by appending has room to spare.
    constexpr std::string_view kHead = R"({"ok":true,"value":)";
    std::string out = std::move(json->text);
    out.reserve(kHead.size() + out.size() + 1);
    out.insert(0, kHead).push_back('}');
    return out;
  }
  if (const auto* error = std::get_if<ErrorReply>(&reply)) {
    std::string out = R"({"ok":false,"error":{"code":)" + detail::json_quote(error->code) + R"(,"message":)" +
                      detail::json_quote(error->message);
    if (error->retry_after) out += R"(,"retryAfter":)" + std::to_string(*error->retry_after);
    return out + "}}";
  }
  return R"({"ok":false,"error":)" + detail::json_quote(std::get<TextReply>(reply).text) + "}";
}

}  // namespace tarvel::host
