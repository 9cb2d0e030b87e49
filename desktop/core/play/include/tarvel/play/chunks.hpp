#pragma once
// The download core's chunk source over the store's API: every call asks the client getter for its API
// client anew, so a sign-out between two calls is seen by the second. The application's source makes each
// job run a getter of its own at the run's start, bound to the person signed in then.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tarvel/api/client.hpp"
#include "tarvel/download/chunk_source.hpp"
#include "tarvel/errors/core_error.hpp"

namespace tarvel::play::chunks {

/// The API client for the next call, or none. Blocks; called from download job threads.
using ClientGetter = std::function<std::shared_ptr<const api::ApiClient>()>;
/// Called at a job run's start with the run's person (none: whoever is signed in then): the getter that
/// run calls from then on.
using RunGetter = std::function<ClientGetter(const std::optional<std::string>& person)>;

/// The getter's client, or not-signed-in when it gives none.
std::expected<std::shared_ptr<const api::ApiClient>, errors::CoreError> client(const ClientGetter& getter);

/// Keeps nothing between calls but the getter. Any thread.
class ClientChunkSource final : public download::ChunkSource {
 public:
  /// Every call, of every run, asks `getter`.
  explicit ClientChunkSource(ClientGetter getter) : getter_(std::move(getter)) {}
  /// Each job run gets a source of its own over the getter `start_run` makes at the run's start; a call
  /// on the shared source itself asks `start_run` anew.
  static std::shared_ptr<ClientChunkSource> per_run(RunGetter start_run);

  std::shared_ptr<download::ChunkSource> for_run(const std::optional<std::string>& person) override;

  std::expected<records::CurrentBuildResponse, errors::CoreError> current_build(
      std::string_view game_slug, contracts::Platform platform, records::GameChannel channel) override;
  std::expected<records::ChunkUrlsResponse, errors::CoreError> chunk_urls(
      std::string_view build_id, std::span<const std::string> sha256s) override;

 private:
  ClientGetter getter_;
  RunGetter start_run_;  // none: every run shares this source
};

}  // namespace tarvel::play::chunks
