#pragma once
// Shared set-up of the shell-core tests: a temporary user whose XDG folders
// a FakeEnv (or a child process) points at, a headless host with the shell's
// states on that door, and a stand-in window that records what it is asked
// to do.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/assembly.h"
#include "framework/headless_host.h"
#include "framework/window.h"
#include "platform/process.h"
#include "testkit/fake_env.h"

namespace marrowby::app::testing {

class RecordingWindow : public framework::Window {
 public:
  explicit RecordingWindow(std::string label = "main") : label_(std::move(label)) {}
  std::string label() const override { return label_; }
  Status set_zoom(double factor) override {
    std::lock_guard lock(mutex_);
    zooms_.push_back(factor);
    return ok();
  }
  Status navigate_home() override {
    std::lock_guard lock(mutex_);
    ++navigations_;
    return ok();
  }
  std::vector<double> zooms() const {
    std::lock_guard lock(mutex_);
    return zooms_;
  }
  int navigations() const {
    std::lock_guard lock(mutex_);
    return navigations_;
  }

 private:
  std::string label_;
  mutable std::mutex mutex_;
  std::vector<double> zooms_;
  int navigations_ = 0;
};

// A fresh temporary user folder for one test, removed afterwards. Its
// environment() names XDG folders inside it and the silent audio output (the
// shell's states open an output in the background; a test plays through no
// sound device); the test hands that to a FakeEnv or to a child process,
// never to its own process.
class TempUser {
 public:
  TempUser() {
    char pattern[] = "/tmp/marrowby-app-test-XXXXXX";
    root_ = ::mkdtemp(pattern);
  }
  ~TempUser() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path data_root() const { return root_ / "data" / "marrowby-desktop"; }

  platform::Environment environment() const {
    return {{"HOME", root_.string()},
            {"XDG_DATA_HOME", (root_ / "data").string()},
            {"XDG_CACHE_HOME", (root_ / "cache").string()},
            {"XDG_CONFIG_HOME", (root_ / "config").string()},
            {"MARROWBY_AUDIO_OUTPUT", "null"}};
  }
  // The process's own environment with this user's folders in it, for a
  // child process.
  platform::Environment child_environment() const {
    platform::Environment env = platform::current_environment();
    for (const auto& [name, value] : environment()) platform::set_environment_variable(env, name, value);
    return env;
  }

 private:
  std::filesystem::path root_;
};

// The shell's states on a headless host whose door is a FakeEnv of a
// temporary user: the data root, the opener and the clock are the test's.
struct ShellFixture {
  TempUser user;
  std::shared_ptr<testkit::FakeEnv> env = std::make_shared<testkit::FakeEnv>(user.environment());
  std::shared_ptr<framework::HeadlessHost> host = std::make_shared<framework::HeadlessHost>(env);
  framework::Builder builder = [this] {
    framework::Builder b(env);
    register_shared_states(b);
    return b;
  }();
  framework::AppHandle app{host, builder.states()};
};

// The build tree: test binaries live in <build>/tests, the executables and
// the audio module at <build>.
inline std::filesystem::path build_dir() {
  if (const char* build = std::getenv("MARROWBY_BUILD_DIR"); build && *build) return build;
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
}

// 0.1 s of a quiet 16-bit stereo tone at 48 kHz.
inline void write_test_wav(const std::filesystem::path& path) {
  constexpr std::uint32_t kRate = 48000, kFrames = 4800;
  std::string data;
  for (std::uint32_t i = 0; i < kFrames * 2; ++i) {
    const auto sample = static_cast<std::int16_t>((i % 96) * 40 - 1920);
    data.push_back(static_cast<char>(sample & 0xff));
    data.push_back(static_cast<char>((sample >> 8) & 0xff));
  }
  auto u32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
  };
  auto u16 = [](std::uint16_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; };
  std::string wav = "RIFF" + u32(36 + static_cast<std::uint32_t>(data.size())) + "WAVEfmt " + u32(16) + u16(1) +
                    u16(2) + u32(kRate) + u32(kRate * 4) + u16(4) + u16(16) + "data" +
                    u32(static_cast<std::uint32_t>(data.size())) + data;
  std::ofstream(path, std::ios::binary) << wav;
}

}  // namespace marrowby::app::testing
