#pragma once
// Small text rules shared by the signed-document readers.

#include <string>
#include <string_view>

namespace tarvel::contracts::detail {

/// The full, locale-independent Unicode upper-case form of UTF-8 `text` ("ß" -> "SS", "ı" and "i" ->
/// "I"). Text that is not UTF-8 is returned unchanged.
std::string full_upper(std::string_view text);

}  // namespace tarvel::contracts::detail
