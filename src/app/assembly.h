#pragma once
// The application assembly shared by both executables: the shell's shared
// states, plugins and handlers on the framework's builder, the compiled
// context, and running the commands headless from the command line
// (marrowby-ctl). Nothing here depends on the window backend: running in a
// window (marrowby-desktop) is app/desktop/desktop.h.
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "framework/builder.h"
#include "framework/context.h"

namespace marrowby::platform {
class Env;
}

namespace marrowby::app {

// The shared states in their fixed order: service-manager slot, ZoomLevel,
// ShutdownFlag, audio engine bridge.
void register_shared_states(framework::Builder& builder);

// A builder over `env` with the states, the setup hook, the opener plugin,
// `dialogs` (the window backend's dialog plugin) and the self-update plugin,
// the command table (whose get_web_url starts opening the audio,
// open_audio_with_the_web_ui) and the menu and window handlers.
framework::Builder assemble_builder(std::shared_ptr<platform::Env> env, framework::Plugin dialogs);

// The body of the context-creation thread: the application context over the
// embedded page assets.
framework::AppContext create_app_context(framework::EmbeddedAssets assets);

// Creates the context on its own thread with an 8 MiB stack and joins it.
// Ends the process with status 101 when creation fails, or with the message
// "unable to create thread with 8MiB stack" when the thread cannot start.
framework::AppContext create_app_context_on_thread();

// marrowby-ctl, on a headless host over `env`: `invoke <command> [<json
// arguments>]` or `run` (lines "<command> [<json arguments>]" from `in`).
// Prints each answer as compact JSON or "ERROR: <text>", each event as
// "EVENT <name> <json payload>", one per line on `out`; waits for the tasks
// the commands started, runs the shutdown-once and waits for issue reports
// in flight before it returns.
// Answers 0 when every command succeeded, 1 when one failed, 2 on a usage
// error.
int run_ctl(const std::shared_ptr<platform::Env>& env, const std::vector<std::string>& arguments, std::istream& in,
            std::ostream& out, std::ostream& err);
// The same over a given command table.
int run_ctl(const std::shared_ptr<platform::Env>& env, const std::vector<std::string>& arguments,
            const framework::CommandTable& table, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace marrowby::app
