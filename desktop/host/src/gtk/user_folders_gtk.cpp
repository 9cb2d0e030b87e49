/*
 * Joins the identifier to GLib's user data directory, and yields nothing when GLib reports no
 * directory; nothing is created.
 */
#include <glib.h>

#include <string>

#include "tarvel/host/user_folders.hpp"

namespace tarvel::host {

std::optional<std::filesystem::path> local_data_folder(std::string_view identifier) {
  const gchar* base = g_get_user_data_dir();
  if (base == nullptr || *base == '\0') return std::nullopt;
  return std::filesystem::path(base) / std::string(identifier);
}

}  // namespace tarvel::host
