/*
 * Assembles the application context from constants, on the calling thread or on a short-lived one
 * with a larger stack. generate_context does the work: it parses the constant texts with the
 * strict parsers here, resolves the access list from the manifests and the default capability, and
 * returns an error text at the first step that fails. The thread variant passes the page table in,
 * and the result out, through one struct on the caller's stack, which holds because the caller
 * joins before it reads or returns. host_context then picks out what the window layer needs.
 */
#include "tarvel/app_config/context.hpp"

#include <pthread.h>

#include <charconv>
#include <span>

#include "tarvel/app_config/permissions.hpp"
#include "tarvel/folders/data_folders.hpp"

namespace tarvel::app_config {

std::span<const std::uint8_t> window_icon_png();  // generated from icons/128x128.png

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// from_chars takes neither a sign nor leading blanks for an unsigned value and stops at the first
// non-digit, so the end check is what refuses "1x". "0" passes, "01" and an empty text do not, and
// a number too large for unsigned comes back as an error code.
std::optional<unsigned> decimal(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// default-src 'none' refuses each fetched kind that has no directive of its own, so a new kind of
// resource needs a line here. base-uri and form-action do not fall back to default-src and must be
// spelled out.
host::CspPolicy release_policy() {
  return {
      {"base-uri", "'none'"},
      {"connect-src", "ipc: http://ipc.localhost"},
      {"default-src", "'none'"},
      {"font-src", "'self'"},
      {"form-action", "'none'"},
      {"frame-src", "'none'"},
      {"img-src", "'self' data: blob: https:"},
      {"object-src", "'none'"},
      {"script-src", "'self'"},
      {"style-src", "'self'"},
  };
}

// Starts from the release policy so that a change there carries over. Port 1420 repeats the one in
// the development URL in generate_context; the two must move together.
host::CspPolicy development_policy() {
  auto policy = release_policy();
  policy["connect-src"] = "ipc: http://ipc.localhost ws://localhost:1420 http://localhost:1420";
  policy["style-src"] = "'self' 'unsafe-inline'";
  return policy;
}

}  // namespace

std::optional<Version> Version::parse(std::string_view text) {
  const auto first = text.find('.');
  // Without a first dot the search is skipped: npos + 1 would wrap to 0 and start again from the
  // beginning.
  const auto second = first == std::string_view::npos ? first : text.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto major = decimal(text.substr(0, first));
  const auto minor = decimal(text.substr(first + 1, second - first - 1));
  const auto patch = decimal(text.substr(second + 1));
  if (!major || !minor || !patch) return std::nullopt;
  return Version{*major, *minor, *patch};
}

std::string Version::text() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

std::optional<DevUrl> DevUrl::parse(std::string_view text) {
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  DevUrl url;
  url.scheme = std::string(text.substr(0, scheme_end));
  auto rest = text.substr(scheme_end + 3);
  const auto path_start = rest.find('/');
  const auto authority = rest.substr(0, path_start);
  url.path = path_start == std::string_view::npos ? "/" : std::string(rest.substr(path_start));
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  url.host = std::string(authority.substr(0, colon));
  const auto port = decimal(authority.substr(colon + 1));
  // The range check has to come before the cast, which would turn 65536 into 0.
  if (!port || *port == 0 || *port > 65535) return std::nullopt;
  url.port = static_cast<std::uint16_t>(*port);
  // Upper case is refused, not converted. Neither part can be empty here, since both were checked
  // above.
  for (const char c : url.scheme + url.host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+';
    if (!ok) return std::nullopt;
  }
  return url;
}

std::expected<AppContext, std::string> generate_context(host::PageAssets pages) {
  AppContext context;
  AppConfiguration& config = context.config;
  config.product_name = std::string(kProductName);
  config.identifier = std::string(folders::kAppIdentifier);
  config.release_policy = release_policy();
  config.development_policy = development_policy();
  // The same identifier that default_capability() carries. The access list below is resolved from
  // that capability, not from this entry.
  config.capabilities = {"default"};
  const auto dev_url = DevUrl::parse("http://localhost:1420/");
  if (!dev_url) return std::unexpected("the development URL does not parse");
  config.dev_url = *dev_url;
  config.frontend_dist = "../dist";
  config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                         "icons/icon.ico"};
  config.component_settings["deep-link"] = R"({"desktop":{"schemes":["tarvel-launcher"]}})";

  context.icon = host::decode_png(window_icon_png());

  const auto version = Version::parse("0.1.0");
  if (!version) return std::unexpected("the package version does not parse");
  context.package = PackageMetadata{
      std::string(kProductName), *version, "Tarvel",
      "Tarvel Launcher: the launcher's desktop application; its logic lives in the core library.",
      "tarvel-launcher"};

  context.access.manifests = permission_manifests();
  const host::Capability capabilities[] = {default_capability()};
  auto list = host::resolve_access(context.access.manifests, capabilities);
  if (!list) return std::unexpected("the permission sets do not resolve: " + list.error().describe());
  context.access.list = std::move(*list);

  context.pages = std::move(pages);
  return context;
}

std::expected<AppContext, std::string> context_thread_main(host::PageAssets pages) {
  return generate_context(std::move(pages));
}

std::expected<AppContext, ContextError> build_context_on_thread(host::PageAssets pages) {
  struct Job {
    host::PageAssets pages;
    // This initial error stands until the thread overwrites it.
    std::expected<AppContext, std::string> result = std::unexpected(std::string("the thread did not run"));
  } job{std::move(pages)};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return std::unexpected(ContextError{ContextFailure::no_thread, {}});
  pthread_t thread{};
  // A refused stack size counts as a failed start, so the work never runs on a default-sized
  // stack.
  const bool sized = pthread_attr_setstacksize(&attr, kContextStack) == 0;
  const bool started = sized && pthread_create(
                                    &thread, &attr,
                                    [](void* data) -> void* {
                                      pthread_setname_np(pthread_self(), "gen-context");
                                      auto* job = static_cast<Job*>(data);
                                      job->result = context_thread_main(std::move(job->pages));
                                      return nullptr;
                                    },
                                    &job) == 0;
  // Runs on both outcomes; a thread already started no longer needs the attributes.
  pthread_attr_destroy(&attr);
  if (!started) return std::unexpected(ContextError{ContextFailure::no_thread, {}});
  // The join keeps job alive for as long as the thread uses it and makes its result visible here
  // without a lock.
  pthread_join(thread, nullptr);
  if (!job.result)
    return std::unexpected(ContextError{ContextFailure::generation_failed, job.result.error()});
  return std::move(*job.result);
}

host::Context host_context(const AppContext& context) {
  return host::Context{context.config.product_name,   context.config.identifier, context.pages,
                       context.config.release_policy, context.access.list,       context.icon};
}

}  // namespace tarvel::app_config
