#pragma once
// Child processes of the shell (POSIX implementation).
//
// A service is started from an argument vector, never from a shell string,
// with standard input from /dev/null and both output streams in one log
// file. Each child leads its own process group, so terminating it terminates
// whatever it started as well. Every child is reaped: a ChildProcess reaps it
// when it sees it exit, and a released child is handed to a background reaper,
// so no zombie is left behind.
//
// A child never outlives the shell: it is killed (SIGKILL) when the shell's
// process ends, however it ends. It receives no descriptor of the shell other
// than its three standard streams, whatever the shell has open.
//
// Exit codes are mapped once, here: a process that called exit(n) reports n;
// a process ended by signal s reports 128 + s (the shell convention), so a
// forced termination (SIGKILL) reports 137.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/result.h"

namespace marrowby::platform {

// The node program's file name on this system (a runtime payload may carry
// one at its root; otherwise it is looked up in the search path).
inline constexpr const char* kNodeProgramName = "node";
// Separator between the entries of PATH.
inline constexpr char kSearchPathSeparator = ':';

using Environment = std::vector<std::pair<std::string, std::string>>;

// The shell's own environment, in the order the system holds it. Values are
// raw bytes (not necessarily UTF-8).
Environment current_environment();

// Sets `name` to `value` in `env`, replacing an existing entry of that name
// (names compare exactly, as this system does).
void set_environment_variable(Environment& env, const std::string& name, const std::string& value);
// The value of `name` in `env`, if present (an empty value is present).
std::optional<std::string> find_environment_variable(const Environment& env, const std::string& name);

// Where a program is found as a child started with `env` would find it: a
// name that holds a '/' as it is, a bare name in the first entry of the PATH
// of `env` (not the shell's own) that holds an executable regular file of
// that name, an empty entry meaning the working folder. Nothing when a bare
// name is found nowhere.
std::optional<std::filesystem::path> find_program(const std::string& name, const Environment& env);

struct SpawnRequest {
  // An absolute or relative path, or a bare name looked up in the PATH of
  // `environment` (not the shell's own PATH).
  std::filesystem::path program;
  std::vector<std::string> arguments;  // without the program itself
  std::filesystem::path working_dir;   // empty: the shell's working folder
  Environment environment;             // the child's complete environment
  // Receives standard output and standard error; created when missing and
  // emptied when present, never through a symbolic link, and written in
  // append mode (a cut by another writer leaves no hole). A file that has
  // another name as well (a hard link) is never emptied: this name is removed
  // and a new file made in its place, so the other name keeps its content.
  // Empty: both go to /dev/null.
  std::filesystem::path output_file;
  // Standard error goes to /dev/null instead, so that output_file holds
  // standard output alone.
  bool discard_errors = false;
};

// The state of a child at one non-blocking look.
struct ExitCheck {
  bool exited = false;
  int exit_code = 0;  // meaningful when exited
};

class ChildProcess {
 public:
  // Starts the program and returns once it runs. Errors: the output file's
  // open, removal or creation error (a link answers "Too many levels of
  // symbolic links (os error 40)"), or the spawn error (for a missing program
  // "No such file or directory (os error 2)"), as the system's text.
  static Result<ChildProcess> spawn(const SpawnRequest& request);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Releases the child (see release()).
  ~ChildProcess();

  std::uint32_t id() const { return pid_; }

  // Looks once without waiting. When the child has exited it is reaped, the
  // rest of its process group is killed, and the code is answered again on
  // every later call. An error is the system's text.
  Result<ExitCheck> try_wait();

  // Kills the child's whole process group (SIGKILL). Answers success when the
  // child has already exited and been reaped; never signals a reaped id.
  Status terminate();

  // Gives the child up without stopping it: it keeps running and is reaped in
  // the background when it ends. The object is empty afterwards.
  void release();

  bool empty() const { return pid_ == 0; }

 private:
  explicit ChildProcess(std::uint32_t pid) : pid_(pid) {}

  std::uint32_t pid_ = 0;
  bool reaped_ = false;
  int exit_code_ = 0;
};

// Ids of the direct children of the calling process, zombies included (a
// zombie child is one nobody reaped).
std::vector<std::uint32_t> child_process_ids();

// Ids of the processes in process group `pgid` that still run (zombies, which
// run no code any more, are left out).
std::vector<std::uint32_t> running_process_group_members(std::uint32_t pgid);

// Whether a process with this id runs (a zombie does not).
bool process_running(std::uint32_t pid);

// Sends SIGKILL to a single process by id. For tests that play a crash; the
// shell itself stops its children only through ChildProcess.
Status kill_process(std::uint32_t pid);

// What the system tells about a running process.
struct ProcessInfo {
  std::uint32_t pid = 0;
  std::uint32_t process_group = 0;
  // Empty when it cannot be read. A folder deleted meanwhile reads with
  // " (deleted)" after its former path.
  std::filesystem::path working_dir;
  // Accurate to about a second.
  std::chrono::system_clock::time_point started_at;
};

// The facts about `pid`; nothing when no such process runs (a zombie does
// not) or it cannot be inspected.
std::optional<ProcessInfo> inspect_process(std::uint32_t pid);

// Kills process `pid` (SIGKILL), and with it the rest of its process group
// when it leads one, but only when `accept` approves what inspect_process
// finds about it. The process is pinned from that look to the signal, so an
// id that was reused in between is never signalled. Answers whether it was
// killed; an error is the system's text.
Result<bool> kill_process_group_if(std::uint32_t pid, const std::function<bool(const ProcessInfo&)>& accept);

// Names the calling thread (visible in ps and debuggers); silently truncated
// to the system's limit.
void set_current_thread_name(const std::string& name);

}  // namespace marrowby::platform
