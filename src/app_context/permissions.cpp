/*
 * Builds the application's permission manifests from fixed tables and resolves the main window's
 * capability into the grant table. Each application command, framework area operation and plugin
 * operation gets an allow and a deny permission, and each area and plugin gets a default set of
 * its granted allows. The "core" manifest's default set only refers to each area's default set.
 * `resolve_capability` feeds the capability's references, in order, to a Resolver. The Resolver
 * expands sets depth-first, applies each permission once, and writes grant entries keyed by
 * `command_key`, plus URL scopes for command-less permissions. Every source a capability names
 * must have a manifest, or resolution fails.
 */
#include "app_context/permissions.h"

#include <algorithm>
#include <set>

namespace marrowby::app_context {

namespace {

// Kept sorted by name. Each name is used bare as its gate key, because `command_key` leaves
// operations of `kAppSource` unprefixed. Kebab-cased, the same name is the suffix of its allow-
// and deny- permission identifiers.
constexpr std::string_view kApplicationCommands[] = {
    "audio_get_status",
    "audio_load_tracks",
    "audio_pause",
    "audio_play",
    "audio_seek",
    "audio_set_track_volume",
    "check_migration",
    "check_runtime_payload_updates",
    "cleanup_analysis_artifacts",
    "cleanup_logs",
    "cleanup_webview_cache",
    "clear_startup_recovery_guards",
    "execute_online_payload_repair",
    "export_diagnostics_bundle",
    "get_default_export_path",
    "get_diagnostics",
    "get_downloads_folder_path",
    "get_issue_reporting_consent",
    "get_issue_reporting_prompt_state",
    "get_issue_reporting_status",
    "get_last_event_id",
    "get_service_status",
    "get_startup_info",
    "get_web_url",
    "has_seen_consent_prompt",
    "log_browser_event",
    "mark_auto_attempted_shell_update",
    "mark_consent_prompt_shown",
    "mark_pending_shell_update",
    "open_download_page",
    "open_downloads_folder",
    "open_in_browser",
    "open_logs_folder",
    "open_producer_pal_amxd",
    "probe_online_payload_repair",
    "reset_database",
    "restart_app",
    "restart_services",
    "reveal_producer_pal_amxd",
    "run_migration",
    "send_diagnostics_now",
    "send_user_feedback",
    "set_issue_reporting_consent",
    "start_services",
    "stop_services",
};

// One operation of a framework area or plugin; `granted` puts its allow
// permission into the source's default set.
struct Operation {
  std::string_view name;
  // False still yields both the allow and the deny permission; it only keeps the allow out of the
  // default set.
  bool granted;
};

// `source` becomes the manifest's key, such as "core:window" or "dialog", and each operation
// becomes a pair of that manifest's permissions.
struct Area {
  std::string_view source;
  std::vector<Operation> operations;
};

// The framework's areas. Their default sets grant what pages of this shell may
// use: queries, events, menus, images, paths, the tray and the plugins. Nothing
// that moves, resizes, shows, hides or closes a window is in a default set, so
// the page's window setters are refused.
const std::vector<Area>& core_areas() {
  // Built once, on the first call, and returned by reference, so the string views inside it stay
  // valid for the rest of the program.
  static const std::vector<Area> areas = {
      {"core:path",
       {{"resolve_directory", true},
        {"resolve", true},
        {"normalize", true},
        {"join", true},
        {"dirname", true},
        {"extname", true},
        {"basename", true},
        {"is_absolute", true}}},
      {"core:event", {{"listen", true}, {"unlisten", true}, {"emit", true}, {"emit_to", true}}},
      {"core:window",
       {{"get_all_windows", true},
        {"current_monitor", true},
        {"primary_monitor", true},
        {"available_monitors", true},
        {"monitor_from_point", true},
        {"cursor_position", true},
        {"inner_position", true},
        {"outer_position", true},
        {"inner_size", true},
        {"outer_size", true},
        {"scale_factor", true},
        {"title", true},
        {"theme", true},
        {"is_maximized", true},
        {"is_minimized", true},
        {"is_fullscreen", true},
        {"is_focused", true},
        {"is_decorated", true},
        {"is_resizable", true},
        {"is_maximizable", true},
        {"is_minimizable", true},
        {"is_closable", true},
        {"is_visible", true},
        {"is_enabled", true},
        {"is_always_on_top", true},
        {"activity_name", true},
        {"scene_identifier", true},
        {"internal_toggle_maximize", true},
        {"create", false},
        {"center", false},
        {"request_user_attention", false},
        {"set_enabled", false},
        {"set_resizable", false},
        {"set_maximizable", false},
        {"set_minimizable", false},
        {"set_closable", false},
        {"set_title", false},
        {"maximize", false},
        {"unmaximize", false},
        {"toggle_maximize", false},
        {"minimize", false},
        {"unminimize", false},
        {"show", false},
        {"hide", false},
        {"close", false},
        {"destroy", false},
        {"set_decorations", false},
        {"set_shadow", false},
        {"set_effects", false},
        {"set_always_on_top", false},
        {"set_always_on_bottom", false},
        {"set_visible_on_all_workspaces", false},
        {"set_content_protected", false},
        {"set_size", false},
        {"set_min_size", false},
        {"set_max_size", false},
        {"set_size_constraints", false},
        {"set_position", false},
        {"set_fullscreen", false},
        {"set_focus", false},
        {"set_focusable", false},
        {"set_skip_taskbar", false},
        {"set_cursor_grab", false},
        {"set_cursor_visible", false},
        {"set_cursor_icon", false},
        {"set_cursor_position", false},
        {"set_ignore_cursor_events", false},
        {"start_dragging", false},
        {"start_resize_dragging", false},
        {"set_progress_bar", false},
        {"set_badge_count", false},
        {"set_badge_label", false},
        {"set_overlay_icon", false},
        {"set_icon", false},
        {"set_title_bar_style", false},
        {"set_theme", false},
        {"set_background_color", false}}},
      {"core:webview",
       {{"get_all_webviews", true},
        {"webview_position", true},
        {"webview_size", true},
        {"internal_toggle_devtools", true},
        {"create_webview", false},
        {"create_webview_window", false},
        {"set_webview_size", false},
        {"set_webview_position", false},
        {"set_webview_focus", false},
        {"set_webview_zoom", false},
        {"set_webview_background_color", false},
        {"webview_show", false},
        {"webview_hide", false},
        {"webview_close", false},
        {"reparent", false},
        {"print", false},
        {"clear_all_browsing_data", false}}},
      {"core:app",
       {{"name", true},
        {"identifier", true},
        {"version", true},
        {"bundle_type", true},
        {"supports_multiple_windows", true},
        {"framework_version", true},
        {"register_listener", true},
        {"remove_listener", true},
        {"show", false},
        {"hide", false},
        {"set_app_theme", false},
        {"set_dock_visibility", false},
        {"default_window_icon", false},
        {"fetch_data_store_identifiers", false},
        {"remove_data_store", false}}},
      {"core:image", {{"new", true}, {"from_bytes", true}, {"from_path", true}, {"rgba", true}, {"size", true}}},
      {"core:resources", {{"close", true}}},
      {"core:menu",
       {{"new", true},
        {"create_default", true},
        {"append", true},
        {"prepend", true},
        {"insert", true},
        {"remove", true},
        {"remove_at", true},
        {"items", true},
        {"get", true},
        {"popup", true},
        {"set_as_app_menu", true},
        {"set_as_window_menu", true},
        {"set_as_windows_menu_for_nsapp", true},
        {"set_as_help_menu_for_nsapp", true},
        {"text", true},
        {"set_text", true},
        {"is_enabled", true},
        {"set_enabled", true},
        {"set_accelerator", true},
        {"is_checked", true},
        {"set_checked", true},
        {"set_icon", true}}},
      {"core:tray",
       {{"new", true},
        {"get_by_id", true},
        {"remove_by_id", true},
        {"set_icon", true},
        {"set_icon_as_template", true},
        {"set_menu", true},
        {"set_menu_on_left_click", true},
        {"set_show_menu_on_left_click", true},
        {"set_tooltip", true},
        {"set_title", true},
        {"set_visible", true},
        {"set_temp_dir_path", true}}},
  };
  return areas;
}

// Only `open_path` is left out of a default set here. `open_url` is granted, but the opener's URL
// scope limits it.
const std::vector<Area>& plugins() {
  static const std::vector<Area> list = {
      {"dialog", {{"message", true}, {"open", true}, {"save", true}}},
      {"opener", {{"open_url", true}, {"reveal_item_in_dir", true}, {"open_path", false}}},
      {"updater", {{"check", true}, {"download", true}, {"install", true}, {"download_and_install", true}}},
  };
  return list;
}

// The opener may hand these URLs to the desktop; anything else (file:, custom
// schemes) is refused by its scope.
constexpr std::string_view kOpenerUrls[] = {"mailto:*", "tel:*", "http://*", "https://*"};
// Identifier of the scope-only permission that `permission_manifests` adds to the opener manifest
// and to its default set.
constexpr std::string_view kOpenerUrlPermission = "allow-default-urls";

// Example: "open_in_browser" becomes "allow-open-in-browser", and `deny_id` makes
// "deny-open-in-browser".
std::string allow_id(std::string_view op) { return "allow-" + kebab_case(op); }
std::string deny_id(std::string_view op) { return "deny-" + kebab_case(op); }

// Builds a manifest without named sets. The default set's members are bare identifiers, which the
// Resolver looks up in this same source because a set's members are resolved with the set's source
// as context.
PermissionManifest operations_manifest(const Area& area) {
  PermissionManifest m;
  PermissionSet def{"default", {}};
  for (const auto& op : area.operations) {
    // Fields in order: identifier, allowed commands, denied commands, scope allow, scope deny. The
    // identifier also serves as the map key, so a repeated operation name overwrites the earlier
    // entry.
    m.permissions[allow_id(op.name)] = Permission{allow_id(op.name), {std::string(op.name)}, {}, {}, {}};
    m.permissions[deny_id(op.name)] = Permission{deny_id(op.name), {}, {std::string(op.name)}, {}, {}};
    if (op.granted) def.permissions.push_back(allow_id(op.name));
  }
  m.default_set = std::move(def);
  return m;
}

// The key under which the gate looks up an operation of `source`.
std::string command_key(std::string_view source, std::string_view operation) {
  // Examples: (`kAppSource`, "start_services") gives "start_services"; ("core:window", "show")
  // gives "window:show"; ("dialog", "open") gives "dialog:open".
  if (source == kAppSource) return std::string(operation);
  std::string_view area = source;
  if (area.starts_with("core:")) area.remove_prefix(5);
  std::string key(area);
  key += ':';
  key += operation;
  return key;
}

// The name of the global scope that a source's command-less permissions feed.
std::string scope_name(std::string_view source) {
  // Example: "core:path" gives "path"; a plugin source such as "opener" stays as it is.
  std::string_view name = source;
  if (name.starts_with("core:")) name.remove_prefix(5);
  return std::string(name);
}

struct Ref {
  std::string source;
  std::string identifier;
};

// Splits at the last ':', so "core:window:default" gives source "core:window" and identifier
// "default", and "core:default" gives "core" and "default". A reference without a colon, such as
// "allow-start-services", belongs to `context_source`.
Ref split_reference(std::string_view reference, std::string_view context_source) {
  auto colon = reference.rfind(':');
  if (colon == std::string_view::npos) return {std::string(context_source), std::string(reference)};
  return {std::string(reference.substr(0, colon)), std::string(reference.substr(colon + 1))};
}

// Keeps references to the manifests and the capability, so both must outlive it. It accumulates
// every grant in `out_` across the calls to `add`.
class Resolver {
 public:
  Resolver(const PermissionManifests& manifests, const Capability& capability)
      : manifests_(manifests), capability_(capability) {}

