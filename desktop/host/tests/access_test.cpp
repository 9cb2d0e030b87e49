/*
 * Checks how manifests and capabilities resolve into an access list, and how calls are then judged
 * against that list. The tests of resolving start from the same small sample(), some adding a
 * single permission, so a changed outcome can be traced to that addition.
 */
#include "tarvel/host/access.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tarvel::host {
namespace {

// Gives each command an allow and a deny permission, but puts only the allow one in the default
// set.
PermissionManifest manifest(std::string name, std::vector<std::string> commands) {
  PermissionManifest m;
  m.name = std::move(name);
  m.default_set.identifier = "default";
  for (const auto& c : commands) {
    std::string id = c;
    for (auto& ch : id) {
      // Only the identifier takes hyphens: enqueue_install gives allow-enqueue-install, while the
      // permission still lists the command as enqueue_install.
      if (ch == '_') ch = '-';
    }
    m.permissions["allow-" + id] = {"allow-" + id, {c}, {}};
    m.permissions["deny-" + id] = {"deny-" + id, {}, {c}};
    m.default_set.permissions.push_back("allow-" + id);
  }
  return m;
}

struct Fixture {
  std::vector<PermissionManifest> manifests;
  std::vector<Capability> capabilities;
};

Fixture sample() {
  Fixture f;
  f.manifests.push_back(manifest("downloads", {"ping", "enqueue_install"}));
  f.manifests.push_back(manifest("core:event", {"listen", "unlisten", "emit"}));
  // Leaves emit out of the default set though allow-emit still exists, so a test can tell defined
  // from granted.
  f.manifests.back().default_set.permissions = {"allow-listen", "allow-unlisten"};
  PermissionManifest core;
  core.name = "core";
  // A set that names another manifest's set, which makes core:default take two steps to reach
  // allow-listen and allow-unlisten.
  core.default_set = {"default", "", {"core:event:default"}};
  f.manifests.push_back(core);
  // No capability mentions this manifest, so open_url must stay refused.
  f.manifests.push_back(manifest("opener", {"open_url"}));
  f.capabilities.push_back(
      {"default", {"main"}, ExecutionContext::local, {"downloads:default", "core:default"}});
  return f;
}

TEST(Access, ResolvesSetsRecursivelyIntoInvocationNames) {
  const auto f = sample();
  const auto list = resolve_access(f.manifests, f.capabilities);
  ASSERT_TRUE(list.has_value());
  std::vector<std::string> names;
  for (const auto& [name, rules] : list->allowed) {
    names.push_back(name);
    // One capability reaches each command by one path, so a second rule would mean a grant was
    // counted twice.
    ASSERT_EQ(rules.size(), 1u) << name;
    EXPECT_EQ(rules[0].windows, std::vector<std::string>{"main"});
    EXPECT_EQ(rules[0].context, ExecutionContext::local);
    EXPECT_TRUE(rules[0].webviews.empty());
  }
  // The manifest core:event appears as plugin:event here, without its core: part. Neither emit nor
  // open_url may show up.
  EXPECT_EQ(names, (std::vector<std::string>{"plugin:downloads|enqueue_install", "plugin:downloads|ping",
                                             "plugin:event|listen", "plugin:event|unlisten"}));
  EXPECT_TRUE(list->denied.empty());
}

TEST(Access, UnknownReferencesAndSelfContainingSetsFail) {
  // In turn: a permission missing from a known manifest, an unknown manifest, a reference with no
  // colon, and a missing permission where the manifest name itself holds a colon. The error must
  // repeat the whole reference.
  for (const std::string bad :
       {"downloads:allow-nothing", "nowhere:default", "nocolon", "core:event:allow-x"}) {
    auto f = sample();
    f.capabilities[0].permissions.push_back(bad);
    const auto list = resolve_access(f.manifests, f.capabilities);
    ASSERT_FALSE(list.has_value()) << bad;
    EXPECT_EQ(list.error().kind, ErrorKind::unknown_permission);
    EXPECT_EQ(list.error().detail, bad);
  }
  auto f = sample();
  // The set lists itself, so resolving has to notice the cycle instead of recursing without end.
  f.manifests[0].permission_sets["loop"] = {"loop", "", {"loop"}};
  f.capabilities[0].permissions.push_back("downloads:loop");
  EXPECT_FALSE(resolve_access(f.manifests, f.capabilities).has_value());
}

TEST(Access, ChecksNameExactlyWindowAndOrigin) {
  const auto f = sample();
  const auto list = resolve_access(f.manifests, f.capabilities).value();
  struct Case {
    std::string name;
    std::string window;
    bool own_origin;
    bool allowed;
  };
  // After the two allowed calls, each row spoils one thing: spelling, case, a trailing space, a
  // missing grant, the window or the origin.
  const Case cases[] = {
      {"plugin:downloads|enqueue_install", "main", true, true},
      {"plugin:event|listen", "main", true, true},
      {"plugin:downloads|enqueueInstall", "main", true, false},
      {"plugin:downloads|ENQUEUE_INSTALL", "main", true, false},
      {"plugin:downloads|enqueue_install ", "main", true, false},
      {"plugin:opener|open_url", "main", true, false},
      {"plugin:event|emit", "main", true, false},
      {"plugin:downloads|ping", "other", true, false},
      {"plugin:downloads|ping", "Main", true, false},
      {"plugin:downloads|ping", "main", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_allowed(list, c.name, c.window, c.own_origin), c.allowed) << c.name << " " << c.window;
  }
}

TEST(Access, DenyWinsOverAllow) {
  auto f = sample();
  // downloads:default already allows ping, so both rules apply to it; enqueue_install shows that
  // the denial reaches no further.
  f.capabilities[0].permissions.push_back("downloads:deny-ping");
  const auto list = resolve_access(f.manifests, f.capabilities).value();
  EXPECT_FALSE(is_allowed(list, "plugin:downloads|ping", "main", true));
  EXPECT_TRUE(is_allowed(list, "plugin:downloads|enqueue_install", "main", true));
}

TEST(Access, RefusalText) {
  EXPECT_EQ(acl_refusal("plugin:opener|open_url"), "Command plugin:opener|open_url not allowed by ACL");
}

}  // namespace
}  // namespace tarvel::host
