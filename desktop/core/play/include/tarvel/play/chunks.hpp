#pragma once
// The download core's chunk source over the store's API: every call asks the client getter for the
// signed-in API client anew, so a sign-in or sign-out between two calls is seen by the second.

#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "tarvel/api/client.hpp"
#include "tarvel/download/chunk_source.hpp"
#include "tarvel/errors/core_error.hpp"

namespace tarvel::play::chunks {

/// The signed-in account's API client, or none. Blocks; called from download job threads.
using ClientGetter = std::function<std::shared_ptr<const api::ApiClient>()>;

/// The getter's client, or not-signed-in when it gives none.
std::expected<std::shared_ptr<const api::ApiClient>, errors::CoreError> client(const ClientGetter& getter);

/// Keeps nothing between calls but the getter. Any thread.
class ClientChunkSource final : public download::ChunkSource {
 public:
  explicit ClientChunkSource(ClientGetter getter) : getter_(std::move(getter)) {}

  std::expected<records::CurrentBuildResponse, errors::CoreError> current_build(
      std::string_view game_slug, contracts::Platform platform, records::GameChannel channel) override;
  std::expected<records::ChunkUrlsResponse, errors::CoreError> chunk_urls(
      std::string_view build_id, std::span<const std::string> sha256s) override;

 private:
  ClientGetter getter_;
};

}  // namespace tarvel::play::chunks
