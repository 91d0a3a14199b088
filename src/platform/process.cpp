#include "platform/process.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "platform/files.h"
#include "support/io.h"

extern char** environ;

namespace marrowby::platform {

namespace {

using files::Fd;

// The whole of a file that the system writes (a /proc entry).
Result<std::string> read_system_file(const std::filesystem::path& path) {
  auto fd = files::open_for_reading(path);
  if (!fd) return fail(fd.error());
  return files::read_all(fd->get());
}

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
    std::string candidate = path->substr(start, end - start);
    if (candidate.empty()) {
      candidate = name;
    } else {
      candidate.append("/").append(name);
    }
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

// Opens a child's log for appending, emptied. A file that has another name
// as well is not emptied (that would empty the other name too): this name
// goes, and a new file takes its place.
Result<Fd> open_log(const std::filesystem::path& path) {
  auto opened = files::open_for_writing(path, WriteMode::kAppend);
  if (!opened) return opened;
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0) return fail(io_error_text(errno));
  if (st.st_nlink <= 1) {
    if (st.st_size > 0 && ::ftruncate(opened->get(), 0) != 0) return fail(io_error_text(errno));
    return opened;
  }
  opened->reset();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(io_error_text(errno));
  // Anything that appears in its place meanwhile is refused, not emptied.
  auto fresh = files::open_for_writing(path, WriteMode::kCreateNew);
  if (!fresh) return fresh;
  const int flags = ::fcntl(fresh->get(), F_GETFL);
  if (flags < 0 || ::fcntl(fresh->get(), F_SETFL, flags | O_APPEND) != 0) return fail(io_error_text(errno));
  return fresh;
}

// Moves a close-on-exec descriptor above the standard streams, so that
// placing the child's streams can never overwrite it (a shell started with a
// closed stream hands out 0, 1 or 2 to the next open).
Result<Fd> above_standard_streams(Fd fd) {
  if (fd.get() > STDERR_FILENO) return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return fail(io_error_text(errno));
  return Fd(moved);
}

// Everything the child needs between fork and exec, prepared beforehand:
// after the fork of a threaded process only async-signal-safe calls are
// allowed.
struct ExecPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* working_dir = nullptr;  // null: the shell's own
  int input_fd = -1;                  // all descriptors here above the standard streams
  int output_fd = -1;
  int error_fd = -1;
  int status_fd = -1;  // write end of the exec-status pipe
  pid_t parent = 0;
  long max_fd = 0;  // bound for closing descriptors one by one
};

void close_descriptors_except(int keep, long max_fd) {
  const bool closed = (keep == STDERR_FILENO + 1 || ::close_range(STDERR_FILENO + 1, keep - 1, 0) == 0) &&
                      ::close_range(keep + 1, ~0U, 0) == 0;
  if (closed) return;
  for (long fd = STDERR_FILENO + 1; fd < max_fd; ++fd) {
    if (fd != keep) ::close(static_cast<int>(fd));
  }
}

[[noreturn]] void exec_child(const ExecPlan& p) {
  auto give_up = [&](int err) {
    ssize_t ignored = ::write(p.status_fd, &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  };
  // The forking thread blocks every signal, so no handler of the shell runs
  // here; the service starts with default dispositions (a SIGPIPE the shell
  // ignores is not ignored by the service) and an empty mask.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  if (::setpgid(0, 0) != 0) give_up(errno);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) give_up(errno);
  // The shell may have ended before the signal was armed.
  if (::getppid() != p.parent) ::_exit(127);
  if (::dup2(p.input_fd, STDIN_FILENO) < 0 || ::dup2(p.output_fd, STDOUT_FILENO) < 0 ||
      ::dup2(p.error_fd, STDERR_FILENO) < 0) {
    give_up(errno);
  }
  if (p.working_dir && ::chdir(p.working_dir) != 0) give_up(errno);
  // Whatever the shell has open, close-on-exec or not, stays with the shell.
  close_descriptors_except(p.status_fd, p.max_fd);
  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
  ::execve(p.program, p.argv, p.envp);
  give_up(errno);
  ::_exit(127);
}

// Every child is forked by this one thread, which lives as long as the
// process: a child's parent-death signal fires when the thread that forked it
// ends, and the commands that start services run on pool threads that come
// and go. The thread blocks every signal.
class Forker {
 public:
  using Job = std::function<Result<pid_t>()>;

  Status start() {
    try {
      std::thread([this] { loop(); }).detach();
    } catch (const std::system_error& e) {
      return fail(e.what());
    }
    return ok();
  }

  // Runs `job` on the forking thread and answers what it answered.
  Result<pid_t> run(const Job& job) {
    Pending pending{&job, std::nullopt};
    std::unique_lock lock(mutex_);
    queue_.push_back(&pending);
    changed_.notify_all();
    changed_.wait(lock, [&] { return pending.answer.has_value(); });
    return std::move(*pending.answer);
  }

 private:
  struct Pending {
    const Job* job;
    std::optional<Result<pid_t>> answer;
  };

  void loop() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    set_current_thread_name("process-spawner");
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return !queue_.empty(); });
      Pending* next = queue_.front();
      queue_.pop_front();
      lock.unlock();
      Result<pid_t> answer = fail("the spawn failed");
      try {
        answer = (*next->job)();
      } catch (const std::exception& e) {
        answer = fail(e.what());
      }
      lock.lock();
      next->answer = std::move(answer);
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Pending*> queue_;
};

