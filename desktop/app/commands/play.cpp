#include "tarvel/app/commands/play.hpp"

#include "tarvel/app/app_state.hpp"
#include "tarvel/app/cells.hpp"
#include "tarvel/app/plugin_reply.hpp"

namespace tarvel::app::commands::play {

std::expected<void, std::string> manage_play_cell(const host::AppHandle& app) {
  app.emplace<PlayCell>();
  return {};
}

tarvel::play::chunks::ClientGetter client_getter(const host::AppHandle& app) {
  return [app]() -> std::shared_ptr<const api::ApiClient> {
    if (!app.try_state<AccountCell>() || !app.try_state<AppState>()) return nullptr;
    // The account service whose API client this hands out is not part of the launcher yet: until it
    // is, the cell holds none and nobody counts as signed in.
    return nullptr;
  };
}

std::shared_ptr<download::ChunkSource> chunk_source_provider(const host::AppHandle& app) {
  return std::make_shared<tarvel::play::chunks::ClientChunkSource>(client_getter(app));
}

host::Result<host::Plugin> init() {
  return own_plugin("play").setup(manage_play_cell).build();
}

}  // namespace tarvel::app::commands::play