  // Resolves one reference. A set is expanded recursively; a plain permission is applied unless it
  // was already reached. The first error ends resolution, and the output gathered so far is then
  // unusable.
  Status add(std::string_view reference, std::string_view context_source) {
    Ref ref = split_reference(reference, context_source);
    auto m = manifests_.find(ref.source);
    if (m == manifests_.end())
      return fail("unknown permission source `" + ref.source + "` in `" + std::string(reference) + "`");
    const PermissionManifest& manifest = m->second;

    const PermissionSet* set = nullptr;
    // The name "default" maps to the default set. A named set with the same identifier is checked
    // next and takes precedence.
    if (ref.identifier == "default" && manifest.default_set) set = &*manifest.default_set;
    if (auto s = manifest.sets.find(ref.identifier); s != manifest.sets.end()) set = &s->second;
    if (set) {
      std::string key = ref.source + ":" + ref.identifier;
      // The cycle check comes before the already-expanded check. This way a set reached again
      // while it is still being expanded is reported instead of being skipped in silence.
      if (open_sets_.contains(key)) return fail("permission set `" + key + "` contains itself");
      // Each set is expanded only once per resolution. For example, reaching "core:window:default"
      // directly and again through "core:default" adds nothing the second time.
      if (!expanded_sets_.insert(key).second) return ok();
      open_sets_.insert(key);
      for (const auto& member : set->permissions) {
        // Members resolve with the set's own source as context. Bare identifiers inside
        // "core:window:default" therefore name permissions of "core:window".
        if (auto st = add(member, ref.source); !st) return st;
      }
      open_sets_.erase(key);
      return ok();
    }

    auto p = manifest.permissions.find(ref.identifier);
    if (p == manifest.permissions.end())
      return fail("unknown permission `" + ref.identifier + "` of source `" + ref.source + "`");
    // Keyed by "source:identifier", so a permission reached through two sets adds its grant
    // entries only once.
    if (!reached_.insert(ref.source + ":" + ref.identifier).second) return ok();
    return apply(ref.source, p->second);
  }

