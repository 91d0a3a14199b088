// The shell's service processes seen from outside: real marrowby-ctl
// processes on one data root, started with the bundled stand-in payload, the
// way a desktop shell runs them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_test_support.h"
#include "config/config_store.h"
#include "support/json.h"
#include "testkit/fake_env.h"
#include "testkit/files.h"

using namespace marrowby;
using namespace marrowby::app::testing;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;
using testkit::read_file;

// Each service's pid file and log file in the data root.
struct ServiceFiles {
  const char* pid_file;
  const char* log_file;
};
const ServiceFiles kServices[] = {
    {"analysis.pid", "analysis-api.log"}, {"control-plane.pid", "control-plane.log"}, {"web.pid", "web-ui.log"}};

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// The head and the tail of a log: how the service began (listening, or why
// it could not) and how it ended, without the line of every health probe.
std::string excerpt(const std::string& log) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  constexpr std::size_t kHead = 3, kTail = 5;
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i == kHead && lines.size() > kHead + kTail) {
      out += "[... " + std::to_string(lines.size() - kHead - kTail) + " lines ...]\n";
      i = lines.size() - kTail;
    }
    out += lines[i] + "\n";
  }
  return out;
}

bool running(pid_t pid) {
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

// One marrowby-ctl process in "run" mode: its standard input is a pipe the
// test writes command lines to and keeps open, so the shell stays up between
// commands; its output goes to files.
class Shell {
 public:
  Shell(const fs::path& dir, const std::string& name) : out_(dir / (name + ".out")), err_(dir / (name + ".err")) {}
  ~Shell() {
    close_input();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }

  void start(const std::vector<std::string>& arguments, bool keep_input_open,
             const platform::Environment& environment) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> args{(build_dir() / "marrowby-ctl").string()};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> pairs;
    for (const auto& [name, value] : environment) pairs.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& p : pairs) envp.push_back(p.data());
    envp.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    input_ = fds[1];
    ASSERT_EQ(rc, 0) << "cannot start " << argv[0];
    if (!keep_input_open) close_input();
  }
  void send(const std::string& line) {
    const std::string text = line + "\n";
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(input_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      ASSERT_GT(n, 0) << "cannot write to the shell's input";
      done += static_cast<std::size_t>(n);
    }
  }
  void close_input() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }
  // The raw wait status; the process is reaped.
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }
  pid_t pid() const { return pid_; }

  // Lines of standard output that are not events, in order.
  std::vector<std::string> answers() const {
    std::vector<std::string> out;
    std::istringstream in(read_file(out_).value_or(""));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("EVENT ", 0) != 0) out.push_back(line);
    }
    return out;
  }
  std::string errors() const { return read_file(err_).value_or(""); }

  // Waits for the next answer line.
  std::optional<std::string> answer(std::size_t index, std::chrono::milliseconds limit = 90s) const {
    std::optional<std::string> found;
    eventually(
        [&] {
          auto lines = answers();
          if (lines.size() > index) found = lines[index];
          return found.has_value();
        },
        limit);
    return found;
  }

 private:
  fs::path out_, err_;
  pid_t pid_ = -1;
  int input_ = -1;
};

class ServiceProcessesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path resources = build_dir() / "resources";
    ASSERT_TRUE(fs::exists(resources / "payload.tar.gz")) << "the stand-in payload is not built";
    // The shells' environment: this test's user, the stand-in payload, no
    // sound and no runtime updater.
    environment_ = user.child_environment();
    platform::set_environment_variable(environment_, "MARROWBY_RESOURCE_DIR", resources.string());
    platform::set_environment_variable(environment_, "MARROWBY_AUDIO_OUTPUT", "null");
    std::erase_if(environment_, [](const auto& pair) {
      return pair.first == "MARROWBY_RUNTIME_UPDATE_MANIFEST_URL" ||
             pair.first == "MARROWBY_RUNTIME_UPDATE_MANIFEST_BASE_URL";
    });
    // Ports of this data root's own. On the default ones, a shell of another
    // test running at the same time finds them free as well before either
    // set of services listens, and the services that lose the race end at
    // once ("address already in use") while their shell goes on.
    testkit::FakeEnv env(user.environment());
    std::vector<std::uint16_t> ports;
    while (ports.size() < 3) {
      auto port = env.find_free_port();
      ASSERT_TRUE(port) << port.error();
      if (std::find(ports.begin(), ports.end(), *port) == ports.end()) ports.push_back(*port);
    }
    auto saved = config::ConfigStore(env).modify([&](config::AppConfig& c) {
      c.analysis_port = ports[0];
      c.control_plane_port = ports[1];
      c.web_port = ports[2];
      return true;
    });
    ASSERT_TRUE(saved) << saved.error();
  }
  void TearDown() override {
    // A service a failing test left behind is stopped with its group; the
    // groups are the services' own (each leads one).
    for (pid_t pid : services_) {
      if (running(pid)) ::kill(-pid, SIGKILL);
    }
  }

  // The three ids in the pid files, remembered for the clean-up.
  std::vector<pid_t> service_pids() {
    std::vector<pid_t> out;
    for (const auto& service : kServices) {
      auto text = read_file(user.data_root() / "run" / service.pid_file);
      EXPECT_TRUE(text) << service.pid_file << " is missing\n" << diagnosis();
      out.push_back(text ? static_cast<pid_t>(std::stol(*text)) : 0);
      services_.push_back(out.back());
    }
    return out;
  }

  // Waits for the shell's health wait to end and answers whether it found
  // every service healthy; its own limit ends it in any case.
  static bool healthy(const Shell& shell) {
    auto ended = [&] {
      const std::string err = shell.errors();
      return err.find("[health] all services healthy") != std::string::npos ||
             err.find("[health] timeout") != std::string::npos;
    };
    eventually(ended, 180s);
    return shell.errors().find("[health] all services healthy") != std::string::npos;
  }

  // A second shell on the same data root runs `args` while `first` holds its
  // services: it is refused with "ERROR: {failure}: the local services …", and
  // the first shell's services and their pid files are as they were.
  void expect_refused_beside(const Shell& first, const std::vector<pid_t>& pids, const std::vector<std::string>& args,
                             const std::string& failure) {
    Shell second(user.root(), "second");
    second.start(args, false, environment_);
    const int status = second.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << diagnosis();
    EXPECT_EQ(second.answers(), std::vector<std::string>{"ERROR: " + failure +
                                                         ": the local services of this data root are "
                                                         "already running in process " +
                                                         std::to_string(first.pid())})
        << diagnosis();
    for (std::size_t i = 0; i < pids.size(); ++i) {
      EXPECT_TRUE(running(pids[i])) << kServices[i].pid_file << " names " << pids[i] << ", which has ended\n"
                                    << diagnosis();
    }
    EXPECT_EQ(service_pids(), pids);
  }

  // What a failure needs to be understood: each service's pid, whether it
  // runs and its log (a service that lost its port says so there), and the
  // shells' error streams.
  std::string diagnosis() const {
    std::ostringstream out;
    const fs::path home = user.data_root();
    for (const auto& service : kServices) {
      auto pid = read_file(home / "run" / service.pid_file);
      out << "--- " << service.log_file << " (pid file: " << pid.value_or("none");
      if (pid) out << (running(static_cast<pid_t>(std::stol(*pid))) ? ", running" : ", not running");
      out << ")\n" << excerpt(read_file(home / "logs" / service.log_file).value_or("(no log)\n"));
    }
    std::vector<fs::path> shells;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(user.root(), ec)) {
      if (entry.path().extension() == ".err") shells.push_back(entry.path());
    }
    std::sort(shells.begin(), shells.end());
    for (const auto& shell_err : shells) {
      out << "--- " << shell_err.filename().string() << "\n" << read_file(shell_err).value_or("");
    }
    return out.str();
  }

  static std::vector<pid_t> pids_in_answer(const std::string& answer) {
    std::vector<pid_t> out;
    auto records = OrderedJson::parse(answer, nullptr, false);
    if (!records.is_array()) return out;
    for (const auto& r : records) out.push_back(r["pid"].is_number() ? r["pid"].get<pid_t>() : 0);
    return out;
  }

  TempUser user;
  platform::Environment environment_;
  std::vector<pid_t> services_;
};

