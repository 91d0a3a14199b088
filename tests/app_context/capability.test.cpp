/*
 * Checks the capability resolved for the main window, the permission manifests it is built from,
 * and resolve_capability itself on small hand-made manifests. main_capability builds the context
 * once, and expect_main_local_only requires a key to have one grant that is local and limited to
 * "main". The Resolution fixture rebuilds three manifests in SetUp: the app source, core:window
 * with a default and a nested set, and opener with a URL scope. Each test then sets
 * capability.permissions before calling resolve(). The counts of commands, keys and permissions
 * are pinned, so adding any command or operation changes them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "app_context/app_context.h"
#include "app_context/permissions.h"
#include "framework/context.h"

namespace ac = marrowby::app_context;
namespace fw = marrowby::framework;
using marrowby::OrderedJson;

namespace {

// The function-local static is built on first call and lives to program end, so the returned
// reference stays valid for every test.
const fw::ResolvedCapability& main_capability() {
  static const fw::AppContext ctx = ac::generate_app_context();
  return ctx.capability;
}

void expect_main_local_only(const std::vector<fw::GrantEntry>& entries, const std::string& key) {
  ASSERT_EQ(entries.size(), 1u) << key;
  const fw::GrantEntry& e = entries[0];
  EXPECT_TRUE(e.local) << key;
  EXPECT_EQ(e.windows, std::vector<std::string>{"main"}) << key;
}

TEST(MainWindowCapability, GrantsEveryApplicationCommandToLocalPagesOfMainOnly) {
  auto commands = ac::application_commands();
  // Being sorted with no equal neighbours proves the 45 command names are unique.
  ASSERT_EQ(commands.size(), 45u);
  EXPECT_TRUE(std::is_sorted(commands.begin(), commands.end()));
  EXPECT_EQ(std::adjacent_find(commands.begin(), commands.end()), commands.end());

  const auto& cap = main_capability();
  for (std::string_view c : commands) {
    // Application commands are looked up under their bare name, without an area prefix.
    auto it = cap.allowed.find(c);
    ASSERT_NE(it, cap.allowed.end()) << c;
    expect_main_local_only(it->second, std::string(c));
  }
  // Framework operations too: the framed web UI (a remote origin) and other
  // windows get nothing from any key.
  for (const auto& [key, entries] : cap.allowed) expect_main_local_only(entries, key);

  // Application commands are keyed without a colon, while framework operations are keyed
  // "area:operation", as the Resolution tests show with "window:inner_size".
  std::size_t application_keys = std::count_if(cap.allowed.begin(), cap.allowed.end(),
                                               [](const auto& kv) { return kv.first.find(':') == std::string::npos; });
  EXPECT_EQ(application_keys, 45u);
  // 146 keys minus the 45 application commands leaves 101 framework operation keys.
  EXPECT_EQ(cap.allowed.size(), 146u);
  // Nothing is denied, because the main capability lists no deny- permission (checked in the next
  // test).
  EXPECT_TRUE(cap.denied.empty());
}

TEST(MainWindowCapability, PageOperationsPassAndWindowSettersAreRefused) {
  const auto& cap = main_capability();
  const std::string_view granted[] = {
      fw::ops::kEventListen,       fw::ops::kEventUnlisten,
      fw::ops::kEventEmit,         fw::ops::kEventEmitTo,
      fw::ops::kAppName,           fw::ops::kAppVersion,
      fw::ops::kAppIdentifier,     fw::ops::kWindowInnerSize,
      fw::ops::kWindowOuterSize,   fw::ops::kWindowScaleFactor,
      fw::ops::kWindowIsMaximized, fw::ops::kWindowIsFullscreen,
      fw::ops::kWindowTitle,       fw::ops::kOpenerOpenUrl,
      fw::ops::kOpenerRevealItem,  fw::ops::kDialogMessage,
      fw::ops::kDialogOpen,        fw::ops::kDialogSave,
      fw::ops::kUpdaterCheck,      fw::ops::kUpdaterDownload,
      fw::ops::kUpdaterInstall,    fw::ops::kUpdaterDownloadAndInstall,
  };
  for (std::string_view key : granted) EXPECT_TRUE(cap.allowed.contains(key)) << key;

  // Besides real setters, the list holds near misses: a misspelled command, the empty key, and a
  // command with a "plugin:" or "core:" prefix. This shows that lookup is by exact key.
  const std::string_view refused[] = {
      fw::ops::kWindowSetResizable,
      fw::ops::kWindowSetMinSize,
      fw::ops::kWindowSetSize,
      fw::ops::kWindowCenter,
      fw::ops::kWindowMaximize,
      "window:set_position",
      "window:minimize",
      "window:show",
      "window:hide",
      "window:close",
      "window:set_title",
      "window:set_focus",
      "window:set_fullscreen",
      "window:destroy",
      "window:create",
      "webview:create_webview",
      "opener:open_path",
      "start_servicez",
      "",
      "plugin:start_services",
      "core:start_services",
  };
  for (std::string_view key : refused) EXPECT_FALSE(cap.allowed.contains(key)) << key;

  // Of the window area only queries are granted.
  for (const auto& [key, entries] : cap.allowed) {
    if (!key.starts_with("window:")) continue;
    // substr(7) drops the 7-character "window:" prefix.
    std::string_view op = std::string_view(key).substr(7);
    EXPECT_FALSE(op.starts_with("set_") || op == "center" || op == "maximize" || op == "minimize" || op == "show" ||
                 op == "hide" || op == "close")
        << key;
  }
}

TEST(MainWindowCapability, OpenerScopeAdmitsMailTelephoneAndWebUrlsOnly) {
  const auto& cap = main_capability();
  ASSERT_EQ(cap.global_scopes.size(), 1u);
  ASSERT_TRUE(cap.global_scopes.contains("opener"));
  const fw::UrlScope& scope = cap.global_scopes.at("opener");
  // The patterns are compared in order, so reordering them fails the test.
  EXPECT_EQ(scope.allow, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
  EXPECT_TRUE(scope.deny.empty());
}

TEST(PermissionManifests, FourteenSourcesEachWithAllowAndDenyPerOperation) {
  const auto manifests = ac::permission_manifests();
  std::set<std::string> sources;
  for (const auto& [source, m] : manifests) sources.insert(source);
  EXPECT_EQ(sources, (std::set<std::string>{std::string(ac::kAppSource), "core", "core:app", "core:event", "core:image",
                                            "core:menu", "core:path", "core:resources", "core:tray", "core:webview",
                                            "core:window", "dialog", "opener", "updater"}));

  // core has no permissions of its own. Its default set only names the default sets of the other
  // core sources by their full names.
  const auto& core = manifests.at("core");
  EXPECT_TRUE(core.permissions.empty());
  ASSERT_TRUE(core.default_set);
  EXPECT_EQ(core.default_set->permissions,
            (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                      "core:webview:default", "core:app:default", "core:image:default",
                                      "core:resources:default", "core:menu:default", "core:tray:default"}));

  for (const auto& [source, m] : manifests) {
    SCOPED_TRACE(source);
    EXPECT_TRUE(m.sets.empty());
    for (const auto& [id, p] : m.permissions) {
      EXPECT_EQ(id, p.identifier);
      // An allow- permission that names a command must name exactly one, be called "allow-" plus
      // its kebab form, and have a matching deny- counterpart. allow- permissions with no command,
      // such as the scope-only allow-default-urls, skip this check.
      if (id.starts_with("allow-") && !p.commands_allowed.empty()) {
        ASSERT_EQ(p.commands_allowed.size(), 1u) << id;
        EXPECT_EQ(id, "allow-" + ac::kebab_case(p.commands_allowed[0]));
        EXPECT_TRUE(p.commands_denied.empty());
        const std::string deny = "deny-" + ac::kebab_case(p.commands_allowed[0]);
        ASSERT_TRUE(m.permissions.contains(deny)) << deny;
        EXPECT_EQ(m.permissions.at(deny).commands_denied, p.commands_allowed);
        EXPECT_TRUE(m.permissions.at(deny).commands_allowed.empty());
      } else if (id.starts_with("deny-")) {
        ASSERT_EQ(p.commands_denied.size(), 1u) << id;
        // substr(5) drops "deny-", so every deny- has its allow- counterpart.
        EXPECT_TRUE(m.permissions.contains("allow-" + id.substr(5))) << id;
      }
      const bool scoped = !p.scope_allow.empty() || !p.scope_deny.empty();
      // Across all fourteen sources, only opener's allow-default-urls carries a URL scope.
      EXPECT_EQ(scoped, source == "opener" && id == "allow-default-urls") << id;
    }
  }

  const auto& opener = manifests.at("opener");
  ASSERT_TRUE(opener.default_set);
  EXPECT_EQ(opener.default_set->permissions,
            (std::vector<std::string>{"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}));
}

TEST(PermissionManifests, ApplicationManifestFollowsTheKebabRule) {
  const auto manifests = ac::permission_manifests();
  const auto& app = manifests.at(std::string(ac::kAppSource));
  EXPECT_FALSE(app.default_set);
  // 90 is one allow- and one deny- permission for each of the 45 application commands.
  EXPECT_EQ(app.permissions.size(), 90u);
  for (std::string_view c : ac::application_commands()) {
    std::string kebab(c);
    // The kebab form is rebuilt here by replacing '_' with '-', independent of kebab_case, so the
    // two must agree for every command.
    std::replace(kebab.begin(), kebab.end(), '_', '-');
    ASSERT_TRUE(app.permissions.contains("allow-" + kebab)) << c;
    ASSERT_TRUE(app.permissions.contains("deny-" + kebab)) << c;
    EXPECT_EQ(app.permissions.at("allow-" + kebab).commands_allowed, std::vector<std::string>{std::string(c)});
    EXPECT_EQ(app.permissions.at("deny-" + kebab).commands_denied, std::vector<std::string>{std::string(c)});
  }
  EXPECT_EQ(app.permissions.at("allow-reveal-producer-pal-amxd").commands_allowed,
            std::vector<std::string>{"reveal_producer_pal_amxd"});
  EXPECT_EQ(app.permissions.at("deny-get-issue-reporting-prompt-state").commands_denied,
            std::vector<std::string>{"get_issue_reporting_prompt_state"});

  const ac::Capability cap = ac::main_window_capability();
  EXPECT_EQ(cap.windows, std::vector<std::string>{"main"});
  EXPECT_TRUE(cap.local);
  // No deny- permission is listed, which is why the resolved capability has an empty denied map.
  for (const auto& p : cap.permissions) EXPECT_FALSE(p.starts_with("deny-")) << p;
}

// Resolution over small hand-made manifests.
class Resolution : public ::testing::Test {
 protected:
  // By their uses in SetUp, the fields are identifier, allowed commands, denied commands, scope
  // allow entries and scope deny entries.
  static ac::Permission allow(std::string id, std::string command) {
    return ac::Permission{std::move(id), {std::move(command)}, {}, {}, {}};
  }
  // SetUp resets the manifests completely, so RefusesWhatDoesNotResolve can call it again to undo
  // one case's changes before the next.
  void SetUp() override {
    manifests.clear();
    ac::PermissionManifest app;
    app.permissions["allow-a"] = allow("allow-a", "a");
    app.permissions["deny-a"] = ac::Permission{"deny-a", {}, {"a"}, {}, {}};
    manifests[std::string(ac::kAppSource)] = app;

    ac::PermissionManifest window;
    window.permissions["allow-inner-size"] = allow("allow-inner-size", "inner_size");
    window.permissions["allow-set-size"] = allow("allow-set-size", "set_size");
    window.default_set = ac::PermissionSet{"default", {"allow-inner-size"}};
    // "both" reaches allow-inner-size directly and again through "default", so resolution must
    // grant inner_size only once.
    window.sets["both"] = ac::PermissionSet{"both", {"allow-inner-size", "default", "allow-set-size"}};
    manifests["core:window"] = window;

    ac::PermissionManifest opener;
    opener.permissions["allow-open-url"] = allow("allow-open-url", "open_url");
    // Scope entries are JSON objects whose "url" text becomes a pattern of the opener global
    // scope.
    ac::Permission urls{"urls", {}, {}, {OrderedJson{{"url", "https://*"}}}, {OrderedJson{{"url", "file://*"}}}};
    opener.permissions["urls"] = urls;
    opener.default_set = ac::PermissionSet{"default", {"allow-open-url", "urls"}};
    manifests["opener"] = opener;

    // The window list, including the glob "aux-*", is copied into every grant entry.
    capability.windows = {"main", "aux-*"};
    capability.local = true;
  }

  marrowby::Result<fw::ResolvedCapability> resolve() { return ac::resolve_capability(manifests, capability); }

  ac::PermissionManifests manifests;
  ac::Capability capability;
};

TEST_F(Resolution, ExpandsSetsOnceAndKeysOperationsByArea) {
  // Framework permissions are named "source:id", for example "core:window:default" is set default
  // of source core:window; bare names like "allow-a" belong to the application source.
  capability.permissions = {"core:window:default", "core:window:both", "allow-a", "opener:default", "deny-a"};
  auto r = resolve();
  ASSERT_TRUE(r) << r.error();
  std::set<std::string> keys;
  for (const auto& [k, v] : r->allowed) keys.insert(k);
  // Application commands stay bare. Framework operations are keyed by area, with "core:window"
  // becoming "window:" and "opener" staying "opener:".
  EXPECT_EQ(keys, (std::set<std::string>{"a", "window:inner_size", "window:set_size", "opener:open_url"}));
  ASSERT_EQ(r->allowed.at("window:inner_size").size(), 1u) << "reached through two sets, granted once";
  const fw::GrantEntry& e = r->allowed.at("a")[0];
  EXPECT_EQ(e.windows, (std::vector<std::string>{"main", "aux-*"}));
  // deny-a lands in denied while allow-a stays in allowed; resolution records both rather than
  // cancelling one.
  ASSERT_TRUE(r->denied.contains("a"));
  EXPECT_EQ(r->denied.at("a").size(), 1u);
  // The scope of "urls", reached through opener's default set, becomes the capability's global
  // opener scope.
  ASSERT_TRUE(r->global_scopes.contains("opener"));
  EXPECT_EQ(r->global_scopes.at("opener").allow, std::vector<std::string>{"https://*"});
  EXPECT_EQ(r->global_scopes.at("opener").deny, std::vector<std::string>{"file://*"});
}

TEST_F(Resolution, RefusesWhatDoesNotResolve) {
  struct Case {
    const char* name;
    std::vector<std::string> permissions;
    std::function<void(ac::PermissionManifests&)> change;
    const char* error_part;
  } cases[] = {
      {"unknown source", {"core:door:default"}, nullptr, "unknown permission source `core:door`"},
      {"unknown permission", {"allow-b"}, nullptr, "unknown permission `allow-b`"},
      {"unknown member of a set",
       {"core:window:default"},
       [](auto& m) { m["core:window"].default_set->permissions.push_back("allow-nothing"); },
       "unknown permission `allow-nothing` of source `core:window`"},
      {"set containing itself",
       {"core:window:loop"},
       [](auto& m) {
         // loop contains outer and outer contains loop, a cycle that must be reported rather than
         // followed forever.
         m["core:window"].sets["loop"] = ac::PermissionSet{"loop", {"allow-inner-size", "outer"}};
         m["core:window"].sets["outer"] = ac::PermissionSet{"outer", {"loop"}};
       },
       "contains itself"},
      {"scope entry without url",
       {"opener:default"},
       [](auto& m) {
         // A scope entry with no "url" text is refused rather than skipped.
         m["opener"].permissions["urls"].scope_allow.push_back(OrderedJson{{"path", "/etc"}});
       },
       "has no \"url\" text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case calls SetUp again to restore the manifests, because change mutates them in place.
    SetUp();
    if (c.change) c.change(manifests);
    capability.permissions = c.permissions;
    auto r = resolve();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
  }
}

}  // namespace
