// startup_time: how long the shell takes to start, against a bare program that
// does the least the same start needs, the sides alternating over several
// rounds. Not a test: it judges nothing.
//
//   startup_time window [--rounds N] [--shell PATH] [--other-shell PATH] [--anchor PATH]
//   startup_time ctl    [--rounds N] [--ctl PATH] [--other-ctl PATH] [--anchor PATH] [--command NAME]
//
// window (needs an X display, e.g. scripts/with-display.sh): from the exec of
//   marrowby-desktop to the first script of its start-up page, against the
//   same for startup_bare_window, a GTK window of the same size with a
//   WebKitGTK view on its defaults loading a local page whose script posts
//   one message. A page's script is seen from outside through the first
//   folder it causes: the shell's page asks for the start-up information,
//   whose configuration load creates the data root, and the bare window
//   creates a folder when its page posts; both appear in the same watched
//   folder. The shell plays into the null output (MARROWBY_AUDIO_OUTPUT=null)
//   so that no note of a missing sound device creates the data root first.
// ctl: from the exec of `marrowby-ctl invoke <command>` (default
//   get_downloads_folder_path) to its exit, against startup_empty_program,
//   a program that does nothing, linked to the libraries of the assembly
//   that the two executables share.
//
// The shell is this build tree's unless --shell (--ctl) names another;
// --other-shell (--other-ctl) adds a second build, say an older one, timed in
// the same rounds. Every run starts with a fresh home folder (a first start;
// only the GL shader cache is kept) and ends with SIGTERM (window) or by
// itself (ctl); the next run begins once every process of the last one, the
// web view's helpers included, has ended. Each side runs once before the
// counted rounds, so the page cache is warm, and the side that goes first
// moves on by one every round. Printed, for the wall time and for the
// processor time (user and system) that the side's processes used in the
// same span, which the machine's other load changes less: per side the
// minimum, median and maximum in milliseconds, then each shell's ratio to
// the anchor, taken round by round, as minimum, median and maximum; and the
// machine's load average before and after.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kDataRootName = "marrowby-desktop";
constexpr std::string_view kBareWindowMarker = "bare-window-ready";
constexpr std::string_view kBarePage =
    "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>bare</title></head>\n"
    "<body><p>bare window</p>\n<script>window.webkit.messageHandlers.ready.postMessage(1);</script>\n"
    "</body></html>\n";

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "startup_time: %s\n", why.c_str());
  std::exit(1);
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// One run's folders: a home of its own, so every start is a first start.
class RunFolder {
 public:
  explicit RunFolder(const fs::path& work) {
    static int counter = 0;
    root_ = work / ("run-" + std::to_string(++counter));
    fs::remove_all(root_);
    for (const char* sub : {"home", "data", "config", "cache"}) fs::create_directories(root_ / sub);
  }
  ~RunFolder() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;

  const fs::path& root() const { return root_; }
  fs::path data() const { return root_ / "data"; }
  fs::path log() const { return root_ / "output.log"; }

  // The caller's environment with the home and XDG folders pointed here and
  // the shell's own variables dropped, plus `extra`.
  std::vector<std::string> environment(const std::vector<std::string>& extra) const {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      if (entry.starts_with("HOME=") || entry.starts_with("XDG_DATA_HOME=") || entry.starts_with("XDG_CONFIG_HOME=") ||
          entry.starts_with("XDG_CACHE_HOME=") || entry.starts_with("XDG_STATE_HOME=") ||
          entry.starts_with("MESA_SHADER_CACHE_DIR=") || entry.starts_with("MARROWBY_"))
        continue;
      env.emplace_back(entry);
    }
    env.push_back("HOME=" + (root_ / "home").string());
    env.push_back("XDG_DATA_HOME=" + data().string());
    env.push_back("XDG_CONFIG_HOME=" + (root_ / "config").string());
    env.push_back("XDG_CACHE_HOME=" + (root_ / "cache").string());
    // The GL shaders compiled once stay compiled, as on any machine after its
    // first start; a new cache every run would time the shader compiler.
    env.push_back("MESA_SHADER_CACHE_DIR=" + (root_.parent_path() / "shader-cache").string());
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

