/*
 * Starts desktop handler programs without waiting for them. open_with_default_handler checks the
 * target and passes it to spawn_detached, which resolves the handler through the given
 * environment's PATH. The child is spawned with that environment as its whole environment,
 * standard input from /dev/null, descriptors from 3 up closed, and its own process group. A
 * detached thread then reaps it. reveal_in_folder asks the file manager first and falls back to
 * opening the item's folder this way.
 */
#include "platform/opener.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>
#include <vector>

#include "platform/file_manager.h"
#include "support/io.h"

namespace marrowby::platform {

namespace {

std::string handler_program(const Environment& environment) {
  auto custom = find_environment_variable(environment, "MARROWBY_OPENER");
  // An empty MARROWBY_OPENER counts as unset, so "xdg-open" is used.
  if (custom && !custom->empty()) return *custom;
  return "xdg-open";
}

Status spawn_detached(const std::string& program, const std::string& argument, const std::string& shown,
                      const Environment& environment) {
  auto found = find_program(program, environment);
  // A program found nowhere in the environment's PATH reports ENOENT's text, as a failed exec
  // would.
  if (!found) return fail(failed_to("open " + shown, os_error_description(ENOENT)));
  const std::string path = found->string();

  // env_store owns the "NAME=VALUE" strings that envp points into, so it must outlive the
  // posix_spawn call.
  std::vector<std::string> env_store;
  env_store.reserve(environment.size());
  for (const auto& [name, value] : environment) {
    std::string entry = name;
    entry.append("=").append(value);
    env_store.push_back(std::move(entry));
  }
  std::vector<char*> envp;
  envp.reserve(env_store.size() + 1);
  for (auto& entry : env_store) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The opener and the browser it may start get nothing the shell has open
  // beyond the standard streams.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group: terminal signals meant for the shell do not reach
  // the browser or file manager it starts.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group id 0 makes the child lead a new group whose id is its own pid.
  posix_spawnattr_setpgroup(&attr, 0);

  std::vector<char*> argv;
  // argv[0] is the program name as given, not the resolved path.
  argv.push_back(const_cast<char*>(program.c_str()));
  argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn answers the error number itself instead of setting errno.
  if (rc != 0) return fail(failed_to("open " + shown, os_error_description(rc)));
  // The thread only reaps the child so that no zombie stays; the exit status is dropped, and the
  // caller does not wait.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return ok();
}

}  // namespace

Status open_with_default_handler(const std::string& target, const Environment& environment) {
  if (target.empty()) return fail(failed_to("open the empty target", "nothing to open"));
  // A target that begins with '-' would read as an option to the handler.
  std::string argument = target.front() == '-' ? "./" + target : target;
  return spawn_detached(handler_program(environment), argument, target, environment);
}

RevealStatus reveal_in_folder(const std::filesystem::path& item, const Environment& environment) {
  const ShowItemsResult shown = show_items_in_file_manager(item, environment);
  // kShown succeeds and kRefused fails, both with no fallback; any other outcome falls back to
  // opening the folder.
  if (shown.outcome == ShowItemsOutcome::kShown) return {};
  if (shown.outcome == ShowItemsOutcome::kRefused) {
    return std::unexpected(
        RevealFailure{RevealFailure::Kind::kRefused, failed_to("show " + item.string(), shown.detail)});
  }
  // A bare name such as "a.txt" has no parent path, so the working folder "." is opened.
  std::filesystem::path folder = item.has_parent_path() ? item.parent_path() : std::filesystem::path(".");
  if (auto opened = open_with_default_handler(folder.string(), environment); !opened) {
    return std::unexpected(RevealFailure{RevealFailure::Kind::kOpenFailed, opened.error()});
  }
  return {};
}

}  // namespace marrowby::platform
