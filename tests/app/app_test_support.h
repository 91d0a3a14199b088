#pragma once
// Shared set-up of the shell-core tests: a temporary user whose XDG folders
// the process points at, a headless host with the shell's states, and a
// stand-in window that records what it is asked to do.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/assembly.h"
#include "framework/headless_host.h"
#include "framework/window.h"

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

// A fresh temporary HOME / XDG_DATA_HOME / XDG_CACHE_HOME for one test.
class TempUser {
 public:
  TempUser() {
    char pattern[] = "/tmp/marrowby-app-test-XXXXXX";
    root_ = ::mkdtemp(pattern);
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  }
  ~TempUser() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path data_root() const { return root_ / "data" / "marrowby-desktop"; }

 private:
  std::filesystem::path root_;
};

// The shell's states on a headless host.
struct ShellFixture {
  std::shared_ptr<framework::HeadlessHost> host = std::make_shared<framework::HeadlessHost>();
  framework::Builder builder = [] {
    framework::Builder b;
    register_shared_states(b);
    return b;
  }();
  framework::AppHandle app{host, builder.states()};
};

}  // namespace marrowby::app::testing
