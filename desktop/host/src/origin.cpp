/*
 * Builds page addresses under the layer's own scheme and host, and recognises them again by the
 * same prefix.
 */
#include "tarvel/host/origin.hpp"

namespace tarvel::host {

std::string page_url(std::string_view page) {
  std::string url(kScheme);
  url += "://";
  url += kHost;
  if (!page.starts_with('/')) url += '/';
  url += page;
  return url;
}

bool is_own_origin(std::string_view url) {
  const std::string prefix = std::string(kScheme) + "://" + std::string(kHost);
  if (!url.starts_with(prefix)) return false;
  const auto rest = url.substr(prefix.size());
  // A longer host name or a port after the prefix does not match.
  return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

}  // namespace tarvel::host
