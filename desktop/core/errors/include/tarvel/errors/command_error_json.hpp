#pragma once
// The JSON form of `CommandError`, as the page receives it: {"code": ..., "message": ...}.

#include <string>

#include <nlohmann/json.hpp>

#include "tarvel/errors/command_error.hpp"
#include "tarvel/json/record.hpp"

namespace tarvel::errors {

/// The object with exactly the members "code" and "message" (in that order, which is also byte order).
nlohmann::json to_json_value(const CommandError& error);

/// The compact JSON text of `to_json_value`. Bytes that are not UTF-8 become U+FFFD; cannot fail.
std::string to_json_text(const CommandError& error);

/// {"code","message"}: the error record of commands, jobs and save syncs, when nested in a record.
constexpr auto describe(json::Tag<CommandError>) {
  return json::record<CommandError>("CommandError", json::field<&CommandError::code>("code"),
                                    json::field<&CommandError::message>("message"));
}

}  // namespace tarvel::errors
