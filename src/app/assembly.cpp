/*
 * Builds the shell's framework builder and compiled context, and runs commands without a window.
 * register_shared_states is shared by assemble_builder and run_ctl, so the windowed and
 * command-line hosts hold the same states in the same order. create_app_context_on_thread runs
 * context creation on a dedicated thread with a large stack and ends the process if that fails.
 * run_ctl puts a headless host and an app handle over the shared states, takes one command from
 * the arguments or many from a stream, and runs each on the calling thread. It prints answers and
 * events to `out` under one mutex, then waits for the host's tasks and runs the shutdown steps.
 */
#include "app/assembly.h"

#include <cstdio>
#include <cstdlib>
#include <istream>
#include <mutex>
#include <optional>
#include <ostream>

#include "app/commands.h"
#include "app/lifecycle.h"
#include "app/menu.h"
#include "app/service_hooks.h"
#include "app/states.h"
#include "app_context/app_context.h"
#include "framework/headless_host.h"
#include "framework/invoke.h"
#include "framework/thread.h"
#include "framework/updater_plugin.h"
#include "platform/env.h"
#include "support/json.h"

namespace marrowby::app {

namespace {

// 8 * 1024 * 1024 = 8388608 bytes, the 8 MiB named in the error text below.
constexpr std::size_t kContextThreadStack = std::size_t{8} * 1024 * 1024;

}  // namespace

// Called from both assemble_builder and run_ctl, so any state added here reaches the desktop and
// the command-line host alike.
void register_shared_states(framework::Builder& builder) {
  register_service_manager_slot(builder);
  builder.manage(std::make_shared<ZoomLevel>());
  builder.manage(std::make_shared<ShutdownFlag>());
  register_audio_engine_bridge(builder);
}

framework::Builder assemble_builder(std::shared_ptr<platform::Env> env, framework::Plugin dialogs) {
  framework::Builder builder(std::move(env));
  register_shared_states(builder);
  builder.setup(setup_app);
  builder.plugin(framework::opener_plugin());
  builder.plugin(std::move(dialogs));
  builder.plugin(framework::updater_plugin());
  framework::CommandTable commands = build_command_table();
  // This runs on the table before it is moved into the builder; after the move `commands` is no
  // longer used.
  open_audio_with_the_web_ui(commands);
  builder.invoke_handler(std::move(commands));
  builder.on_menu_event(handle_menu_event);
  builder.on_window_event(handle_window_event);
  return builder;
}

framework::AppContext create_app_context(framework::EmbeddedAssets assets) {
  return app_context::generate_app_context(std::move(assets));
}

framework::AppContext create_app_context_on_thread() {
  // The context can only be set inside the thread's lambda, so it starts empty and stays empty
  // when the body never ran or failed before assigning.
  std::optional<framework::AppContext> context;
  framework::EmbeddedAssets assets = app_context::embedded_page_assets();
  auto outcome = framework::run_on_sized_thread("app-context", kContextThreadStack,
                                                [&] { context = create_app_context(std::move(assets)); });
  // A thread that never started is reported apart from one that failed while running, but both end
  // with status 101.
  if (outcome.failure == framework::ThreadFailure::not_started) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::exit(101);  // NOLINT(concurrency-mt-unsafe) at startup, before the shell starts its threads
  }
  // This catches both a failure the thread reported and a body that returned without setting the
  // context.
  if (outcome.failure || !context) {
    std::fprintf(stderr, "[startup] the generated application context failed during creation: %s\n",
                 outcome.detail.c_str());
    std::exit(101);  // NOLINT(concurrency-mt-unsafe) at startup, before the shell starts its threads
  }
  return std::move(*context);
}

// ------------------------------------------------------------------ ctl

namespace {

struct CtlLine {
  std::string command;
  std::string json;
};

// Trims spaces, tabs and carriage returns, skips blank and '#' lines, and splits at the first
// blank. For example, "  get_x  {\"a\":1}\r" gives command "get_x" and json "{\"a\":1}", and
// "get_x" alone gives an empty json.
std::optional<CtlLine> split_line(const std::string& line) {
  std::size_t start = line.find_first_not_of(" \t\r");
  if (start == std::string::npos) return std::nullopt;
  std::size_t end = line.find_last_not_of(" \t\r");
  std::string text = line.substr(start, end - start + 1);
  if (text.front() == '#') return std::nullopt;
  std::size_t blank = text.find_first_of(" \t");
  if (blank == std::string::npos) return CtlLine{text, ""};
  // This cannot be npos: the text was trimmed, so some non-blank follows the first blank.
  std::size_t json = text.find_first_not_of(" \t", blank);
  return CtlLine{text.substr(0, blank), text.substr(json)};
}

// Dumps without indentation; the replace handler substitutes invalid UTF-8 in strings instead of
// throwing, so a bad payload still prints as one line.
std::string compact(const OrderedJson& v) { return v.dump(-1, ' ', false, OrderedJson::error_handler_t::replace); }

}  // namespace

