#pragma once
// Permission manifests, capabilities and the resolved access list every page command is checked against.

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarvel/host/error.hpp"

namespace tarvel::host {

/// Allows and refuses commands of its manifest's plugin, by command name.
struct CommandPermission {
  std::string identifier;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

/// Members are permission or set identifiers of the same manifest, or full references
/// ("core:event:default") to another manifest's.
struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;
};

/// One per plugin. A manifest named "core:X" grants the commands of the layer's built-in plugin "X"
/// (invocation names "plugin:X|..."); any other manifest grants those of the plugin of its own name.
struct PermissionManifest {
  std::string name;
  PermissionSet default_set;
  std::map<std::string, CommandPermission> permissions;
  std::map<std::string, PermissionSet> permission_sets;
};

enum class ExecutionContext {
  local,   // the layer's own pages
  remote,  // any other origin
};

/// Grants permissions (references "manifest:identifier") to windows by label.
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;  // window labels, compared exactly
  ExecutionContext context = ExecutionContext::local;
  std::vector<std::string> permissions;
};

struct AccessRule {
  ExecutionContext context = ExecutionContext::local;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;  // empty: any web view of a matching window
  bool operator==(const AccessRule&) const = default;
};

/// Keyed by invocation name, "plugin:" + plugin + "|" + command.
struct AccessList {
  std::map<std::string, std::vector<AccessRule>> allowed;
  std::map<std::string, std::vector<AccessRule>> denied;
};

/// Expands every capability's references (sets recursively) into rules per invocation name.
/// Fails with unknown_permission for a reference no manifest holds, or a set that contains itself.
Result<AccessList> resolve_access(std::span<const PermissionManifest> manifests,
                                  std::span<const Capability> capabilities);

/// True when `name` is allowed exactly, one of its rules names `window` and fits the page's origin,
/// and no rule denies it.
bool is_allowed(const AccessList& access, std::string_view name, std::string_view window, bool own_origin);

/// The page's rejection text for a refused call: "Command {name} not allowed by ACL".
std::string acl_refusal(std::string_view name);

}  // namespace tarvel::host