  // Moves the result out, so call it once, after every `add` has succeeded.
  framework::ResolvedCapability take() { return std::move(out_); }

 private:
  // Every grant entry copies the capability's `local` flag and window globs. A permission that
  // names commands never touches the global scopes, even if it carries scope entries.
  Status apply(const std::string& source, const Permission& permission) {
    framework::GrantEntry entry;
    entry.local = capability_.local;
    entry.windows = capability_.windows;
    for (const auto& c : permission.commands_allowed) out_.allowed[command_key(source, c)].push_back(entry);
    for (const auto& c : permission.commands_denied) out_.denied[command_key(source, c)].push_back(entry);
    if (permission.commands_allowed.empty() && permission.commands_denied.empty() &&
        (!permission.scope_allow.empty() || !permission.scope_deny.empty())) {
      // Example: the opener's "allow-default-urls" names no command, so its four URL patterns go
      // to `global_scopes["opener"].allow`.
      framework::UrlScope& scope = out_.global_scopes[scope_name(source)];
      for (const auto& e : permission.scope_allow) {
        auto url = scope_url(e, permission.identifier);
        // A bad entry fails the resolution, even though earlier URLs of the same permission have
        // already been added to the scope.
        if (!url) return fail(url.error());
        scope.allow.push_back(std::move(*url));
      }
      for (const auto& e : permission.scope_deny) {
        auto url = scope_url(e, permission.identifier);
        if (!url) return fail(url.error());
        scope.deny.push_back(std::move(*url));
      }
    }
    return ok();
  }

