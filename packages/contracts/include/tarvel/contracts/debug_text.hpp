#pragma once
// A text quoted for messages that must show it exactly, unprintable characters included (archive entry
// names, environment variable names). Pure; any thread.

#include <string>
#include <string_view>

namespace tarvel::contracts {

/// `text` in double quotes: a backslash before every backslash and double quote; tab, carriage return,
/// line feed and NUL as \t, \r, \n and \0; other characters that do not print (general categories Cc,
/// Cf, Cs, Co, Cn, Zl, Zp, and Zs except the space) as \u{hex}, lower-case hex without leading zeros.
/// Bytes that are not UTF-8 are shown as U+FFFD. Cannot fail.
std::string debug_quoted(std::string_view text);

}  // namespace tarvel::contracts
