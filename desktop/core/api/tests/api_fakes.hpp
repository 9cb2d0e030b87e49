#pragma once
// Fakes handed to the API client in tests: a token source that scripts its answers and a sleeper that
// records the waits instead of making them.

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarvel/api/client.hpp"

namespace tarvel::api::test {

class FakeTokens final : public TokenSource {
 public:
  std::optional<std::string> current;
  std::optional<RequestError> access_error;
  /// What token_rejected hands out; none means the sign-in is gone.
  std::optional<std::string> fresh;
  std::optional<RequestError> refresh_error;
  std::vector<std::string> rejected;

  std::expected<std::optional<std::string>, RequestError> access_token() override {
    if (access_error) return std::unexpected(*access_error);
    return current;
  }
  std::expected<std::optional<std::string>, RequestError> token_rejected(std::string_view token) override {
    rejected.emplace_back(token);
    if (refresh_error) return std::unexpected(*refresh_error);
    current = fresh;
    return fresh;
  }
};

class RecordingSleeper final : public Sleeper {
 public:
  std::vector<std::chrono::nanoseconds> waits;
  void sleep_for(std::chrono::nanoseconds duration) override { waits.push_back(duration); }
};

/// A client for `base_url` with loopback http allowed, the launcher's retry settings and the fakes.
inline std::shared_ptr<const ApiClient> loopback_client(const std::string& base_url,
                                                        std::shared_ptr<FakeTokens> tokens,
                                                        std::shared_ptr<RecordingSleeper> sleeper) {
  ApiConfig config;
  config.base_url = base_url;
  config.allow_http_loopback = true;
  auto client = build_api_client(config, std::move(tokens), std::move(sleeper));
  if (!client) std::abort();
  return *client;
}

/// Sets an environment variable for the length of a test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { ::unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
};

}  // namespace tarvel::api::test
