/*
 * Checks the assembled context, the two parsers and the resolved access list against values
 * written out by hand, with a fixture page in place of the embedded one. Most tests build a fresh
 * context through generate_context and unwrap it with value(), which throws and so fails the test
 * if assembly fails. Because the expected texts and counts are literals, a deliberate change to a
 * constant or to the command table has to be repeated here.
 */
#include "tarvel/app_config/context.hpp"

#include <gtest/gtest.h>

#include <set>

#include "tarvel/app_config/permissions.hpp"

namespace tarvel::host::test {
PageAssets fixture_page();
}

namespace tarvel::app_config {
namespace {

// The name is compared exactly, case included. The "<absent>" result lets a missing header show in
// the failure message as something other than an empty one.
std::string header(const host::PageResponse& r, std::string_view name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) return v;
  }
  return "<absent>";
}

TEST(Context, IdentityPackageAndComponents) {
  const auto context = generate_context(host::test::fixture_page()).value();
  EXPECT_EQ(context.config.product_name, "Tarvel Launcher");
  EXPECT_EQ(context.config.identifier, "com.tarvel.launcher");
  EXPECT_EQ(context.config.capabilities, std::vector<std::string>{"default"});
  EXPECT_EQ(context.config.dev_url.scheme, "http");
  EXPECT_EQ(context.config.dev_url.host, "localhost");
  EXPECT_EQ(context.config.dev_url.port, 1420);
  EXPECT_EQ(context.config.dev_url.path, "/");
  EXPECT_EQ(context.config.frontend_dist, "../dist");
  EXPECT_EQ(context.config.bundle_icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                      "icons/icon.icns", "icons/icon.ico"}));
  ASSERT_EQ(context.config.component_settings.size(), 1u);
  EXPECT_EQ(context.config.component_settings.at("deep-link"),
            R"({"desktop":{"schemes":["tarvel-launcher"]}})");
  EXPECT_EQ(context.package.name, "Tarvel Launcher");
  EXPECT_EQ(context.package.version, (Version{0, 1, 0}));
  EXPECT_EQ(context.package.version.text(), "0.1.0");
  EXPECT_EQ(context.package.authors, "Tarvel");
  EXPECT_EQ(context.package.package_name, "tarvel-launcher");
  EXPECT_TRUE(context.package.description.starts_with("Tarvel Launcher"));
  // ASSERT rather than EXPECT, since the next lines dereference the icon.
  ASSERT_TRUE(context.icon.has_value());
  EXPECT_EQ(context.icon->width, 128);
  EXPECT_EQ(context.icon->height, 128);
  // Four bytes per pixel: 128 * 128 * 4 = 65536.
  EXPECT_EQ(context.icon->rgba.size(), 128u * 128u * 4u);
}

TEST(Context, PoliciesDifferOnlyInConnectAndStyle) {
  const auto context = generate_context(host::test::fixture_page()).value();
  const auto& release = context.config.release_policy;
  const auto& dev = context.config.development_policy;
  ASSERT_EQ(release.size(), 10u);
  // The equal sizes matter to the loop below: it walks only the release directives and would not
  // notice an extra one in the development policy.
  ASSERT_EQ(dev.size(), 10u);
  EXPECT_EQ(release.at("script-src"), "'self'");
  EXPECT_EQ(release.at("img-src"), "'self' data: blob: https:");
  EXPECT_EQ(release.at("connect-src"), "ipc: http://ipc.localhost");
  EXPECT_EQ(dev.at("connect-src"), "ipc: http://ipc.localhost ws://localhost:1420 http://localhost:1420");
  EXPECT_EQ(dev.at("style-src"), "'self' 'unsafe-inline'");
  for (const auto& [directive, sources] : release) {
    if (directive != "connect-src" && directive != "style-src") {
      EXPECT_EQ(dev.at(directive), sources) << directive;
    }
  }
}

TEST(Context, ServedPageCarriesTheReleasePolicyWithTheBundleHash) {
  const auto context = generate_context(host::test::fixture_page()).value();
  const auto host_ctx = host_context(context);
  const auto page = host::serve_page(host_ctx.pages, host_ctx.policy, "/index.html").value();
  // The directives appear in alphabetical order, joined by "; ". The bundle's hash is not part of
  // release_policy(); it shows up after 'self' in script-src once the page is served.
  EXPECT_EQ(
      header(page, "Content-Security-Policy"),
      std::string("base-uri 'none'; connect-src ipc: http://ipc.localhost; default-src 'none'; "
                  "font-src 'self'; form-action 'none'; frame-src 'none'; img-src 'self' data: blob: https:; "
                  "object-src 'none'; script-src 'self' ") +
          TARVEL_FIXTURE_HASH + "; style-src 'self'");
  // Any path the table lacks yields the page itself.
  EXPECT_EQ(host::serve_page(host_ctx.pages, host_ctx.policy, "/library").value().path, "/index.html");
}

TEST(Context, BuiltOnItsOwnThread) {
  const auto context = build_context_on_thread(host::test::fixture_page());
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(context->config.product_name, "Tarvel Launcher");
  // The first fixture page was moved into the call, so a second one is built for the count.
  EXPECT_EQ(context->pages.files.size(), host::test::fixture_page().files.size());
}

