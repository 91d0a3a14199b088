// The real output path: PortAudio on the default device, served by a private
// PulseAudio daemon with a null sink whose monitor is recorded with parec.
//
// Where the sound server is comes only from the environment of the process
// that plays (PULSE_SERVER, read by the sound libraries themselves), so the
// playing side runs in a child process, audio_output_probe, started with an
// environment of its own: the test process's environment stays as it is.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <thread>

#include "audio_engine/audio_fixtures.h"
#include "platform/process.h"

namespace pl = marrowby::platform;
using namespace audio_test;

namespace {

std::optional<fs::path> find_program(const std::string& name) {
  const auto path = pl::find_environment_variable(pl::current_environment(), "PATH");
  std::string dirs = path ? *path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = dirs.find(':', start);
    const fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

// The probe built beside this test binary.
fs::path probe_program() { return fs::read_symlink("/proc/self/exe").parent_path() / "audio_output_probe"; }

// The test process's environment with `changes` laid over it, for a child.
pl::Environment child_environment(const std::vector<std::pair<std::string, std::string>>& changes) {
  pl::Environment env = pl::current_environment();
  for (const auto& [name, value] : changes) pl::set_environment_variable(env, name, value);
  return env;
}

// A child process with an environment of its own that is always ended and
// reaped; its standard output goes to `out_file`, its errors beside it.
class Child {
 public:
  Child(const fs::path& program, std::vector<std::string> args, const pl::Environment& environment,
        const fs::path& out_file) {
    std::vector<char*> argv;
    args.insert(args.begin(), program.string());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> entries;
    for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const fs::path err = out_file.string() + ".stderr";
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() { end(); }

  bool started() const { return pid_ > 0; }
  // A child found ended is reaped here, and its pid forgotten at once: the
  // system may hand that number to any new process from then on, which a
  // later end() must not signal.
  bool running() {
    if (pid_ <= 0) return false;
    if (::waitpid(pid_, nullptr, WNOHANG) == 0) return true;
    pid_ = -1;
    return false;
  }
  // Waits for a child that ends by itself; its exit code, or -1.
  int wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    const pid_t reaped = ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return reaped > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Asks the child to end and waits for it, at most 5 s before killing it.
  void end() {
    if (pid_ <= 0) return;
    const int exited = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    ::kill(pid_, SIGTERM);
    if (exited >= 0) {
      pollfd ready{exited, POLLIN, 0};
      (void)::poll(&ready, 1, 5000);
      ::close(exited);
    }
    if (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Polls a condition that another process brings about.
template <class F>
bool wait_until(F&& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

std::string text_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

float capture_peak(const fs::path& raw) {
  const std::string bytes = text_of(raw);
  float peak = 0;
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    float v;
    std::memcpy(&v, bytes.data() + i, 4);
    if (std::isfinite(v)) peak = std::max(peak, std::fabs(v));
  }
  return peak;
}

TEST(PulseAudioOutput, PlaysThroughTheDefaultDevice) {
  const auto daemon = find_program("pulseaudio");
  const auto recorder = find_program("parec");
  if (!daemon || !recorder) GTEST_SKIP() << "no sound server to test against: pulseaudio and parec are not installed";

  TempHome home;
  const fs::path runtime = home.dir() / "runtime";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  // The daemon keeps its cookie and state under these; never the real home.
  const pl::Environment environment = child_environment({
      {"HOME", home.dir().string()},
      {"XDG_RUNTIME_DIR", runtime.string()},
      {"PULSE_SERVER", "unix:" + (runtime / "pulse" / "native").string()},
      {"JACK_NO_START_SERVER", "1"},
      {"XDG_CONFIG_HOME", (home.dir() / "config").string()},
      {"XDG_STATE_HOME", (home.dir() / "state").string()},
      {"XDG_CACHE_HOME", (home.dir() / "cache").string()},
  });

  Child pulse(*daemon,
              {"--system=false", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
               "--load=module-null-sink sink_name=marrowby_test rate=48000",
               "--load=module-native-protocol-unix auth-anonymous=1"},
              environment, home.dir() / "pulse.log");
  ASSERT_TRUE(pulse.started());
  const fs::path socket = runtime / "pulse" / "native";
  ASSERT_TRUE(wait_until([&] { return fs::exists(socket) || !pulse.running(); }, std::chrono::seconds(30)));
  ASSERT_TRUE(pulse.running()) << "the sound server ended at start";

  const fs::path capture = home.dir() / "capture.raw";
  Child parec(*recorder, {"-d", "marrowby_test.monitor", "--raw", "--format=float32le", "--channels=2", "--rate=48000"},
              environment, capture);
  ASSERT_TRUE(parec.started());

  const fs::path tone = home.dir() / "tone.wav";
  write_bytes(tone, wav_pcm16(sine(0.6, 440.0, 0.5)));
  const fs::path said = home.dir() / "probe.txt";
  Child probe(probe_program(), {tone.string()}, environment, said);
  ASSERT_TRUE(probe.started()) << probe_program();
  ASSERT_EQ(probe.wait(), 0) << text_of(said) << text_of(said.string() + ".stderr");
  const std::string report = text_of(said);
  ASSERT_TRUE(report.starts_with("played ")) << report;
  EXPECT_NEAR(std::stod(report.substr(7)), 0.6, 0.02);
  EXPECT_TRUE(wait_until([&] { return capture_peak(capture) > 0.25f; }, std::chrono::seconds(30)))
      << "the null sink's monitor never carried the tone";
  parec.end();
  pulse.end();
}

TEST(PulseAudioOutput, NoServerMeansNoDefaultDevice) {
  // With no sound server and no sound card, the default device is missing.
  if (fs::exists("/dev/snd")) GTEST_SKIP() << "this machine has a sound card";
  TempHome home;
  const fs::path tone = home.dir() / "tone.wav";
  write_bytes(tone, wav_pcm16(sine(0.1)));
  const fs::path said = home.dir() / "probe.txt";
  Child probe(probe_program(), {tone.string()},
              child_environment({{"HOME", home.dir().string()},
                                 {"XDG_RUNTIME_DIR", home.dir().string()},
                                 {"PULSE_SERVER", "unix:" + (home.dir() / "none").string()},
                                 {"JACK_NO_START_SERVER", "1"}}),
              said);
  ASSERT_TRUE(probe.started()) << probe_program();
  EXPECT_EQ(probe.wait(), 2) << text_of(said.string() + ".stderr");
  EXPECT_EQ(text_of(said), "no output: Cannot find the default audio output device\n");
}

}  // namespace
