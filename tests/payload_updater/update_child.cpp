// payload_update_child: one runtime payload update in a process of its own,
// which kills itself (SIGKILL) at a chosen step, for the crash tests.
//
//   payload_update_child --home DIR --manifest-url URL --public-key KEY [--kill-at N]
//
// Fetches and verifies the signed manifest, then applies it to the data root
// DIR (keeping one version besides the active one). Every change the update
// makes to the disk through its door counts as one step: creating a folder,
// opening a file for writing, each write, flush and close of it, a rename, a
// removal, a change of permissions or times. The replacement of a whole file
// (the active payload pointer) is made of its own steps: a unique temporary
// file created, written, flushed and closed, then renamed over the target, so
// a kill can land in the middle of it. At step N (counted from 1) the process
// sends itself SIGKILL before the step happens. Without --kill-at it runs to
// the end and prints "steps=<count>" on standard output.
//
// Exit status: 0 on success, 3 when the update fails (its text on standard
// error), 2 for bad arguments.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "config/app_config.h"
#include "http/http_client.h"
#include "payload_updater/manifest.h"
#include "payload_updater/staging.h"
#include "payload_updater/update_client.h"
#include "platform/env.h"
#include "shell_events/shell_events.h"
#include "testkit/killing_env.h"

namespace {

namespace fs = std::filesystem;
using namespace marrowby;
using testkit::KillingEnv;

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "payload_update_child: " << why << "\n";
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path home;
  std::string manifest_url;
  std::string public_key;
  std::uint64_t kill_at = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) usage(arg + " needs a value");
    std::string value = argv[++i];
    if (arg == "--home") home = value;
    else if (arg == "--manifest-url") manifest_url = value;
    else if (arg == "--public-key") public_key = value;
    else if (arg == "--kill-at") kill_at = std::stoull(value);
    else usage("unknown argument " + arg);
  }
  if (home.empty() || manifest_url.empty()) usage("--home and --manifest-url are required");

  http::initialise_http();
  KillingEnv env(kill_at);
  auto client = payload_updater::build_runtime_update_client(std::chrono::seconds(30));
  if (!client) usage(client.error());
  auto answer = http::send(client->get(manifest_url));
  if (!answer || answer->status != 200) {
    std::cerr << "cannot fetch the manifest\n";
    return 3;
  }
  auto manifest = payload_updater::verify_signed_manifest(answer->body, public_key);
  if (!manifest) {
    std::cerr << manifest.error() << "\n";
    return 3;
  }
  config::AppConfig config;
  config.reelhall_home = home;
  auto applied =
      payload_updater::apply_payload_manifest(env, config, *manifest, 1, *client, shell_events::ShellEvents());
  if (!applied) {
    std::cerr << applied.error() << "\n";
    return 3;
  }
  std::cout << "steps=" << env.steps() << std::endl;
  return 0;
}
