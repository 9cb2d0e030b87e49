#pragma once
// The update server client: where it is, the check request and the acceptance of its signed answer, and
// the installer download. Every call here blocks; callers run it off the window thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarvel/contracts/json_value.hpp"
#include "tarvel/contracts/launcher_update.hpp"
#include "tarvel/contracts/trusted_keys.hpp"
#include "tarvel/net/http_client.hpp"
#include "tarvel/update/update_config.hpp"
#include "tarvel/update/update_error.hpp"

namespace tarvel::update {

/// Reads one environment variable; none when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

/// The process environment.
EnvLookup process_env();

/// The built-in API base, used when TARVEL_LAUNCHER_API gives none.
inline constexpr std::string_view kBuiltinApiBase = "https://api.tarvel.games/api/v1";

/// TARVEL_LAUNCHER_API when it is valid UTF-8 and starts with "http://" or "https://" (lower case, byte for
/// byte), else the built-in base; every trailing "/" removed.
std::string api_base(const EnvLookup& env);

struct AgentOptions {
  std::chrono::milliseconds connect_timeout{20'000};
  /// From sending the request until the answer's status line and headers have arrived.
  std::chrono::milliseconds head_timeout{60'000};
  /// The longest time in which the connection carries not one byte; the installer's body has no other
  /// limit, however long it takes.
  std::chrono::milliseconds idle_timeout{60'000};
  /// Proxy variables, SSL_CERT_FILE and SSL_CERT_DIR are read here.
  EnvLookup env{};
};

/// The update server's base (no trailing "/") and the HTTP agent shared by the check and the download.
struct UpdateClient {
  std::string base;
  std::shared_ptr<const net::HttpClient> agent;
};

/// http and https through the environment's proxies, at most 10 redirects, no limit on the whole exchange
/// or the body (only on a silence of `idle_timeout`), `user_agent` on every request. Cannot fail.
UpdateClient agent(std::string_view base, std::string user_agent, AgentOptions options = {});

/// platform, arch, current, channel: in this order.
std::vector<std::pair<std::string, std::string>> update_query(const UpdateConfig& config);

/// The update check's answer text as the JSON value `accept_update` takes: strict JSON in which a member
/// given twice is refused (two readers must never see different envelopes). The reader's error otherwise.
std::expected<nlohmann::json, contracts::JsonParseError> read_update_answer(std::string_view body);

/// GET {base}/launcher/update?{query}. None for 204; the answer's JSON value for 200 (at most 65,536
/// bytes); "network" for a transport failure or a longer body, "server" for any other status,
/// "untrusted" with "not JSON: ..." for a body that does not parse. A stop request ends it as "network".
std::expected<std::optional<nlohmann::json>, UpdateError> fetch_update(const UpdateClient& client,
                                                                       const UpdateConfig& config,
                                                                       std::stop_token stop = {});

/// The signed manifest in `answer` when it is for this launcher: signature and shape, platform and arch,
/// channel, a newer version, and at most 2 GiB, in this order; the first rule broken is the error.
std::expected<contracts::LauncherUpdate, UpdateError> accept_update(const contracts::TrustedKeyMap& keys,
                                                                    const nlohmann::json& answer,
                                                                    const UpdateConfig& config);

/// `version` with every character other than an ASCII letter, digit, "-" or "." replaced by one "_".
std::string file_name_version(std::string_view version);

/// "tarvel-launcher-{v}.AppImage", "tarvel-launcher-{v}-setup.exe" or "tarvel-launcher-{v}.app.tar.gz".
std::string installer_file_name(const contracts::LauncherUpdate& update);
/// The installer name with the text after its last "." replaced by "part".
std::string partial_file_name(const contracts::LauncherUpdate& update);
/// Whether `name` is one that the two above give for some version: "tarvel-launcher-", a version made
/// file-name safe (beginning with a digit), then an installer's ending or ".part".
bool is_update_file_name(std::string_view name);

/// Called with the bytes written so far and the signed size, on the downloading thread.
using ProgressFn = std::function<void(std::uint64_t done, std::uint64_t total)>;

/// Streams the installer into `updates_dir` under its partial name, hashing as it goes, and gives it its
/// final name only when the answer was exactly 200 and its length and SHA-256 match the signed ones.
/// Bytes past the signed size are neither hashed nor written. On any failure but the last rename the
/// partial file is removed.
std::expected<DownloadedUpdate, UpdateError> download(const UpdateClient& client,
                                                      const contracts::LauncherUpdate& update,
                                                      const std::filesystem::path& updates_dir,
                                                      const ProgressFn& progress, std::stop_token stop = {});

}  // namespace tarvel::update
