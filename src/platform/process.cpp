#include "platform/process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "support/io.h"

extern char** environ;

namespace marrowby::platform {

namespace {

int map_wait_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Looks a bare program name up in the child's PATH, as execvp would with the
// child's environment. An empty entry means the working folder.
std::optional<std::string> search_program(const std::string& name, const Environment& env) {
  auto path = find_environment_variable(env, "PATH");
  if (!path) return std::nullopt;
  std::size_t start = 0;
  while (start <= path->size()) {
    std::size_t end = path->find(kSearchPathSeparator, start);
    if (end == std::string::npos) end = path->size();
    std::string dir = path->substr(start, end - start);
    std::string candidate = dir.empty() ? name : dir + "/" + name;
    if (is_executable_file(candidate)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

// Waits for a child that nobody tracks any more, so that it does not stay a
// zombie once it ends.
void reap_in_background(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

class SpawnResources {
 public:
  SpawnResources() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
  }
  ~SpawnResources() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    if (log_fd >= 0) ::close(log_fd);
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  int log_fd = -1;
};

}  // namespace

Environment current_environment() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return env;
}

void set_environment_variable(Environment& env, const std::string& name, const std::string& value) {
  for (auto& [k, v] : env) {
    if (k == name) {
      v = value;
      return;
    }
  }
  env.emplace_back(name, value);
}

std::optional<std::string> find_environment_variable(const Environment& env, const std::string& name) {
  for (const auto& [k, v] : env) {
    if (k == name) return v;
  }
  return std::nullopt;
}

Result<ChildProcess> ChildProcess::spawn(const SpawnRequest& request) {
  std::string program = request.program.string();
  if (program.find('/') == std::string::npos) {
    auto found = search_program(program, request.environment);
    if (!found) return fail(io_error_text(ENOENT));
    program = *found;
  }

  SpawnResources res;
  if (!request.output_file.empty()) {
    res.log_fd = ::open(request.output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (res.log_fd < 0) return fail(io_error_text(errno));
  }

  int rc = ::posix_spawn_file_actions_addopen(&res.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) {
    if (res.log_fd >= 0) {
      rc = ::posix_spawn_file_actions_adddup2(&res.actions, res.log_fd, STDOUT_FILENO);
      if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&res.actions, res.log_fd, STDERR_FILENO);
    } else {
      rc = ::posix_spawn_file_actions_addopen(&res.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
      if (rc == 0) rc = ::posix_spawn_file_actions_addopen(&res.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
  }
  if (rc == 0 && !request.working_dir.empty()) {
    rc = ::posix_spawn_file_actions_addchdir_np(&res.actions, request.working_dir.c_str());
  }
  if (rc != 0) return fail(io_error_text(rc));

  // Own process group; default dispositions and an empty mask, so that a
  // SIGPIPE the shell ignores is not ignored by the service too.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig = 1; sig < 32; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaddset(&defaults, sig);
  }
  sigset_t mask;
  sigemptyset(&mask);
  ::posix_spawnattr_setpgroup(&res.attr, 0);
  ::posix_spawnattr_setsigdefault(&res.attr, &defaults);
  ::posix_spawnattr_setsigmask(&res.attr, &mask);
  ::posix_spawnattr_setflags(&res.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv_store;
  argv_store.reserve(request.arguments.size() + 1);
  argv_store.push_back(request.program.string());
  for (const auto& a : request.arguments) argv_store.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_store;
  env_store.reserve(request.environment.size());
  for (const auto& [k, v] : request.environment) env_store.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  rc = ::posix_spawn(&pid, program.c_str(), &res.actions, &res.attr, argv.data(), envp.data());
  if (rc != 0) return fail(io_error_text(rc));
  return ChildProcess(static_cast<std::uint32_t>(pid));
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)), reaped_(other.reaped_), exit_code_(other.exit_code_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, 0);
    reaped_ = other.reaped_;
    exit_code_ = other.exit_code_;
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
  if (pid_ != 0 && !reaped_) reap_in_background(static_cast<pid_t>(pid_));
  pid_ = 0;
  reaped_ = false;
}

Result<ExitCheck> ChildProcess::try_wait() {
  if (pid_ == 0) return fail(io_error_text(ECHILD));
  if (reaped_) return ExitCheck{true, exit_code_};
  siginfo_t info{};
  // Look without reaping first: while the exited leader is not reaped its id
  // cannot be reused, so the rest of its group can still be killed safely.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return fail(io_error_text(errno));
  }
  if (info.si_pid == 0) return ExitCheck{false, 0};
  ::kill(-static_cast<pid_t>(pid_), SIGKILL);
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(static_cast<pid_t>(pid_), &status, 0)) < 0 && errno == EINTR) {
  }
  if (r < 0) return fail(io_error_text(errno));
  reaped_ = true;
  exit_code_ = map_wait_status(status);
  return ExitCheck{true, exit_code_};
}

Status ChildProcess::terminate() {
  if (pid_ == 0) return fail(io_error_text(ESRCH));
  if (reaped_) return ok();
  if (::kill(-static_cast<pid_t>(pid_), SIGKILL) == 0) return ok();
  int group_err = errno;
  if (::kill(static_cast<pid_t>(pid_), SIGKILL) == 0) return ok();
  int err = errno;
  return fail(io_error_text(err == ESRCH ? group_err : err));
}

namespace {

struct ProcStat {
  std::uint32_t pid = 0;
  char state = '?';
  long ppid = 0;
  long pgrp = 0;
};

// Reads "pid (comm) state ppid pgrp ..." from /proc/<pid>/stat; comm may hold
// blanks and parentheses, so the fields are read after the last ')'.
std::optional<ProcStat> read_proc_stat(std::uint32_t pid) {
  auto text = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  auto close = text->rfind(')');
  if (close == std::string::npos || close + 2 >= text->size()) return std::nullopt;
  ProcStat st;
  st.pid = pid;
  const char* p = text->c_str() + close + 2;
  st.state = *p;
  char* end = nullptr;
  st.ppid = std::strtol(p + 1, &end, 10);
  st.pgrp = std::strtol(end, nullptr, 10);
  return st;
}

std::vector<ProcStat> all_processes() {
  std::vector<ProcStat> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* ent = ::readdir(dir)) {
    const char* name = ent->d_name;
    if (*name < '0' || *name > '9') continue;
    if (auto st = read_proc_stat(static_cast<std::uint32_t>(std::strtoul(name, nullptr, 10)))) out.push_back(*st);
  }
  ::closedir(dir);
  return out;
}

bool is_dead_state(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

}  // namespace

std::vector<std::uint32_t> child_process_ids() {
  std::vector<std::uint32_t> out;
  const long self = ::getpid();
  for (const auto& st : all_processes()) {
    if (st.ppid == self) out.push_back(st.pid);
  }
  return out;
}

std::vector<std::uint32_t> running_process_group_members(std::uint32_t pgid) {
  std::vector<std::uint32_t> out;
  if (pgid == 0) return out;
  for (const auto& st : all_processes()) {
    if (st.pgrp == static_cast<long>(pgid) && !is_dead_state(st.state)) out.push_back(st.pid);
  }
  return out;
}

bool process_running(std::uint32_t pid) {
  if (pid == 0) return false;
  auto st = read_proc_stat(pid);
  return st && !is_dead_state(st->state);
}

Status kill_process(std::uint32_t pid) {
  if (pid == 0 || ::kill(static_cast<pid_t>(pid), SIGKILL) != 0) return fail(io_error_text(pid == 0 ? ESRCH : errno));
  return ok();
}

void set_current_thread_name(const std::string& name) {
  std::string shortened = name.substr(0, 15);
  ::pthread_setname_np(::pthread_self(), shortened.c_str());
}

}  // namespace marrowby::platform
