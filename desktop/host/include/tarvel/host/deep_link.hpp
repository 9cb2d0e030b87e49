#pragma once
// Deep links: the URL schemes the application answers to, their registration with the desktop, and the
// announcement of links that arrive on the command line.

#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvel/host/error.hpp"
#include "tarvel/host/plugin.hpp"

namespace tarvel::host {

/// Receives the payload of a new-URL announcement: a JSON array of URL texts.
using DeepLinkListener = std::function<void(const std::string& urls_json)>;

struct DeepLinkConfig {
  std::string identifier;    ///< the application identifier
  std::string product_name;  ///< shown by the desktop as the handler's name
  std::vector<std::string> schemes;
};

/// The managed state of the plugin "deep-link". Any thread; `mu_` guards the listeners and the link.
class DeepLinks {
 public:
  explicit DeepLinks(DeepLinkConfig config);

  const DeepLinkConfig& config() const { return config_; }

  /// Listeners live as long as the application; they are called in the order they subscribed, on the
  /// thread that announces, without the lock held.
  void subscribe(DeepLinkListener listener);

  /// Looks at a launch's arguments (program path first). Only a launch with exactly one argument after
  /// the program path counts: when that argument parses as a URL of one of the schemes, it becomes the
  /// current link and is announced as [its URL text]. Anything else is ignored.
  void handle_arguments(const std::vector<std::string>& args);

  /// The link last announced, if any.
  std::optional<std::string> current() const;

  /// Registers the schemes for the current user: a desktop entry naming this program (/proc/self/exe)
  /// in the user's applications folder ($XDG_DATA_HOME/applications, else ~/.local/share/applications).
  /// Fails with a text; callers may ignore it.
  std::expected<void, std::string> register_schemes() const;

 private:
  const DeepLinkConfig config_;
  mutable std::mutex mu_;
  std::vector<DeepLinkListener> listeners_;
  std::optional<std::string> current_;
};

/// True when `text` parses as a URL whose scheme is exactly `scheme` (schemes are lower-cased by the
/// parse, so "TARVEL-LAUNCHER:x" counts for "tarvel-launcher").
bool is_link_of_scheme(std::string_view text, std::string_view scheme);

/// The per-user desktop entry that makes the desktop start `executable` for links of `schemes`.
struct DesktopEntry {
  std::string file_name;  ///< "<identifier>-handler.desktop"
  std::string text;
};

/// The Exec value for `executable`: the path quoted by the Desktop Entry rules (inside double quotes,
/// '"', '`', '$' and '\' escaped with '\'; '%' doubled; then the string escapes of the file format),
/// followed by " %u".
std::string desktop_exec_value(const std::filesystem::path& executable);
DesktopEntry desktop_entry(std::string_view identifier, std::string_view product_name,
                           const std::filesystem::path& executable, const std::vector<std::string>& schemes);

/// Writes the desktop entry into `applications_dir` (created 0700 when missing) through the atomic
/// writer. Fails with the system's error text.
std::expected<void, std::string> register_desktop_entry(const std::filesystem::path& applications_dir,
                                                        const DesktopEntry& entry);

/// The plugin "deep-link": its set-up places `DeepLinks` and looks at this process's own arguments
/// `argv` (program path first); a link found there is announced before anyone has subscribed, so only
/// `current()` keeps it.
Result<Plugin> deep_link_plugin(DeepLinkConfig config, std::vector<std::string> argv);

}  // namespace tarvel::host
