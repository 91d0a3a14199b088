#pragma once
// Access control of the application: the permission manifests of every
// permission source, the one capability (window `main`, local pages only) and
// its resolution into the grant table that the framework's command gate checks.
//
// Permission sources and the command keys their operations get:
//   kAppSource ("__app__")   the shell's own commands, keyed by bare name
//   "core"                   only a default set of the nine core areas' default sets
//   "core:<area>"            framework area, operations keyed "<area>:<operation>"
//   "<plugin>"               dialog, opener, updater: keyed "<plugin>:<operation>"
// A permission reference is "<source>:<identifier>" (the source may itself
// hold ':'; the identifier follows the last one); a bare identifier refers to
// the shell's own manifest in a capability and to the set's own source inside
// a permission set.
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/context.h"
#include "support/json.h"
#include "support/result.h"

namespace marrowby::app_context {

inline constexpr std::string_view kAppSource = "__app__";

struct Permission {
  std::string identifier;
  std::vector<std::string> commands_allowed;  // operation names within the source
  std::vector<std::string> commands_denied;
  // Scope entries (JSON objects such as {"url": "https://*"}); a permission
  // that names no command adds them to its source's global scope.
  std::vector<OrderedJson> scope_allow;
  std::vector<OrderedJson> scope_deny;
};

struct PermissionSet {
  std::string identifier;
  std::vector<std::string> permissions;  // references, in order
};

struct PermissionManifest {
  std::optional<PermissionSet> default_set;       // identifier "default"
  std::map<std::string, Permission> permissions;  // by identifier
  std::map<std::string, PermissionSet> sets;      // named sets, by identifier
};

using PermissionManifests = std::map<std::string, PermissionManifest, std::less<>>;

// Remote pages and web views other than the windows' own are never granted
// anything, so a capability names neither.
struct Capability {
  bool local = true;                     // pages the application serves itself
  std::vector<std::string> windows;      // window label globs
  std::vector<std::string> permissions;  // references, in order
};

// The 45 commands the shell answers to its pages, sorted by name. The
// dispatcher must handle exactly these names: a page call passes the gate
// exactly when its name is here.
std::span<const std::string_view> application_commands();

// "start_services" -> "start-services".
std::string kebab_case(std::string_view command);

// The 14 manifests: the shell's own, the framework core's, the nine core
// areas', and the dialog, opener and self-update plugins'.
PermissionManifests permission_manifests();

// The capability of window `main`: the core, dialog, opener and self-update
// default sets and the allow permission of every application command.
Capability main_window_capability();

// Expands the capability's permissions (sets recursively, each permission
// once) into the grant table: one entry per command of every permission
// reached, scopes of command-less permissions into the global scopes. Fails on
// a reference to a source or permission that does not exist, a set that
// contains itself, or a scope entry without a "url" text.
Result<framework::ResolvedCapability> resolve_capability(const PermissionManifests& manifests,
                                                         const Capability& capability);

}  // namespace marrowby::app_context
