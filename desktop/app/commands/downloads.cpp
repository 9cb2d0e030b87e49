#include "tarvel/app/commands/downloads.hpp"

#include "tarvel/app/cells.hpp"
#include "tarvel/app/plugin_reply.hpp"

namespace tarvel::app::commands::downloads {

std::expected<void, std::string> manage_downloads(const host::AppHandle& app) {
  app.emplace<Downloads>();
  return {};
}

host::Result<host::Plugin> init() {
  return own_plugin("downloads").setup(manage_downloads).build();
}

}  // namespace tarvel::app::commands::downloads
