#include "tarvel/app/commands/update.hpp"

#include "tarvel/app/cells.hpp"
#include "tarvel/app/plugin_reply.hpp"

namespace tarvel::app::commands::update {

std::expected<void, std::string> manage_hub(const host::AppHandle& app) {
  app.emplace<Hub>();
  app.emplace<Activity>();
  return {};
}

host::Result<host::Plugin> init() {
  return own_plugin("update").setup(manage_hub).build();
}

}  // namespace tarvel::app::commands::update
