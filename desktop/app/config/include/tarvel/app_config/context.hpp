#pragma once
// The application's fixed description, assembled once at start into the application context.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvel/host/access.hpp"
#include "tarvel/host/context.hpp"
#include "tarvel/host/icon.hpp"
#include "tarvel/host/page.hpp"

namespace tarvel::app_config {

inline constexpr std::string_view kProductName = "Tarvel Launcher";
inline constexpr std::string_view kDeepLinkScheme = "tarvel-launcher";

struct Version {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
  /// "MAJOR.MINOR.PATCH" with plain decimal numbers (no leading zeros, no pre-release); nothing otherwise.
  static std::optional<Version> parse(std::string_view text);
  std::string text() const;
  bool operator==(const Version&) const = default;
};

/// The development server's address, parsed.
struct DevUrl {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  std::string path;
  /// "scheme://host:port/path" with a lower-case scheme and host and a numeric port; nothing otherwise.
  static std::optional<DevUrl> parse(std::string_view text);
};

struct AppConfiguration {
  std::string product_name;
  std::string identifier;  // reverse-domain; also names the per-user data folder
  DevUrl dev_url;          // loaded by development builds only
  std::string frontend_dist;
  host::CspPolicy release_policy;
  host::CspPolicy development_policy;
  std::vector<std::string> capabilities;  // identifiers of the capabilities in force
  std::vector<std::string> bundle_icons;
  std::map<std::string, std::string> component_settings;  // component name -> JSON text
};

struct PackageMetadata {
  std::string name;
  Version version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct Access {
  std::vector<host::PermissionManifest> manifests;
  host::AccessList list;
};

struct AppContext {
  AppConfiguration config;
  PackageMetadata package;
  host::PageAssets pages;
  std::optional<host::Icon> icon;  // default window icon; none when the embedded image cannot be read
  Access access;
};

/// Assembles the context around `pages`. Fails only if one of its constant texts does not parse.
std::expected<AppContext, std::string> generate_context(host::PageAssets pages);

/// The body of the context thread: generate_context on the page table the caller built.
std::expected<AppContext, std::string> context_thread_main(host::PageAssets pages);
/// The same on the embedded page (target tarvel::app_config).
std::expected<AppContext, std::string> context_thread_main();

enum class ContextFailure {
  no_thread,          // "unable to create thread with 8MiB stack"
  generation_failed,  // generate_context failed; `detail` says why
};
struct ContextError {
  ContextFailure failure;
  std::string detail;
};

/// Runs context_thread_main on a new thread with an 8 MiB stack and waits for it.
std::expected<AppContext, ContextError> build_context_on_thread(host::PageAssets pages);
/// The same on the embedded page (target tarvel::app_config).
std::expected<AppContext, ContextError> build_context_on_thread();

/// What the window layer reads: product name, identifier, pages, release policy, access list, icon.
host::Context host_context(const AppContext& context);

}  // namespace tarvel::app_config
