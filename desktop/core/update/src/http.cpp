/*
 * Asks the update server for a newer launcher, judges its answer and downloads the installer. A
 * client made by agent() is passed to fetch_update, whose JSON is still unverified; accept_update
 * turns it into an update whose signature, target, channel, version and size have passed. That
 * result is what download should be given, because it takes the URL, size and digest from it as
 * they stand. The body is streamed into a partial file, which gets its final name once size and
 * SHA-256 match. The file name helpers keep the names being written and the names being recognised
 * in step.
 */
#include "tarvel/update/http.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "tarvel/contracts/encoding.hpp"
#include "tarvel/contracts/json_value.hpp"
#include "tarvel/contracts/sha256.hpp"
#include "tarvel/contracts/utf8.hpp"
#include "tarvel/folders/atomic_file.hpp"
#include "tarvel/folders/write_all.hpp"
#include "tarvel/net/url.hpp"

namespace tarvel::update {
namespace {

// The longest answer body fetch_update collects: 65,536 bytes pass, one more ends the request with
// an error.
constexpr std::size_t kMaxAnswerBytes = 65'536;
// 2 GiB, inclusive, held against the signed size before a download begins.
constexpr std::uint64_t kMaxInstallerBytes = 2'147'483'648ULL;
constexpr std::uint32_t kMaxRedirects = 10;

constexpr std::string_view kUpdateFilePrefix = "tarvel-launcher-";
// The installers' endings (Linux, Windows, macOS), then the partial download's.
constexpr std::array<std::string_view, 4> kUpdateFileEndings{".AppImage", "-setup.exe", ".app.tar.gz",
                                                             ".part"};

// What a version keeps of itself in a file name; anything else becomes "_".
bool kept_in_file_name(unsigned char byte) {
  // "_" is missing here on purpose: it stands for a replaced character, and is_update_file_name
  // admits it separately.
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
         byte == '-' || byte == '.';
}

std::string strip_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

// The partial file, deleted when it goes out of scope unless kept.
class PartialFile {
 public:
  // Touches nothing on disk; open() does that, and must succeed before write() or sync().
  explicit PartialFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~PartialFile() {
    close();
    // Runs even if open() was never called, so a request that fails early also clears a partial
    // file left under this name before.
    if (!kept_) ::unlink(path_.c_str());
  }
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  // Whatever stands at the name goes first and the file is made new, so a link planted there is never
  // written through.
  std::expected<void, UpdateError> open() {
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return std::unexpected(UpdateError::io_errno(errno));
    // O_EXCL makes this fail if something takes the name again after the unlink above.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd_ < 0) return std::unexpected(UpdateError::io_errno(errno));
    return {};
  }
  bool is_open() const { return fd_ >= 0; }
  std::expected<void, UpdateError> write(std::string_view bytes) {
    if (auto wrote = folders::write_all(fd_, bytes); !wrote)
      return std::unexpected(UpdateError::io(wrote.error().message()));
    return {};
  }
  std::expected<void, UpdateError> sync() {
    if (::fsync(fd_) != 0) return std::unexpected(UpdateError::io_errno(errno));
    return {};
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second close() harmless: download closes the file before renaming it, and the
    // destructor closes again.
    fd_ = -1;
  }
  void keep() { kept_ = true; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool kept_ = false;
};

}  // namespace

std::string_view platform_text(contracts::LauncherPlatform platform) {
  return contracts::as_str(platform);
}
std::string_view arch_text(contracts::LauncherArch arch) {
  return contracts::as_str(arch);
}
std::string_view channel_text(settings::Channel channel) {
  return settings::channel_text(channel);
}
std::string_view channel_text(contracts::LauncherChannel channel) {
  return contracts::as_str(channel);
}

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view doesn't promise. A variable set to
    // nothing gives an empty string, not nullopt.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::string api_base(const EnvLookup& env) {
  if (auto value = env("TARVEL_LAUNCHER_API");
      value && contracts::is_valid_utf8(*value) &&
      (value->starts_with("http://") || value->starts_with("https://"))) {
    return strip_trailing_slashes(*value);
  }
  return strip_trailing_slashes(kBuiltinApiBase);
}

UpdateClient agent(std::string_view base, std::string user_agent, AgentOptions options) {
  // Must come first: the lookups of the certificate variables below call this function.
  if (!options.env) options.env = process_env();
  net::HttpClientOptions http;
  http.user_agent = std::move(user_agent);
  http.connect_timeout = options.connect_timeout;
  http.timeout = std::chrono::milliseconds(0);
  http.head_timeout = options.head_timeout;
  http.idle_timeout = options.idle_timeout;
  http.max_redirects = kMaxRedirects;
  http.allow_http = true;
  http.env = options.env;
  // The TLS library here ignores these two, so they are handed over explicitly.
  http.ca_file = options.env("SSL_CERT_FILE");
  http.ca_dir = options.env("SSL_CERT_DIR");
  // The base loses its trailing slashes here as well, since fetch_update appends
  // "/launcher/update?" directly.
  return UpdateClient{strip_trailing_slashes(base), std::make_shared<const net::HttpClient>(std::move(http))};
}

// The values are plain text; fetch_update has them URL-encoded, so they must not be escaped here.
std::vector<std::pair<std::string, std::string>> update_query(const UpdateConfig& config) {
  return {{"platform", std::string(platform_text(config.platform))},
          {"arch", std::string(arch_text(config.arch))},
          {"current", config.current_version},
          {"channel", std::string(update::channel_text(config.channel))}};
}

std::expected<nlohmann::json, contracts::JsonParseError> read_update_answer(std::string_view body) {
  // The answer is the envelope itself: a member given twice would let two readers see different ones.
  return contracts::parse_json_value(body, {.reject_duplicate_members = true});
}

// Three outcomes: an error, an empty optional for a 204 (nothing on offer), or the parsed JSON of
// a 200. The JSON has no checked signature yet and belongs in accept_update next.
std::expected<std::optional<nlohmann::json>, UpdateError> fetch_update(const UpdateClient& client,
                                                                       const UpdateConfig& config,
                                                                       std::stop_token stop) {
  const auto pairs = update_query(config);
  net::HttpRequest request;
  request.url = client.base + "/launcher/update?" + net::form_urlencode(pairs);
  request.stop = std::move(stop);
  std::string body;
  bool too_long = false;
  request.on_body = [&](std::string_view piece) {
    // Checked before appending, so the buffer stays within the limit. The flag lets the code after
    // send() tell this stop from a network failure.
    if (body.size() + piece.size() > kMaxAnswerBytes) {
      too_long = true;
      return false;
    }
    body.append(piece);
    return true;
  };
  auto answer = client.agent->send(request);
  if (!answer) {
    // A body is read only after a 200 head; a failure with another head is still that status.
    if (answer.error().status && *answer.error().status != 200 && *answer.error().status != 204) {
      return std::unexpected(UpdateError::server(*answer.error().status));
    }
    if (too_long) {
      return std::unexpected(
          UpdateError::network("the answer is longer than " + std::to_string(kMaxAnswerBytes) + " bytes"));
    }
    return std::unexpected(UpdateError::network(answer.error().description));
  }
  if (answer->status == 204) return std::optional<nlohmann::json>{};
  if (answer->status != 200) return std::unexpected(UpdateError::server(answer->status));
  auto value = read_update_answer(body);
  // An answer that isn't JSON is reported as the same kind as one with a bad signature.
  if (!value) return std::unexpected(UpdateError::untrusted("not JSON: " + value.error().message));
  return std::optional<nlohmann::json>(std::move(*value));
}

// The signature comes first, so no member of the answer is judged before it is verified. Then
// target, channel, version and size are checked in that order, and the first mismatch decides the
// error.
std::expected<contracts::LauncherUpdate, UpdateError> accept_update(const contracts::TrustedKeyMap& keys,
                                                                    const nlohmann::json& answer,
                                                                    const UpdateConfig& config) {
  auto verified = contracts::LauncherUpdate::verify_signed(keys, answer);
  if (!verified) return std::unexpected(UpdateError::untrusted(verified.error().fmt()));
  const contracts::LauncherUpdate& update = *verified;
  if (update.platform != config.platform || update.arch != config.arch) {
    auto target = [](contracts::LauncherPlatform p, contracts::LauncherArch a) {
      return std::string(platform_text(p)) + "-" + std::string(arch_text(a));
    };
    return std::unexpected(UpdateError::wrong_target(target(update.platform, update.arch),
                                                     target(config.platform, config.arch)));
  }
  // A launcher on the stable channel refuses a beta, while one on the beta channel takes stable
  // releases too.
  if (update.channel == contracts::LauncherChannel::Beta && config.channel != settings::Channel::Beta) {
    return std::unexpected(
        UpdateError::wrong_target("beta", std::string(update::channel_text(config.channel))));
  }
  // Has to be strictly newer: 1.4.0 offered to 1.4.0 is refused, and so is an older release whose
  // signature is still valid. Versions that can't be ordered are refused the same way.
  const auto order = contracts::encoding::compare_versions(update.version, config.current_version);
  if (!order || *order != std::strong_ordering::greater) {
    return std::unexpected(UpdateError::not_newer(update.version, config.current_version));
  }
  if (update.size > kMaxInstallerBytes) {
    return std::unexpected(UpdateError::invalid("size " + std::to_string(update.size) + " is out of range"));
  }
  // Moves out of what `update` refers to, so `update` must not be read past this point.
  return std::move(*verified);
}

// Makes a version fit for one file name: "1.2.0+b7" becomes "1.2.0_b7", and a "/" becomes "_", so
// the version can't add a folder to the path.
std::string file_name_version(std::string_view version) {
  std::string out;
  std::size_t i = 0;
  while (i < version.size()) {
    const auto byte = static_cast<unsigned char>(version[i]);
    out += kept_in_file_name(byte) ? static_cast<char>(byte) : '_';
    // A character outside ASCII is one character, however many bytes it takes.
    std::size_t step = 1;
    if (byte >= 0xC0) {
      // The lead byte tells the expected length: 0xC3 means 2 bytes, 0xE2 means 3, 0xF0 means 4.
      step = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
      std::size_t k = 1;
      while (k < step && i + k < version.size() &&
             (static_cast<unsigned char>(version[i + k]) & 0xC0) == 0x80)
        ++k;
      // Counts just the continuation bytes really there. With E2 80 followed by "a", the expected
      // 3 shrinks to 2, so the "a" is kept and the text's end is never overrun.
      step = k;
    }
    i += step;
  }
  return out;
}

std::string installer_file_name(const contracts::LauncherUpdate& update) {
  // The Linux ending is the default; the two other platforms replace it.
  std::string_view suffix = kUpdateFileEndings[0];
  if (update.platform == contracts::LauncherPlatform::Windows) suffix = kUpdateFileEndings[1];
  if (update.platform == contracts::LauncherPlatform::Macos) suffix = kUpdateFileEndings[2];
  return std::string(kUpdateFilePrefix) + file_name_version(update.version) + std::string(suffix);
}

std::string partial_file_name(const contracts::LauncherUpdate& update) {
  std::string name = installer_file_name(update);
  // The last "." always exists because the endings contain one. "tarvel-launcher-1.2.0.AppImage"
  // gives "tarvel-launcher-1.2.0.part", and "tarvel-launcher-1.2.0-setup.exe" gives
  // "tarvel-launcher-1.2.0-setup.part".
  return name.substr(0, name.rfind('.') + 1) + "part";
}

bool is_update_file_name(std::string_view name) {
  if (!name.starts_with(kUpdateFilePrefix)) return false;
  name.remove_prefix(kUpdateFilePrefix.size());
  // A partial name keeps what stood before the installer's last ".", which the version takes in.
  const auto ending =
      std::ranges::find_if(kUpdateFileEndings, [&](std::string_view e) { return name.ends_with(e); });
  if (ending == kUpdateFileEndings.end()) return false;
  const std::string_view version = name.substr(0, name.size() - ending->size());
  // Needs a digit first, so "tarvel-launcher-notes.part" is not taken for a download, while
  // "tarvel-launcher-1.2.0-setup.part" is, with "1.2.0-setup" as its version. The emptiness test
  // must precede front().
  return !version.empty() && version.front() >= '0' && version.front() <= '9' &&
         std::ranges::all_of(
             version, [](char c) { return c == '_' || kept_in_file_name(static_cast<unsigned char>(c)); });
}

// Streams the installer to disk while hashing it, so the file never has to fit in memory. On every
// error but a failed final rename, the PartialFile destructor removes the partial file.
std::expected<DownloadedUpdate, UpdateError> download(const UpdateClient& client,
                                                      const contracts::LauncherUpdate& update,
                                                      const std::filesystem::path& updates_dir,
                                                      const ProgressFn& progress, std::stop_token stop) {
  if (auto made = folders::create_private_folders(updates_dir); !made)
    return std::unexpected(UpdateError::io(made.error().message()));
  const auto final_path = updates_dir / installer_file_name(update);
  PartialFile partial(updates_dir / partial_file_name(update));

  contracts::Sha256Hasher hasher;
  std::uint64_t count = 0;
  // What a hook found wrong. A hook can only return false, so the precise error is kept here.
  std::optional<UpdateError> failure;
  net::HttpRequest request;
  request.url = update.url;
  request.stop = std::move(stop);
  request.on_head = [&](std::uint16_t status, std::span<const net::HttpHeader>) {
    // The file is opened after a 200 head, so an error answer creates none.
    if (status != 200) return false;
    if (auto opened = partial.open(); !opened) {
      failure = opened.error();
      return false;
    }
    return true;
  };
  request.on_body = [&](std::string_view piece) {
    // Counted before writing, so a body longer than signed is stopped without its excess reaching
    // the disk.
    count += piece.size();
    if (count > update.size) {
      failure = UpdateError::mismatch("more than the signed " + std::to_string(update.size) + " bytes");
      return false;
    }
    hasher.update(piece);
    if (auto written = partial.write(piece); !written) {
      failure = written.error();
      return false;
    }
    // Reported after the write, so the count shown is never ahead of the file.
    if (progress) progress(count, update.size);
    return true;
  };
  auto answer = client.agent->send(request);
  // Comes before the answer's own error, which would merely describe a stopped transfer.
  if (failure) return std::unexpected(*failure);
  if (!answer) {
    if (answer.error().status && *answer.error().status != 200) {
      return std::unexpected(UpdateError::server(*answer.error().status));
    }
    return std::unexpected(UpdateError::network(answer.error().description));
  }
  if (answer->status != 200) return std::unexpected(UpdateError::server(answer->status));
  if (!partial.is_open()) {
    // An empty body reaches no head hook; the file is still made, as for any 200.
    if (auto opened = partial.open(); !opened) return std::unexpected(opened.error());
  }
  // Catches a body that ended early; one that is too long was already stopped in the body hook.
  if (count != update.size) {
    return std::unexpected(
        UpdateError::mismatch(std::to_string(count) + " bytes, signed " + std::to_string(update.size)));
  }
  const std::string digest = hasher.finish_hex();
  if (digest != update.sha256) {
    return std::unexpected(UpdateError::mismatch("sha256 " + digest + ", signed " + update.sha256));
  }
  // The data goes to disk before the rename, so that after a crash the final name doesn't stand
  // for a half-written file.
  if (auto synced = partial.sync(); !synced) return std::unexpected(synced.error());
  partial.close();
  // Both names are in one folder, so the rename is a single step and replaces an earlier installer
  // of the same name.
  if (::rename((updates_dir / partial_file_name(update)).c_str(), final_path.c_str()) != 0) {
    partial.keep();  // left for the next start's clean-up
    return std::unexpected(UpdateError::io_errno(errno));
  }
  // The partial name is gone now; without this the destructor would still try to delete whatever
  // stands there.
  partial.keep();
  return DownloadedUpdate{update, final_path};
}

}  // namespace tarvel::update
