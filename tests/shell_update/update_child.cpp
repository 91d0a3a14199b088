// shell_update_child: one shell download-and-install in a process of its own,
// which kills itself (SIGKILL) at a chosen step, for the crash test.
//
//   shell_update_child --root DIR --url URL --signature SIG_BASE64
//                      --pubkey KEY_BASE64 --version V [--kill-at N]
//
// Installs release V from URL into the versions root DIR. Every change the
// install makes to the disk through its door is one step (testkit/
// killing_env.h); at step N the process kills itself before the step. Without
// --kill-at it runs to the end and prints "steps=<count>" on standard output.
// The download goes to $TMPDIR.
//
// Exit status: 0 on success, 3 when the install fails (its text on standard
// error), 2 for bad arguments.
#include <cstdlib>
#include <iostream>
#include <string>

#include "http/http_client.h"
#include "shell_update/updater.h"
#include "testkit/killing_env.h"

namespace {

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "shell_update_child: " << why << "\n";
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace marrowby;
  std::string root, url, signature, pubkey, version;
  std::uint64_t kill_at = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) usage(arg + " needs a value");
    std::string value = argv[++i];
    if (arg == "--root") root = value;
    else if (arg == "--url") url = value;
    else if (arg == "--signature") signature = value;
    else if (arg == "--pubkey") pubkey = value;
    else if (arg == "--version") version = value;
    else if (arg == "--kill-at") kill_at = std::stoull(value);
    else usage("unknown argument " + arg);
  }
  if (root.empty() || url.empty() || version.empty()) usage("--root, --url and --version are required");

  http::initialise_http();
  testkit::KillingEnv env(kill_at);
  shell_update::Settings settings{"", pubkey, "0.0.1"};
  shell_update::Release release{version, "", std::nullopt, url, signature};
  auto installed = shell_update::download_and_install(env, settings, release, shell_update::InstallPlace{root, {}},
                                                      shell_update::ProgressSink{});
  if (!installed) {
    std::cerr << installed.error() << "\n";
    return 3;
  }
  std::cout << "steps=" << env.steps() << std::endl;
  return 0;
}
