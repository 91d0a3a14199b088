/*
 * Assembles the command table: the core event and app-info commands first, then each plugin's
 * installer in registration order. The opener plugin opens URLs only within the opener's global
 * scope and reveals the folder holding a path.
 */
#include "framework/builder.h"

#include <atomic>

#include "framework/gate.h"
#include "platform/env.h"

namespace marrowby::framework {

CommandTable Builder::build_operations(const AppContext& context) const {
  CommandTable ops;
  install_core_operations(ops, context);
  // A plugin without an install function adds nothing.
  for (const auto& p : plugins_)
    if (p.install) p.install(ops, context);
  return ops;
}

void install_core_operations(CommandTable& ops, const AppContext& context) {
  // Listener ids only need to be unique per process; the page keeps the
  // handlers, the framework only admits the subscription.
  auto next_id = std::make_shared<std::atomic<std::uint64_t>>(1);
  // fetch_add returns the value before incrementing, so listeners get 1, 2, 3… The counter is
  // shared through the captured shared_ptr by every listen call on this table.
  ops.add(std::string(ops::kEventListen), [next_id](const Args& args, const AppHandle&) -> Result<OrderedJson> {
    auto event = args.text("event");
    if (!event) return fail(event.error());
    return OrderedJson(next_id->fetch_add(1));
  });
  // Unlisten only checks that an event name was given and answers null; nothing is tracked here.
  ops.add(std::string(ops::kEventUnlisten), [](const Args& args, const AppHandle&) -> Result<OrderedJson> {
    auto event = args.text("event");
    if (!event) return fail(event.error());
    return OrderedJson(nullptr);
  });
  auto emit = [](const Args& args, const AppHandle& app) -> Result<OrderedJson> {
    auto event = args.text("event");
    if (!event) return fail(event.error());
    // A missing payload is delivered as null.
    OrderedJson payload = args.raw().contains("payload") ? args.raw()["payload"] : OrderedJson(nullptr);
    app.emit(*event, payload);
    return OrderedJson(nullptr);
  };
  ops.add(std::string(ops::kEventEmit), emit);
  // Both names share one handler, so emit-to reads no target and delivers exactly as emit does.
  ops.add(std::string(ops::kEventEmitTo), emit);

  const AppConfiguration& cfg = context.config;
  // Each value is copied into its lambda when the table is built; later configuration changes are
  // not seen.
  auto constant = [](const std::string& value) {
    return [value](const Args&, const AppHandle&) -> Result<OrderedJson> { return OrderedJson(value); };
  };
  ops.add(std::string(ops::kAppName), constant(cfg.product_name));
  ops.add(std::string(ops::kAppVersion), constant(cfg.version));
  ops.add(std::string(ops::kAppIdentifier), constant(cfg.identifier));
}

Plugin opener_plugin() {
  Plugin p;
  p.name = "opener";
  p.install = [](CommandTable& ops, const AppContext& context) {
    // With no "opener" entry among the global scopes, a default-constructed scope is used.
    UrlScope scope;
    if (auto it = context.capability.global_scopes.find("opener"); it != context.capability.global_scopes.end())
      scope = it->second;
    ops.add(std::string(ops::kOpenerOpenUrl), [scope](const Args& args, const AppHandle& app) -> Result<OrderedJson> {
      auto url = args.text("url");
      if (!url) return fail(url.error());
      if (!url_in_scope(scope, *url)) return fail("Not allowed to open url " + *url);
      if (auto opened = app.open_with_default_handler(*url); !opened) return fail(opened.error());
      return OrderedJson(nullptr);
    });
    ops.add(std::string(ops::kOpenerRevealItem), [](const Args& args, const AppHandle& app) -> Result<OrderedJson> {
      auto path = args.text("path");
      if (!path) return fail(path.error());
      // Examples: "/home/a/b.txt" becomes "/home/a", "/x" becomes "/", and "b.txt" becomes ".".
      std::string folder = *path;
      if (auto slash = folder.find_last_of('/'); slash != std::string::npos)
        folder = slash == 0 ? "/" : folder.substr(0, slash);
      else folder = ".";
      // The containing folder is opened, not the item itself.
      if (auto opened = app.open_with_default_handler(folder); !opened) return fail(opened.error());
      return OrderedJson(nullptr);
    });
  };
  return p;
}

}  // namespace marrowby::framework
