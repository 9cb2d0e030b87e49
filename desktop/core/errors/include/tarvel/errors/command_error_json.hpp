#pragma once
// The JSON form of `CommandError`, as the page receives it: {"code": ..., "message": ...}.

#include <string>

#include <nlohmann/json.hpp>

#include "tarvel/errors/command_error.hpp"

namespace tarvel::errors {

/// The object with exactly the members "code" and "message" (in that order, which is also byte order).
nlohmann::json to_json_value(const CommandError& error);

/// The compact JSON text of `to_json_value`. Bytes that are not UTF-8 become U+FFFD; cannot fail.
std::string to_json_text(const CommandError& error);

}  // namespace tarvel::errors
