#pragma once
// A signed update server on 127.0.0.1 for the self-update's tests: a test key trusted as "update-2026-1",
// manifests signed over any installer bytes, and a sink that records the update states sent.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarvel/contracts/encoding.hpp"
#include "tarvel/testing/ed25519.hpp"
#include "tarvel/testing/http_server.hpp"
#include "tarvel/testing/recording_sink.hpp"
#include "tarvel/testing/temp_dir.hpp"
#include "tarvel/update/manager.hpp"

namespace tarvel::update::test {

using RecordingSink = testing::RecordingSink;

/// The events `sink` recorded (the update states) as their payload texts.
inline std::vector<std::string> payloads(const RecordingSink& sink) {
  std::vector<std::string> out;
  for (const auto& e : sink.events()) out.push_back(frontend::core_event_json(e));
  return out;
}

inline std::string state_json(std::string_view state, std::string_view version = {},
                              std::string_view error = {}) {
  auto text = [](std::string_view v) {
    return v.empty() ? std::string("null") : std::string("\"").append(v).append("\"");
  };
  return R"({"type":"update-state","state":")" + std::string(state) + R"(","version":)" + text(version) +
         R"(,"error":)" + text(error) + "}";
}

/// `n` bytes of a repeating, position-dependent pattern.
inline std::string installer_bytes(std::size_t n, char seed = 'a') {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(seed + (i * 7) % 23);
  return out;
}

struct UpdateServer {
  testing::HttpServer server;
  testing::Ed25519KeyPair key = testing::generate_ed25519_key_pair();
  contracts::TrustedKeyMap keys = testing::trust(key, "update-2026-1");

  /// The manifest payload for `version` whose installer is `bytes`, served at "/dl/{version}".
  nlohmann::json manifest(std::string_view version, std::string_view bytes,
                          std::string_view channel = "stable", std::string_view platform = "linux",
                          std::string_view arch = "x64") const {
    return nlohmann::json{{"format", "tarvel-launcher-update/1"},
                          {"version", version},
                          {"platform", platform},
                          {"arch", arch},
                          {"channel", channel},
                          {"url", server.url("/dl/" + std::string(version))},
                          {"sha256", contracts::encoding::sha256_hex(bytes)},
                          {"size", bytes.size()},
                          {"notes", "Faster start."},
                          {"pubDate", "2026-12-01T10:00:00.000Z"}};
  }
  /// The signed envelope text over `payload`.
  std::string signed_text(const nlohmann::json& payload, std::string_view kid = "update-2026-1",
                          std::string_view purpose = "launcher-update") const {
    return testing::sign_envelope(key, kid, purpose, payload.dump()).to_json_value().dump();
  }
  /// Offers `version` with installer `bytes` on the next check(s) and serves the installer.
  void offer(std::string_view version, const std::string& bytes, std::string_view channel = "stable") {
    server.set_default("GET", "/api/v1/launcher/update",
                       testing::Answer::json(signed_text(manifest(version, bytes, channel))));
    server.set_default("GET", "/dl/" + std::string(version), testing::Answer{.body = bytes});
  }
  void offer_nothing() {
    server.set_default("GET", "/api/v1/launcher/update", testing::Answer{.status = 204});
  }

  UpdateClient client(std::chrono::milliseconds head_timeout = std::chrono::seconds(60),
                      std::chrono::milliseconds idle_timeout = std::chrono::seconds(60)) const {
    return agent(server.base_url() + "/api/v1/", "tarvel-launcher/0.1.0",
                 AgentOptions{.head_timeout = head_timeout,
                              .idle_timeout = idle_timeout,
                              .env = [](std::string_view) { return std::optional<std::string>(); }});
  }
};

inline UpdateConfig linux_config(settings::Channel channel = settings::Channel::Stable) {
  return UpdateConfig{"0.1.0", contracts::LauncherArch::X64, channel, contracts::LauncherPlatform::Linux};
}

}  // namespace tarvel::update::test