 private:
  fs::path root_;
};

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Starts `argv` with `env`, its output going to `log`.
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, const fs::path& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  auto args = c_strings(argv);
  auto vars = c_strings(env);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), vars.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) die("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

std::string tail_of(const fs::path& log) {
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  return s.size() > 4000 ? s.substr(s.size() - 4000) : s;
}

// One process as /proc shows it: its parent and the processor time it and
// the children it waited for have used, in seconds.
struct ProcessTimes {
  pid_t pid = 0;
  pid_t parent = 0;
  double cpu_seconds = 0;
};

std::vector<ProcessTimes> all_processes() {
  static const double ticks_per_second = static_cast<double>(sysconf(_SC_CLK_TCK));
  std::vector<ProcessTimes> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    // After the name: state, ppid, then fields 5 to 13, then utime, stime,
    // cutime, cstime (fields 14 to 17).
    std::istringstream rest(stat.substr(paren + 1));
    ProcessTimes p;
    p.pid = std::stoi(name);
    char state = 0;
    rest >> state >> p.parent;
    long long skip = 0;
    for (int field = 5; field <= 13; ++field) rest >> skip;
    long long utime = 0, stime = 0, cutime = 0, cstime = 0;
    rest >> utime >> stime >> cutime >> cstime;
    p.cpu_seconds = static_cast<double>(utime + stime + cutime + cstime) / ticks_per_second;
    out.push_back(p);
  }
  return out;
}

// The processes whose parent is this one (orphaned helpers land here, since
// this process is their subreaper).
std::vector<pid_t> own_children() {
  std::vector<pid_t> children;
  for (const auto& p : all_processes())
    if (p.parent == getpid()) children.push_back(p.pid);
  return children;
}

// The processor seconds `root` and every process below it have used so far.
double cpu_seconds_of_tree(pid_t root) {
  const auto processes = all_processes();
  std::vector<pid_t> tree{root};
  double total = 0;
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (const auto& p : processes) {
      if (p.pid == tree[i]) total += p.cpu_seconds;
      if (p.parent == tree[i]) tree.push_back(p.pid);
    }
  }
  return total;
}

