#include "tarvel/app/commands/play.hpp"

#include "tarvel/app/cells.hpp"
#include "tarvel/app/plugin_reply.hpp"

namespace tarvel::app::commands::play {

std::expected<void, std::string> manage_play_cell(const host::AppHandle& app) {
  app.emplace<PlayCell>();
  return {};
}

host::Result<host::Plugin> init() {
  return own_plugin("play").setup(manage_play_cell).build();
}

}  // namespace tarvel::app::commands::play