int run_ctl(const std::shared_ptr<platform::Env>& env, const std::vector<std::string>& arguments, std::istream& in,
            std::ostream& out, std::ostream& err) {
  return run_ctl(env, arguments, build_command_table(), in, out, err);
}

int run_ctl(const std::shared_ptr<platform::Env>& env, const std::vector<std::string>& arguments,
            const framework::CommandTable& table, std::istream& in, std::ostream& out, std::ostream& err) {
  const char* usage =
      "usage: marrowby-ctl invoke <command> ['<json arguments>']\n"
      "       marrowby-ctl run    (lines \"<command> <json arguments>\" on standard input)\n";
  // arguments[0] is the program name. invoke takes a command and an optional JSON, so it needs 3
  // or 4 entries; run takes exactly 2. For example, "ctl run x" prints the usage and returns 2.
  if (arguments.size() < 2 || (arguments[1] != "invoke" && arguments[1] != "run") ||
      (arguments[1] == "invoke" && (arguments.size() < 3 || arguments.size() > 4)) ||
      (arguments[1] == "run" && arguments.size() != 2)) {
    err << usage;
    return 2;
  }

  auto host = std::make_shared<framework::HeadlessHost>(env);
  framework::Builder builder(env);
  register_shared_states(builder);
  framework::AppHandle app(host, builder.states());

  // Events and answers share this mutex, so lines written from different threads never interleave
  // on `out`.
  std::mutex out_mutex;
  host->on_event([&](const std::string& event, const OrderedJson& payload) {
    std::lock_guard lock(out_mutex);
    out << "EVENT " << event << " " << compact(payload) << "\n" << std::flush;
  });
  host->on_open([env](const std::string& target) { return env->open_with_default_handler(target); });

  int status = 0;
  bool restarted = false;
  // `status` is only ever set to 1 and never reset, so one failed command in a run makes the whole
  // exit status 1.
  auto run_one = [&](const CtlLine& line) {
    OrderedJson args = OrderedJson::object();
    // A command with no JSON gets an empty object, never null.
    if (!line.json.empty()) {
      auto parsed = parse_strict_ordered_json(line.json);
      if (!parsed) {
        std::lock_guard lock(out_mutex);
        out << "ERROR: invalid JSON arguments for " << line.command << ": " << parsed.error() << "\n" << std::flush;
        status = 1;
        return;
      }
      args = std::move(*parsed);
    }
    // It stays empty when the command finished without answering; that case is read as a restart
    // request.
    std::optional<Result<OrderedJson>> answer;
    // The command line is a trusted local caller: no page, no gate. It waits
    // for each answer, so the command runs on this thread instead of a task's.
    framework::Invocation inv{line.command, std::move(args), framework::CallOrigin{"", true}};
    bool found = framework::run_command_here(table, std::move(inv), app,
                                             [&](std::optional<Result<OrderedJson>> a) { answer = std::move(a); });
    if (!found) {
      std::lock_guard lock(out_mutex);
      out << "ERROR: " << framework::not_found_text(line.command) << "\n" << std::flush;
      status = 1;
      return;
    }
    // A restart cannot happen headless, so the flag stops the run loop before it reads the next
    // line.
    if (!answer) {
      restarted = true;
      return;
    }
    std::lock_guard out_lock(out_mutex);
    if (*answer) {
      out << compact(**answer) << "\n" << std::flush;
    } else {
      out << "ERROR: " << answer->error() << "\n" << std::flush;
      status = 1;
    }
  };

  if (arguments[1] == "invoke") {
    run_one(CtlLine{arguments[2], arguments.size() == 4 ? arguments[3] : ""});
  } else {
    std::string line;
    while (!restarted && std::getline(in, line)) {
      if (auto parsed = split_line(line)) run_one(*parsed);
    }
  }
  if (restarted) err << "[ctl] restart requested: the command-line host ends here instead\n";

  // Waits for the tasks the commands started before the shutdown runs, then lets issue deliveries
  // finish; the process exit follows the return.
  host->wait_idle();
  shutdown_services_once(app);
  finish_deliveries_before_exit(app);
  return status;
}

}  // namespace marrowby::app
