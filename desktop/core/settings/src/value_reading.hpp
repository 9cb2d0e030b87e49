#pragma once
// Reading members of a parsed JSON value with the wording of the system's JSON readers. Errors carry no
// place: the value is already parsed.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tarvel/json/read_error.hpp"

namespace tarvel::settings::detail {

/// "invalid type: {found}, expected {expected}".
json::JsonReadError invalid_type(const nlohmann::json& value, std::string_view expected);

/// A whole number 0..max written without fraction or exponent; `expected` names the type ("u32").
json::ReadResult<std::uint64_t> read_unsigned(const nlohmann::json& value, std::uint64_t max,
                                              std::string_view expected);
json::ReadResult<bool> read_bool(const nlohmann::json& value);
json::ReadResult<std::string> read_string(const nlohmann::json& value);

}  // namespace tarvel::settings::detail
