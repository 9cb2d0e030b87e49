#include "tarvel/app/commands/downloads.hpp"

#include "tarvel/app/cells.hpp"
#include "tarvel/app/commands/play.hpp"
#include "tarvel/app/plugin_reply.hpp"

namespace tarvel::app::commands::downloads {

std::expected<void, std::string> manage_downloads(const host::AppHandle& app) {
  app.emplace<Downloads>();
  if (const auto downloads = app.try_state<Downloads>()) {
    download::set_chunk_source(downloads->chunk_source, commands::play::chunk_source_provider(app));
  }
  return {};
}

host::Result<host::Plugin> init() {
  return own_plugin("downloads").setup(manage_downloads).build();
}

}  // namespace tarvel::app::commands::downloads