// Waits until no process of the last run is left; after 20 s the stragglers
// are killed.
void reap_everything() {
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  bool killed = false;
  for (;;) {
    int status = 0;
    const pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid > 0) continue;
    if (pid < 0 && errno == ECHILD) return;
    if (!killed && Clock::now() > deadline) {
      for (pid_t child : own_children()) kill(child, SIGKILL);
      killed = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Ends `pid` with SIGTERM and waits for all that it started.
void terminate_run(pid_t pid) {
  kill(pid, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) break;
    if (Clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  reap_everything();
}

int pidfd_of(pid_t pid) {
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) die(std::string("pidfd_open: ") + std::strerror(errno));
  return fd;
}

// One run of one side: wall seconds, and the processor seconds its processes
// used meanwhile (what the machine's other load changes least).
struct Sample {
  double wall = 0;
  double cpu = 0;
};

// From the start of `argv` until `marker` appears in `watched`.
Sample time_until_created(std::vector<std::string> argv, const RunFolder& run, const fs::path& watched,
                          std::string_view marker, const std::vector<std::string>& extra_env) {
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0) die(std::string("inotify_init1: ") + std::strerror(errno));
  if (inotify_add_watch(watch, watched.c_str(), IN_CREATE | IN_MOVED_TO) < 0)
    die("inotify_add_watch " + watched.string() + ": " + std::strerror(errno));

  const auto start = Clock::now();
  const pid_t pid = spawn(std::move(argv), run.environment(extra_env), run.log());
  const int exited = pidfd_of(pid);
  const auto deadline = start + std::chrono::seconds(120);
  std::optional<Clock::time_point> seen;
  double cpu = 0;
  while (!seen) {
    pollfd fds[2] = {{watch, POLLIN, 0}, {exited, POLLIN, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      terminate_run(pid);
      die("nothing created " + std::string(marker) + " within 120 s; output:\n" + tail_of(run.log()));
    }
    if (poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) die(std::string("poll: ") + std::strerror(errno));
    if (fds[0].revents & POLLIN) {
      alignas(inotify_event) char buffer[4096];
      const ssize_t n = read(watch, buffer, sizeof buffer);
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && std::string_view(event->name) == marker) {
          seen = Clock::now();
          cpu = cpu_seconds_of_tree(pid);
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    } else if (fds[1].revents & POLLIN) {
      int status = 0;
      waitpid(pid, &status, 0);
      reap_everything();
      die("the program ended (status " + std::to_string(status) + ") before creating " + std::string(marker) +
          "; output:\n" + tail_of(run.log()));
    }
  }
  close(exited);
  close(watch);
  terminate_run(pid);
  return {std::chrono::duration<double>(*seen - start).count(), cpu};
}

// From the start of `argv` until it exits, which it must do with 0.
Sample time_until_exit(std::vector<std::string> argv, const RunFolder& run) {
  const auto start = Clock::now();
  const pid_t pid = spawn(std::move(argv), run.environment({}), run.log());
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) die(std::string("wait4: ") + std::strerror(errno));
  }
  const auto end = Clock::now();
  reap_everything();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    die("the program failed (status " + std::to_string(status) + "); output:\n" + tail_of(run.log()));
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return {std::chrono::duration<double>(end - start).count(), seconds(usage.ru_utime) + seconds(usage.ru_stime)};
}

struct Summary {
  double min, median, max;
};

Summary summarise(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {values.front(), median, values.back()};
}

struct Side {
  std::string name;
  std::function<Sample()> run_once;
  std::vector<Sample> samples{};
};

void print_figure(const char* what, const std::vector<Side>& sides, int rounds, double Sample::*figure) {
  std::printf(" %s\n", what);
  for (const Side& side : sides) {
    std::vector<double> ms;
    for (const Sample& s : side.samples) ms.push_back(s.*figure * 1e3);
    const Summary s = summarise(ms);
    std::printf("  %-40s min %8.1f  median %8.1f  max %8.1f ms\n", side.name.c_str(), s.min, s.median, s.max);
  }
  for (std::size_t i = 1; i < sides.size(); ++i) {
    std::vector<double> ratios;
    for (int r = 0; r < rounds; ++r) ratios.push_back(sides[i].samples[r].*figure / sides[0].samples[r].*figure);
    const Summary r = summarise(ratios);
    const std::string label = sides[i].name + " / anchor";
    std::printf("  %-40s min %8.3f  median %8.3f  max %8.3f\n", label.c_str(), r.min, r.median, r.max);
  }
}

// Runs every side once uncounted, then `rounds` rounds of all sides, the
// first of each round moving on by one side every round. sides[0] is the
// anchor; every other side's ratio to it is taken round by round.
void measure(const std::string& title, std::vector<Side>& sides, int rounds) {
  std::printf("%s\n%d rounds, alternating; load average before: %s\n", title.c_str(), rounds, load_average().c_str());
  std::fflush(stdout);
  for (auto& side : sides) side.run_once();
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < sides.size(); ++i) {
      Side& side = sides[(i + static_cast<std::size_t>(round)) % sides.size()];
      side.samples.push_back(side.run_once());
    }
  }
  print_figure("wall time", sides, rounds, &Sample::wall);
  print_figure("processor time of the side's processes (user + system)", sides, rounds, &Sample::cpu);
  std::printf("load average after: %s\n", load_average().c_str());
}