// The forker of this process. A process forked without exec (a test's helper)
// has no forking thread any more, so its copy forgets the forker and makes
// its own; the lock is held across every fork so that the copy is consistent.
std::mutex g_forker_mutex;
Forker* g_forker = nullptr;  // never freed: its thread runs until the process ends

void hold_forker_across_fork() { g_forker_mutex.lock(); }
void release_forker_in_parent() { g_forker_mutex.unlock(); }
void forget_forker_in_child() {
  g_forker = nullptr;
  g_forker_mutex.unlock();
}

Result<Forker*> forker() {
  static const int registered =
      ::pthread_atfork(hold_forker_across_fork, release_forker_in_parent, forget_forker_in_child);
  (void)registered;
  std::lock_guard lock(g_forker_mutex);
  if (!g_forker) {
    auto fresh = std::make_unique<Forker>();
    if (auto started = fresh->start(); !started) return fail(started.error());
    g_forker = fresh.release();
  }
  return g_forker;
}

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

std::optional<std::filesystem::path> find_program(const std::string& name, const Environment& env) {
  if (name.find('/') != std::string::npos) return std::filesystem::path(name);
  auto found = search_program(name, env);
  if (!found) return std::nullopt;
  return std::filesystem::path(*found);
}

Result<ChildProcess> ChildProcess::spawn(const SpawnRequest& request) {
  auto found = find_program(request.program.string(), request.environment);
  if (!found) return fail(io_error_text(ENOENT));
  const std::string program = found->string();

  Fd output;
  if (!request.output_file.empty()) {
    // Opened for appending: every write lands at the file's end even after
    // someone else cut the file short (the logs clean-up empties the log of a
    // running service); without it the child would go on at its old offset
    // behind a hole.
    auto opened = open_log(request.output_file);
    if (!opened) return fail(opened.error());
    output = std::move(*opened);
  }
  Fd null_device(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null_device.get() < 0) return fail(io_error_text(errno));
  if (output.get() < 0) {
    int copy = ::fcntl(null_device.get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return fail(io_error_text(errno));
    output = Fd(copy);
  }
  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) return fail(io_error_text(errno));
  Fd status_read(status_pipe[0]);
  Fd status_write(status_pipe[1]);
  for (Fd* fd : {&output, &null_device, &status_write}) {
    auto moved = above_standard_streams(std::move(*fd));
    if (!moved) return fail(moved.error());
    *fd = std::move(*moved);
  }

  std::vector<std::string> argv_store;
  argv_store.reserve(request.arguments.size() + 1);
  argv_store.push_back(request.program.string());
  for (const auto& a : request.arguments) argv_store.push_back(a);
  std::vector<char*> argv;
  argv.reserve(argv_store.size() + 1);
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_store;
  env_store.reserve(request.environment.size());
  for (const auto& [k, v] : request.environment) {
    std::string entry = k;
    entry.append("=").append(v);
    env_store.push_back(std::move(entry));
  }
  std::vector<char*> envp;
  envp.reserve(env_store.size() + 1);
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  const std::string working_dir = request.working_dir.string();
  struct rlimit files {};
  ExecPlan plan;
  plan.program = program.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.working_dir = working_dir.empty() ? nullptr : working_dir.c_str();
  plan.input_fd = null_device.get();
  plan.output_fd = output.get();
  plan.error_fd = request.discard_errors ? null_device.get() : output.get();
  plan.status_fd = status_write.get();
  plan.max_fd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                    ? static_cast<long>(files.rlim_cur)
                    : 65536;

  auto spawner = forker();
  if (!spawner) return fail(spawner.error());
  auto forked = (*spawner)->run([&]() -> Result<pid_t> {
    plan.parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) exec_child(plan);
    const int err = errno;
    // Closed before the next fork, so that no other child inherits them.
    status_write.reset();
    output.reset();
    null_device.reset();
    if (pid < 0) return fail(io_error_text(err));
    return pid;
  });
  if (!forked) return fail(forked.error());
  const pid_t pid = *forked;

  // The pipe closes at the exec; before that the child writes the error
  // that stopped it.
  int child_error = 0;
  ssize_t n;
  while ((n = ::read(status_read.get(), &child_error, sizeof child_error)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof child_error)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(io_error_text(child_error));
  }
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
  unsigned long long start_ticks = 0;  // clock ticks after boot
};

