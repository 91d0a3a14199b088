// The real output path: PortAudio on the default device, served by a private
// PulseAudio daemon with a null sink whose monitor is recorded with parec.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>

#include "audio_engine/audio_fixtures.h"
#include "audio_engine/engine.h"
#include "platform/audio/audio_output.h"
#include "testkit/scoped_env.h"

extern char** environ;

namespace ae = marrowby::audio_engine;
namespace pl = marrowby::platform;
using namespace audio_test;

namespace {

std::optional<fs::path> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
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

// A child process that is always ended and reaped.
class Child {
 public:
  Child(const fs::path& program, std::vector<std::string> args, const fs::path& out_file) {
    std::vector<char*> argv;
    args.insert(args.begin(), program.string());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const fs::path err = out_file.string() + ".stderr";
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() { end(); }

  bool started() const { return pid_ > 0; }
  bool running() {
    if (pid_ <= 0) return false;
    return ::waitpid(pid_, nullptr, WNOHANG) == 0;
  }
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 500 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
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

using marrowby::testkit::ScopedEnv;

template <class F>
bool wait_until(F&& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

float capture_peak(const fs::path& raw) {
  std::ifstream in(raw, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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
  ScopedEnv xdg_runtime("XDG_RUNTIME_DIR", runtime.string());
  ScopedEnv server("PULSE_SERVER", "unix:" + (runtime / "pulse" / "native").string());
  ScopedEnv no_jack("JACK_NO_START_SERVER", "1");
  // The daemon keeps its cookie and state under these; never the real home.
  ScopedEnv config("XDG_CONFIG_HOME", (home.dir() / "config").string());
  ScopedEnv state("XDG_STATE_HOME", (home.dir() / "state").string());
  ScopedEnv cache("XDG_CACHE_HOME", (home.dir() / "cache").string());

  Child pulse(*daemon,
              {"--system=false", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
               "--load=module-null-sink sink_name=marrowby_test rate=48000",
               "--load=module-native-protocol-unix auth-anonymous=1"},
              home.dir() / "pulse.log");
  ASSERT_TRUE(pulse.started());
  const fs::path socket = runtime / "pulse" / "native";
  ASSERT_TRUE(wait_until([&] { return fs::exists(socket) || !pulse.running(); }, std::chrono::seconds(30)));
  ASSERT_TRUE(pulse.running()) << "the sound server ended at start";

  const fs::path capture = home.dir() / "capture.raw";
  Child parec(*recorder,
              {"-d", "marrowby_test.monitor", "--raw", "--format=float32le", "--channels=2", "--rate=48000"},
              capture);
  ASSERT_TRUE(parec.started());

  auto output = pl::open_default_audio_output();
  ASSERT_TRUE(output) << output.error();
  EXPECT_FALSE((*output)->render_may_wait());
  {
    auto manager = ae::AudioManager::create({}, *output);
    ASSERT_TRUE(manager) << manager.error();
    const fs::path tone = home.dir() / "tone.wav";
    write_bytes(tone, wav_pcm16(sine(0.6, 440.0, 0.5)));
    auto data = ae::StreamingSoundData::from_file(tone.string());
    ASSERT_TRUE(data) << data.error();
    auto handle = (*manager)->play(std::move(*data));
    ASSERT_TRUE(handle) << handle.error();
    ASSERT_TRUE(wait_until([&] { return handle->state() == ae::PlaybackState::Paused; }, std::chrono::seconds(30)))
        << "the device never consumed the sound";
    EXPECT_NEAR(handle->position(), 0.6, 0.02);
    EXPECT_TRUE(wait_until([&] { return capture_peak(capture) > 0.25f; }, std::chrono::seconds(30)))
        << "the null sink's monitor never carried the tone";
  }
  parec.end();
  pulse.end();
}

TEST(PulseAudioOutput, NoServerMeansNoDefaultDevice) {
  // With no sound server and no sound card, the default device is missing.
  if (fs::exists("/dev/snd")) GTEST_SKIP() << "this machine has a sound card";
  TempHome home;
  ScopedEnv xdg_runtime("XDG_RUNTIME_DIR", home.dir().string());
  ScopedEnv server("PULSE_SERVER", "unix:" + (home.dir() / "none").string());
  ScopedEnv no_jack("JACK_NO_START_SERVER", "1");
  auto output = pl::open_default_audio_output();
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error(), "Cannot find the default audio output device");
}

}  // namespace