struct Options {
  std::string mode;
  int rounds = 0;
  fs::path shell;
  std::optional<fs::path> other_shell;
  fs::path anchor;
  std::string command = "get_downloads_folder_path";
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: startup_time window [--rounds N] [--shell PATH] [--other-shell PATH] [--anchor PATH]\n"
               "       startup_time ctl    [--rounds N] [--ctl PATH] [--other-ctl PATH] [--anchor PATH] "
               "[--command NAME]\n");
  std::exit(2);
}

Options parse(int argc, char** argv) {
  if (argc < 2) usage();
  Options o;
  o.mode = argv[1];
  if (o.mode != "window" && o.mode != "ctl") usage();
  // The programs of this build tree: the benchmark lives in <build>/bench.
  const fs::path bench_dir = fs::canonical("/proc/self/exe").parent_path();
  const fs::path build = bench_dir.parent_path();
  o.rounds = o.mode == "window" ? 10 : 40;
  o.shell = build / (o.mode == "window" ? "marrowby-desktop" : "marrowby-ctl");
  o.anchor = bench_dir / (o.mode == "window" ? "startup_bare_window" : "startup_empty_program");
  for (int i = 2; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) usage();
    const char* value = argv[++i];
    if (flag == "--rounds") {
      o.rounds = std::atoi(value);
      if (o.rounds < 1) usage();
    } else if (flag == "--shell" || flag == "--ctl") {
      o.shell = fs::absolute(value);
    } else if (flag == "--other-shell" || flag == "--other-ctl") {
      o.other_shell = fs::absolute(value);
    } else if (flag == "--anchor") {
      o.anchor = fs::absolute(value);
    } else if (flag == "--command" && o.mode == "ctl") {
      o.command = value;
    } else {
      usage();
    }
  }
  return o;
}

// A side that times one shell build.
Side shell_side(const Options& o, const fs::path& shell, const fs::path& work) {
  if (o.mode == "window") {
    return {shell.string(), [shell, work] {
              RunFolder run(work);
              return time_until_created({shell.string()}, run, run.data(), kDataRootName,
                                        {"MARROWBY_AUDIO_OUTPUT=null"});
            }};
  }
  return {shell.string() + " invoke " + o.command, [shell, work, command = o.command] {
            RunFolder run(work);
            return time_until_exit({shell.string(), "invoke", command}, run);
          }};
}

Side anchor_side(const Options& o, const fs::path& work) {
  if (o.mode == "window") {
    const fs::path page = work / "bare.html";
    std::ofstream(page) << kBarePage;
    return {"anchor " + o.anchor.string(), [anchor = o.anchor, page, work] {
              RunFolder run(work);
              const fs::path marker = run.data() / kBareWindowMarker;
              return time_until_created({anchor.string(), page.string(), marker.string()}, run, run.data(),
                                        kBareWindowMarker, {});
            }};
  }
  return {"anchor " + o.anchor.string(), [anchor = o.anchor, work] {
            RunFolder run(work);
            return time_until_exit({anchor.string()}, run);
          }};
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  if (o.mode == "window" && std::getenv("DISPLAY") == nullptr)
    die("no X display: run it under scripts/with-display.sh");
  // The web view's helper processes outlive the window that started them by
  // a moment; as their subreaper this process sees them end before the next
  // run.
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) die(std::string("prctl: ") + std::strerror(errno));
  const fs::path work = fs::temp_directory_path() / ("marrowby-startup-bench-" + std::to_string(getpid()));
  fs::create_directories(work);

  std::vector<Side> sides{anchor_side(o, work), shell_side(o, o.shell, work)};
  if (o.other_shell) sides.push_back(shell_side(o, *o.other_shell, work));
  const std::string title = o.mode == "window"
                                ? "exec -> first page script, under X display " + std::string(std::getenv("DISPLAY"))
                                : "exec -> exit of `invoke " + o.command + "`";
  measure(title, sides, o.rounds);
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