TEST(Context, TextsThatDoNotParse) {
  // Each text breaks one rule: too few or too many parts, a leading zero, trailing characters, a
  // sign, or an empty middle part as in "0..1".
  for (const std::string bad : {"", "0.1", "0.1.0.0", "01.1.0", "0.1.x", "0.1.0-beta", "-1.0.0", "0..1"}) {
    EXPECT_FALSE(Version::parse(bad).has_value()) << bad;
  }
  EXPECT_EQ(Version::parse("10.20.3"), (Version{10, 20, 3}));
  // In turn: no "://", no port, port zero, no host, a port that fits unsigned but exceeds 65535,
  // and an upper-case scheme.
  for (const std::string bad : {"localhost:1420", "http://localhost/", "http://localhost:0/", "http://:1420/",
                                "http://localhost:99999/", "HTTP://localhost:1420/"}) {
    EXPECT_FALSE(DevUrl::parse(bad).has_value()) << bad;
  }
}

TEST(Permissions, AccessListHoldsExactlyTheOwnCommandsAndEventSubscription) {
  const auto context = generate_context(host::test::fixture_page()).value();
  const auto& allowed = context.access.list.allowed;
  // The manifest is called "core:event", but the resolved command names carry only "event" after
  // "plugin:".
  std::set<std::string> expected = {"plugin:event|listen", "plugin:event|unlisten"};
  std::size_t own = 0;
  for (const auto& plugin : own_plugin_commands()) {
    for (const auto command : plugin.commands) {
      expected.insert("plugin:" + std::string(plugin.plugin) + "|" + std::string(command));
      ++own;
    }
  }
  // 13 account, 16 downloads, 15 play, 5 settings and 8 update commands. The fixed number catches
  // a change to the table, which the set built from that same table cannot. With the two event
  // commands the list holds 59 names.
  EXPECT_EQ(own, 57u);
  std::set<std::string> names;
  for (const auto& [name, rules] : allowed) {
    names.insert(name);
    // One capability grants each command once, so there is one rule; the ASSERT also guards
    // rules[0] below.
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].windows, std::vector<std::string>{"main"});
    EXPECT_EQ(rules[0].context, host::ExecutionContext::local);
  }
  EXPECT_EQ(names, expected);
  // The deny permissions exist in the manifests, but no default set includes them, so none takes
  // effect.
  EXPECT_TRUE(context.access.list.denied.empty());
}

TEST(Permissions, RefusedNames) {
  const auto context = generate_context(host::test::fixture_page()).value();
  const auto& list = context.access.list;
  // Covers plugins that have no manifest, wrong spelling or case of a real command, an event
  // command that was not granted, an empty command, and a name without the "plugin:" prefix.
  for (const std::string name :
       {"plugin:opener|open_url", "plugin:downloads|enqueueInstall", "plugin:downloads|Enqueue_Install",
        "plugin:deep-link|register", "plugin:window-state|save_window_state", "plugin:event|emit",
        "plugin:window|close", "plugin:core|ping", "plugin:settings|", "settings|ping"}) {
    EXPECT_FALSE(host::is_allowed(list, name, "main", true)) << name;
  }
  EXPECT_TRUE(host::is_allowed(list, "plugin:settings|open_external", "main", true));
  // The same command is refused once the window label or the last argument differs, because its
  // rule names the window "main" and the local context.
  EXPECT_FALSE(host::is_allowed(list, "plugin:settings|open_external", "other", true));
  EXPECT_FALSE(host::is_allowed(list, "plugin:settings|open_external", "main", false));
}

TEST(Permissions, EveryCommandHasAllowAndDenyAndTheDefaultSetAllowsAll) {
  const auto manifests = permission_manifests();
  const auto& plugins = own_plugin_commands();
  for (const auto& plugin : plugins) {
    const auto m = std::find_if(manifests.begin(), manifests.end(),
                                [&](const host::PermissionManifest& x) { return x.name == plugin.plugin; });
    ASSERT_NE(m, manifests.end()) << plugin.plugin;
    // One allow and one deny per command: the 5 settings commands give 10 permissions, of which
    // only the 5 allowing ones are in the default set.
    ASSERT_EQ(m->permissions.size(), plugin.commands.size() * 2);
    ASSERT_EQ(m->default_set.permissions.size(), plugin.commands.size());
    EXPECT_TRUE(m->permission_sets.empty());
  }
  // Dereferenced without a check, as are the lookups below; the loop above has already asserted
  // that each plugin in the table has a manifest.
  const auto settings = std::find_if(manifests.begin(), manifests.end(),
                                     [](const host::PermissionManifest& x) { return x.name == "settings"; });
  // Compares order as well as content, so the default set must follow the table's order.
  EXPECT_EQ(settings->default_set.permissions,
            (std::vector<std::string>{"allow-ping", "allow-get-settings", "allow-set-settings",
                                      "allow-library-dir", "allow-open-external"}));
  const auto& offline =
      std::find_if(manifests.begin(), manifests.end(), [](const host::PermissionManifest& x) {
        return x.name == "account";
      })->permissions.at("allow-set-offline-mode");
  EXPECT_EQ(offline.allow, std::vector<std::string>{"set_offline_mode"});
  EXPECT_TRUE(offline.deny.empty());
  const auto& deny = std::find_if(manifests.begin(), manifests.end(), [](const host::PermissionManifest& x) {
                       return x.name == "update";
                     })->permissions.at("deny-install-and-restart");
  EXPECT_EQ(deny.deny, std::vector<std::string>{"install_and_restart"});
  EXPECT_TRUE(deny.allow.empty());
}

}  // namespace
}  // namespace tarvel::app_config
