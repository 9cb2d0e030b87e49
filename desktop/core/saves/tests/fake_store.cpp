#include "fake_store.hpp"

#include <cstdlib>

namespace tarvel::saves::test {
namespace {

class Token final : public api::TokenSource {
 public:
  std::expected<std::optional<std::string>, api::RequestError> access_token() override {
    return std::optional<std::string>("token-1");
  }
  std::expected<std::optional<std::string>, api::RequestError> token_rejected(std::string_view) override {
    return std::optional<std::string>();
  }
};

class NoSleep final : public api::Sleeper {
 public:
  void sleep_for(std::chrono::nanoseconds) override {}
};

}  // namespace

FakeStore::FakeStore()
    : store_([this](std::string_view id) { return server_.url("/storage/" + std::string(id)); }) {
  server_.set_responder([this](const testing::Request& request) { return store_.respond(request); });
}

std::shared_ptr<const api::ApiClient> FakeStore::client() const {
  api::ApiConfig config;
  config.base_url = server_.base_url();
  config.allow_http_loopback = true;
  auto client = api::build_api_client(config, std::make_shared<Token>(), std::make_shared<NoSleep>());
  if (!client) std::abort();
  return *client;
}

}  // namespace tarvel::saves::test