TEST_F(ServiceProcessesTest, AKilledShellLeavesNoServiceRunning) {
  Shell shell(user.root(), "shell");
  shell.start({"run"}, true, environment_);
  shell.send("start_services {}");
  auto answer = shell.answer(0);
  ASSERT_TRUE(answer) << diagnosis();
  auto pids = service_pids();
  ASSERT_EQ(pids_in_answer(*answer), pids) << *answer;
  for (pid_t pid : pids) ASSERT_TRUE(running(pid)) << pid << "\n" << diagnosis();

  ASSERT_EQ(::kill(shell.pid(), SIGKILL), 0);
  EXPECT_TRUE(WIFSIGNALED(shell.wait()));
  for (pid_t pid : pids) {
    EXPECT_TRUE(eventually([&] { return !running(pid); }, 10s)) << "service " << pid << " outlived the shell";
  }
}

TEST_F(ServiceProcessesTest, OnlyOneShellRunsTheServicesOfADataRoot) {
  Shell first(user.root(), "first");
  first.start({"run"}, true, environment_);
  first.send("start_services {}");
  auto answer = first.answer(0);
  ASSERT_TRUE(answer) << diagnosis();
  auto pids = service_pids();
  ASSERT_EQ(pids_in_answer(*answer), pids) << *answer;
  // Serving, so that whatever the second shell might disturb is there to be
  // disturbed.
  ASSERT_TRUE(healthy(first)) << diagnosis();
  const std::string config_before = read_file(user.data_root() / "desktop-config.json").value_or("");

  // The first shell's services, their pid files and their ports (in the
  // configuration) are as they were.
  expect_refused_beside(first, pids, {"invoke", "start_services", "{}"}, "Failed to start services");
  EXPECT_EQ(read_file(user.data_root() / "desktop-config.json").value_or(""), config_before);

  // Once the first shell has ended, the data root is free again.
  first.close_input();
  EXPECT_TRUE(WIFEXITED(first.wait())) << diagnosis();
  for (pid_t pid : pids) EXPECT_FALSE(running(pid)) << pid;
  Shell third(user.root(), "third");
  third.start({"run"}, true, environment_);
  third.send("start_services {}");
  answer = third.answer(0);
  ASSERT_TRUE(answer) << diagnosis();
  EXPECT_EQ(pids_in_answer(*answer), service_pids()) << *answer;
  third.close_input();
  EXPECT_TRUE(WIFEXITED(third.wait()));
}

// A database reset from a second shell while the first one runs the data
// root's services: refused, and neither the services nor the database files
// are touched.
TEST_F(ServiceProcessesTest, ASecondShellCannotResetTheDatabaseUnderTheFirstShellsServices) {
  Shell first(user.root(), "first");
  first.start({"run"}, true, environment_);
  first.send("start_services {}");
  auto answer = first.answer(0);
  ASSERT_TRUE(answer) << diagnosis();
  auto pids = service_pids();
  ASSERT_TRUE(healthy(first)) << diagnosis();
  const fs::path db = user.data_root() / "db";
  ASSERT_TRUE(testkit::write_file(db / "notes.bin", std::string(1234, 'n')));
  // What db holds, each entry with its size (the database is binary).
  auto listing = [&] {
    std::vector<std::string> out;
    for (const auto& [name, what] : testkit::folder_tree(db)) out.push_back(name + " " + std::to_string(what.size()));
    return out;
  };
  const auto before = listing();

  expect_refused_beside(first, pids, {"invoke", "reset_database", "{}"}, "Failed to reset the database");
  EXPECT_EQ(listing(), before);

  first.close_input();
  EXPECT_TRUE(WIFEXITED(first.wait())) << diagnosis();
}

}  // namespace
