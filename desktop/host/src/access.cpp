/*
 * Turns the capabilities' permission references into per-command rules once, then answers whether
 * a window may call a command. resolve_access expands each reference through Resolver into full
 * invocation names and files them, with the capability's context and windows, under allowed or
 * denied. is_allowed later looks a name up in those two maps, so the names built here must equal
 * the invocation's name byte for byte.
 */
#include "tarvel/host/access.hpp"

#include <algorithm>
#include <set>

namespace tarvel::host {
namespace {

constexpr std::string_view kCorePrefix = "core:";
// Ends sets that include each other: a capability's own reference is depth 0, and one nested to
// depth 17 fails with unknown_permission instead of recursing without end.
constexpr int kMaxSetDepth = 16;

std::string plugin_of(std::string_view manifest) {
  if (manifest.starts_with(kCorePrefix)) manifest.remove_prefix(kCorePrefix.size());
  return std::string(manifest);
}

struct Expansion {
  std::vector<std::string> allow;  // invocation names
  std::vector<std::string> deny;
};

class Resolver {
 public:
  // Keeps pointers into `manifests`, which must outlive the resolver. When two manifests share a
  // name, the later one wins.
  explicit Resolver(std::span<const PermissionManifest> manifests) {
    for (const auto& m : manifests) by_name_[m.name] = &m;
  }

  // `reference` is "manifest:identifier"; the manifest name may itself hold ':' ("core:event").
  Result<void> expand(std::string_view reference, Expansion& out, int depth) {
    if (depth > kMaxSetDepth) return fail(reference);
    // Splits at the last colon, so "core:event:default" gives manifest "core:event" and identifier
    // "default".
    const auto colon = reference.rfind(':');
    if (colon == std::string_view::npos) return fail(reference);
    const auto it = by_name_.find(std::string(reference.substr(0, colon)));
    if (it == by_name_.end()) return fail(reference);
    const PermissionManifest& m = *it->second;
    const std::string id(reference.substr(colon + 1));
    const PermissionSet* set = nullptr;
    // Sets are looked up before single permissions: a permission named "default", or named like a
    // set, can't be reached by reference.
    if (id == "default") {
      set = &m.default_set;
    } else if (const auto s = m.permission_sets.find(id); s != m.permission_sets.end()) {
      set = &s->second;
    }
    if (set != nullptr) {
      for (const auto& member : set->permissions) {
        // A member without a colon belongs to this same manifest; one with a colon is already a
        // full reference and may lead into another manifest.
        const std::string full = member.find(':') == std::string::npos ? m.name + ":" + member : member;
        if (auto r = expand(full, out, depth + 1); !r) return r;
      }
      return {};
    }
    const auto p = m.permissions.find(id);
    if (p == m.permissions.end()) return fail(reference);
    // Manifest "core:event" yields "plugin:event|" before each command, the form in which calls
    // are named.
    const std::string prefix = "plugin:" + plugin_of(m.name) + "|";
    for (const auto& c : p->second.allow) out.allow.push_back(prefix + c);
    for (const auto& c : p->second.deny) out.deny.push_back(prefix + c);
    return {};
  }

 private:
  static Result<void> fail(std::string_view reference) {
    return std::unexpected(Error{ErrorKind::unknown_permission, std::string(reference)});
  }
  std::map<std::string, const PermissionManifest*, std::less<>> by_name_;
};

void add_rule(std::map<std::string, std::vector<AccessRule>>& into, const std::string& name,
              const AccessRule& rule) {
  auto& rules = into[name];
  // A command reached through two sets of one capability still carries one rule.
  if (std::find(rules.begin(), rules.end(), rule) == rules.end()) rules.push_back(rule);
}

bool rule_matches(const AccessRule& rule, std::string_view window, bool own_origin) {
  const bool context_ok =
      own_origin ? rule.context == ExecutionContext::local : rule.context == ExecutionContext::remote;
  // Labels are compared whole, with no patterns; a rule with an empty window list matches nothing.
  return context_ok && std::find(rule.windows.begin(), rule.windows.end(), window) != rule.windows.end();
}

bool any_rule_matches(const std::map<std::string, std::vector<AccessRule>>& map, std::string_view name,
                      std::string_view window, bool own_origin) {
  const auto it = map.find(std::string(name));
  if (it == map.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const AccessRule& r) { return rule_matches(r, window, own_origin); });
}

}  // namespace

Result<AccessList> resolve_access(std::span<const PermissionManifest> manifests,
                                  std::span<const Capability> capabilities) {
  Resolver resolver(manifests);
  AccessList list;
  for (const auto& capability : capabilities) {
    Expansion expansion;
    for (const auto& reference : capability.permissions) {
      // One unknown reference fails the whole resolution, so no partial list gets out.
      if (auto r = resolver.expand(reference, expansion, 0); !r) return std::unexpected(r.error());
    }
    const AccessRule rule{capability.context, capability.windows, {}};
    for (const auto& name : expansion.allow) add_rule(list.allowed, name, rule);
    for (const auto& name : expansion.deny) add_rule(list.denied, name, rule);
  }
  return list;
}

bool is_allowed(const AccessList& access, std::string_view name, std::string_view window, bool own_origin) {
  // A matching denial wins over any allowance, whichever capability it came from; a name in
  // neither map is refused.
  if (any_rule_matches(access.denied, name, window, own_origin)) return false;
  return any_rule_matches(access.allowed, name, window, own_origin);
}

std::string acl_refusal(std::string_view name) {
  std::string text = "Command ";
  text += name;
  text += " not allowed by ACL";
  return text;
}

}  // namespace tarvel::host
