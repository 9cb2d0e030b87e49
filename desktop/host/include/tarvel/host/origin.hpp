#pragma once
// The layer's own origin: the custom scheme that serves the embedded page.

#include <string>
#include <string_view>

namespace tarvel::host {

inline constexpr std::string_view kScheme = "tarvel";
inline constexpr std::string_view kHost = "localhost";

/// "tarvel://localhost/" followed by `page` (a leading "/" is not doubled).
std::string page_url(std::string_view page);

/// True when `url` has exactly the scheme "tarvel" and the host "localhost" (no user, no port), as
/// WebKit writes URLs it hands out (scheme and host already lower-case).
bool is_own_origin(std::string_view url);

}  // namespace tarvel::host
