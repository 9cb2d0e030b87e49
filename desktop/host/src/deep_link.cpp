/*
 * Receives links of the application's schemes from the command line and writes the desktop entry
 * that makes the desktop open such links with this program. handle_arguments stores the parsed
 * link and passes it to the listeners as a JSON array; current gives the latest one to whoever
 * subscribed too late. register_schemes builds the entry text and writes it to the user's
 * applications folder. mu_ guards the stored link and the listener list.
 */
#include "tarvel/host/deep_link.hpp"

#include <system_error>
#include <utility>

#include "tarvel/errors/io_error.hpp"
#include "tarvel/folders/atomic_file.hpp"
#include "tarvel/folders/data_folders.hpp"
#include "tarvel/json/text_writer.hpp"
#include "tarvel/net/url.hpp"

namespace tarvel::host {
namespace {

// The string escapes of the desktop entry format, applied after the Exec quoting.
std::string escape_value(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

bool is_link_of_scheme(std::string_view text, std::string_view scheme) {
  // The comparison is exact, so `scheme` must be spelled as the parser returns it; text that does
  // not parse is no link.
  const auto url = net::parse_url(text);
  return url && url->scheme == scheme;
}

DeepLinks::DeepLinks(DeepLinkConfig config) : config_(std::move(config)) {}

void DeepLinks::subscribe(DeepLinkListener listener) {
  const std::lock_guard lock(mu_);
  listeners_.push_back(std::move(listener));
}

void DeepLinks::handle_arguments(const std::vector<std::string>& args) {
  // Only the program name plus one argument counts, which is what the entry's %u produces; with
  // more arguments nothing is taken for a link.
  if (args.size() != 2) return;
  auto url = net::parse_url(args[1]);
  if (!url) return;
  bool known = false;
  for (const auto& scheme : config_.schemes) known = known || url->scheme == scheme;
  if (!known) return;
  // Listeners and current() both get the parser's spelling of the link, not the raw argument.
  std::string link = url->href();

  std::string payload;
  json::TextWriter w(payload, json::TextWriter::Layout::Compact);
  w.begin_array();
  w.element();
  w.string(link);
  w.end_array();

  std::vector<DeepLinkListener> listeners;
  {
    const std::lock_guard lock(mu_);
    current_ = std::move(link);
    // The list is copied so the listeners run without the lock and may call subscribe or current
    // themselves. Link and copy are taken in one locked step, so a listener added afterwards
    // misses the call but finds the link in current().
    listeners = listeners_;
  }
  for (const auto& listener : listeners) listener(payload);
}

std::optional<std::string> DeepLinks::current() const {
  const std::lock_guard lock(mu_);
  return current_;
}

std::expected<void, std::string> DeepLinks::register_schemes() const {
  const auto base = folders::data_base_folder(folders::HostOs::Linux, folders::folder_env());
  if (!base) return std::unexpected(std::string("no folder for the desktop entry"));
  std::error_code error;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(errors::io_error_text(error));
  return register_desktop_entry(
      *base / "applications",
      desktop_entry(config_.identifier, config_.product_name, executable, config_.schemes));
}

std::string desktop_exec_value(const std::filesystem::path& executable) {
  std::string quoted = "\"";
  for (const char c : executable.native()) {
    // Inside quotes these four characters need a backslash, and % is doubled because a single one
    // starts a field code. escape_value then doubles each backslash: /opt/a$b is first quoted as
    // "/opt/a\$b" and ends up as "/opt/a\\$b".
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
    if (c == '%') quoted += '%';
  }
  // The field code stands outside the quotes, where the desktop replaces it with the link.
  quoted += "\" %u";
  return escape_value(quoted);
}

DesktopEntry desktop_entry(std::string_view identifier, std::string_view product_name,
                           const std::filesystem::path& executable, const std::vector<std::string>& schemes) {
  std::string mime_types;
  for (const auto& scheme : schemes) mime_types += "x-scheme-handler/" + scheme + ";";
  DesktopEntry entry;
  // The name depends on the identifier alone, so registering again targets the same file instead
  // of adding another.
  entry.file_name = std::string(identifier) + "-handler.desktop";
  entry.text = "[Desktop Entry]\nType=Application\nName=" + escape_value(product_name) +
               "\nExec=" + desktop_exec_value(executable) +
               "\nTerminal=false\nNoDisplay=true\nMimeType=" + mime_types + "\n";
  return entry;
}

std::expected<void, std::string> register_desktop_entry(const std::filesystem::path& applications_dir,
                                                        const DesktopEntry& entry) {
  // The desktop's own folder may be a link its user made; it is resolved, not refused.
  std::error_code unresolved;
  // The weak form accepts path parts that do not exist yet; if resolving fails, the path is used
  // as given.
  auto folder = std::filesystem::weakly_canonical(applications_dir, unresolved);
  if (unresolved) folder = applications_dir;
  if (auto done = folders::write_file_atomic(folder / entry.file_name, entry.text); !done) {
    return std::unexpected(errors::io_error_text(done.error()));
  }
  return {};
}

Result<Plugin> deep_link_plugin(DeepLinkConfig config, std::vector<std::string> argv) {
  return PluginBuilder("deep-link")
      .setup([config = std::move(config),
              argv = std::move(argv)](const AppHandle& app) -> std::expected<void, std::string> {
        auto links = std::make_shared<DeepLinks>(config);
        app.manage(links);
        // Handled through the application's state, so the link lands in the instance that others
        // will look up. A new DeepLinks has no listeners yet; the starting link is read later
        // through current().
        if (const auto placed = app.try_state<DeepLinks>()) placed->handle_arguments(argv);
        return {};
      })
      .build();
}

}  // namespace tarvel::host