  // An entry counts only when it is a JSON object whose "url" member is a string. Anything else,
  // arrays and bare strings included, is an error naming the permission.
  static Result<std::string> scope_url(const OrderedJson& entry, const std::string& permission) {
    if (entry.is_object()) {
      auto it = entry.find("url");
      if (it != entry.end() && it->is_string()) return it->get<std::string>();
    }
    return fail("scope entry of permission `" + permission + "` has no \"url\" text");
  }

  const PermissionManifests& manifests_;
  const Capability& capability_;
  framework::ResolvedCapability out_;
  // Identifiers ("source:identifier") of the plain permissions already applied.
  std::set<std::string> reached_;
  // Sets whose expansion has begun.
  std::set<std::string> expanded_sets_;
  // Sets on the current recursion path. A key in here means its expansion has not finished yet.
  std::set<std::string> open_sets_;
};

}  // namespace

// Views the static table directly, so the span stays valid for the program's lifetime.
std::span<const std::string_view> application_commands() { return kApplicationCommands; }

std::string kebab_case(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// The shell's own manifest has only allow and deny permissions and no default set. A capability
// must therefore name its allows one by one, as `main_window_capability` does.
PermissionManifests permission_manifests() {
  PermissionManifests manifests;

  PermissionManifest app;
  for (std::string_view c : kApplicationCommands) {
    app.permissions[allow_id(c)] = Permission{allow_id(c), {std::string(c)}, {}, {}, {}};
    app.permissions[deny_id(c)] = Permission{deny_id(c), {}, {std::string(c)}, {}, {}};
  }
  // `emplace` leaves an existing entry with the same key in place. Each source is inserted once
  // here.
  manifests.emplace(std::string(kAppSource), std::move(app));

  PermissionManifest core;
  PermissionSet core_default{"default", {}};
  for (const auto& area : core_areas()) {
    // Example member: "core:path:default". `split_reference` cuts it at the last colon into source
    // "core:path" and identifier "default".
    core_default.permissions.push_back(std::string(area.source) + ":default");
    manifests.emplace(std::string(area.source), operations_manifest(area));
  }
  core.default_set = std::move(core_default);
  // This manifest holds no permissions of its own, only the default set that pulls in the areas'
  // default sets.
  manifests.emplace("core", std::move(core));

  for (const auto& plugin : plugins()) {
    PermissionManifest m = operations_manifest(plugin);
    if (plugin.source == "opener") {
      Permission urls{std::string(kOpenerUrlPermission), {}, {}, {}, {}};
      for (std::string_view u : kOpenerUrls) urls.scope_allow.push_back(OrderedJson{{"url", u}});
      m.permissions[urls.identifier] = urls;
      // `operations_manifest` always fills `default_set`, so this dereference always finds a
      // value.
      m.default_set->permissions.push_back(urls.identifier);
    }
    manifests.emplace(std::string(plugin.source), std::move(m));
  }
  return manifests;
}

// The allow identifiers are bare. `resolve_capability` resolves them against `kAppSource`, the
// shell's own manifest.
Capability main_window_capability() {
  Capability c;
  c.local = true;
  c.windows = {"main"};
  c.permissions = {"core:default", "dialog:default", "opener:default", "updater:default"};
  for (std::string_view command : kApplicationCommands) c.permissions.push_back(allow_id(command));
  return c;
}

// References are resolved in the capability's order. The first failure is returned with its own
// message, and the partially built table is discarded.
Result<framework::ResolvedCapability> resolve_capability(const PermissionManifests& manifests,
                                                         const Capability& capability) {
  Resolver resolver(manifests, capability);
  for (const auto& reference : capability.permissions) {
    if (auto st = resolver.add(reference, kAppSource); !st) return fail(st.error());
  }
  return resolver.take();
}

}  // namespace marrowby::app_context
