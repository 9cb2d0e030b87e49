/*
 * Turns a command error into compact JSON text, swapping invalid UTF-8 for U+FFFD where nlohmann's
 * default would throw.
 */
#include "tarvel/errors/command_error_json.hpp"

namespace tarvel::errors {

nlohmann::json to_json_value(const CommandError& error) {
  return json::to_json_value(error);
}

std::string to_json_text(const CommandError& error) {
  return to_json_value(error).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tarvel::errors
