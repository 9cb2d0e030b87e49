#pragma once
// A keyring stand-in for tests: usable, failing, or hanging until the caller's probe limit.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "tarvel/auth/token_store.hpp"

namespace tarvel::auth {

// Value, not found, error or hang, as a keyring may answer.
class FakeBackend final : public SecretBackend {
 public:
  enum class Mode { Usable, Failing, Hanging };
  explicit FakeBackend(Mode mode) : mode_(mode) {}

  std::expected<void, std::string> probe(std::chrono::milliseconds limit) const override {
    if (mode_ == Mode::Failing) return std::unexpected(std::string("Cannot autolaunch D-Bus"));
    if (mode_ == Mode::Hanging) {
      // Hangs like a keyring waiting on a prompt, until the caller's limit cuts it off.
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, limit, [] { return false; });
      return std::unexpected(std::string("Operation was cancelled"));
    }
    return {};
  }
  std::expected<std::optional<std::string>, std::string> lookup() const override {
    std::lock_guard lock(mu_);
    if (mode_ == Mode::Failing) return std::unexpected(std::string("locked"));
    return value_;
  }
  std::expected<void, std::string> store(std::string_view text) const override {
    std::lock_guard lock(mu_);
    if (fail_store_) return std::unexpected(std::string("Cannot create an item in a locked collection"));
    value_ = std::string(text);
    return {};
  }
  std::expected<void, std::string> clear() const override {
    std::lock_guard lock(mu_);
    value_.reset();
    return {};
  }
  std::optional<std::string> value() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void set_value(std::optional<std::string> value) { value_ = std::move(value); }
  void fail_store() { fail_store_ = true; }

 private:
  Mode mode_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::optional<std::string> value_;
  bool fail_store_ = false;
};

}  // namespace tarvel::auth