// Reads "pid (comm) state ppid pgrp ... starttime ..." from /proc/<pid>/stat;
// comm may hold blanks and parentheses, so the fields are read after the
// last ')'.
std::optional<ProcStat> read_proc_stat(std::uint32_t pid) {
  auto text = read_system_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  auto close = text->rfind(')');
  if (close == std::string::npos || close + 2 >= text->size()) return std::nullopt;
  ProcStat st;
  st.pid = pid;
  std::istringstream fields(text->substr(close + 2));
  fields >> st.state >> st.ppid >> st.pgrp;
  // starttime is the 22nd field; pgrp was the 5th.
  std::string skipped;
  for (int field = 6; field < 22; ++field) fields >> skipped;
  fields >> st.start_ticks;
  if (!fields) return std::nullopt;
  return st;
}

// The wall-clock time of the boot, in whole seconds, from /proc/stat.
std::optional<long long> boot_time_seconds() {
  auto text = read_system_file("/proc/stat");
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("btime ", 0) == 0) return std::strtoll(line.c_str() + 6, nullptr, 10);
  }
  return std::nullopt;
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

// Whether every thread of process `pid` has exited. A killed process with
// several threads shows its main thread as a zombie while the others are
// still on their way out, and until the last of them is gone its files stay
// open, listening sockets among them. Its process handle turns readable only
// once the whole group is gone.
bool thread_group_exited(std::uint32_t pid) {
  const int handle = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (handle < 0) return true;  // reaped meanwhile
  pollfd wait{handle, POLLIN, 0};
  const bool exited = ::poll(&wait, 1, 0) > 0;
  ::close(handle);
  return exited;
}

bool has_ended(const ProcStat& st) { return is_dead_state(st.state) && thread_group_exited(st.pid); }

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
    if (st.pgrp == static_cast<long>(pgid) && !has_ended(st)) out.push_back(st.pid);
  }
  return out;
}

bool process_running(std::uint32_t pid) {
  if (pid == 0) return false;
  auto st = read_proc_stat(pid);
  return st && !has_ended(*st);
}

Status kill_process(std::uint32_t pid) {
  if (pid == 0 || ::kill(static_cast<pid_t>(pid), SIGKILL) != 0) return fail(io_error_text(pid == 0 ? ESRCH : errno));
  return ok();
}

std::optional<ProcessInfo> inspect_process(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  auto st = read_proc_stat(pid);
  if (!st || is_dead_state(st->state)) return std::nullopt;
  auto boot = boot_time_seconds();
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  if (!boot || ticks_per_second <= 0) return std::nullopt;
  ProcessInfo info;
  info.pid = pid;
  info.process_group = static_cast<std::uint32_t>(st->pgrp);
  std::error_code ec;
  info.working_dir = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec);
  if (ec) info.working_dir.clear();
  const auto after_boot = std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::duration<double>(static_cast<double>(st->start_ticks) / static_cast<double>(ticks_per_second)));
  info.started_at = std::chrono::system_clock::time_point(std::chrono::seconds(*boot)) + after_boot;
  return info;
}

Result<bool> kill_process_group_if(std::uint32_t pid, const std::function<bool(const ProcessInfo&)>& accept) {
  if (pid == 0) return false;
  // The handle pins the process: while it can still be signalled through the
  // handle, its id has not been given to another process.
  Fd handle(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
  if (handle.get() < 0) {
    if (errno == ESRCH) return false;
    return fail(io_error_text(errno));
  }
  auto info = inspect_process(pid);
  if (!info || !accept(*info)) return false;
  if (::syscall(SYS_pidfd_send_signal, handle.get(), SIGKILL, nullptr, 0) != 0) {
    if (errno == ESRCH) return false;  // it ended after the look
    return fail(io_error_text(errno));
  }
  // The group lives on at least as long as its (killed, unreaped) leader, so
  // its id still names this group.
  if (info->process_group == pid) (void)::kill(-static_cast<pid_t>(pid), SIGKILL);
  return true;
}

void set_current_thread_name(const std::string& name) {
  std::string shortened = name.substr(0, 15);
  ::pthread_setname_np(::pthread_self(), shortened.c_str());
}

}  // namespace marrowby::platform
