#pragma once
// The "play" plugin: launching games, play sessions, news and cloud saves.

#include <expected>
#include <string>

#include "tarvel/download/chunk_source.hpp"
#include "tarvel/host/plugin.hpp"
#include "tarvel/play/chunks.hpp"

namespace tarvel::app::commands::play {

/// Places an empty `PlayCell` (one placed earlier stays). Runs while the application is built.
std::expected<void, std::string> manage_play_cell(const host::AppHandle& app);

/// The signed-in account's API client, read through the `AccountCell` each time it is called; none while
/// no account service is built (so every chunk-source call is then not-signed-in).
tarvel::play::chunks::ClientGetter client_getter(const host::AppHandle& app);

/// The application's chunk source for the download queue: `client_getter` in a `ClientChunkSource`.
std::shared_ptr<download::ChunkSource> chunk_source_provider(const host::AppHandle& app);

/// The plugin: name "play", set-up `manage_play_cell`, and its commands ("ping" answers
/// {"area":"play","version":"0.1.0"}). Fails only for a reserved name.
host::Result<host::Plugin> init();

}  // namespace tarvel::app::commands::play
