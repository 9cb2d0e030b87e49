/*
 * Searches a folder for a name starting with "renderD"; a missing or unreadable folder counts as
 * having none instead of throwing.
 */
#include "gpu.hpp"

#include <string_view>
#include <system_error>

namespace tarvel::host::detail {

bool has_render_node(const std::filesystem::path& dri) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(dri, error), end; !error && it != end; it.increment(error)) {
    if (std::string_view(it->path().filename().native()).starts_with("renderD")) return true;
  }
  return false;
}

}  // namespace tarvel::host::detail
