// payload_update_child: one runtime payload update in a process of its own,
// which kills itself (SIGKILL) at a chosen step, for the crash tests.
//
//   payload_update_child --home DIR --manifest-url URL --public-key KEY [--kill-at N]
//
// Fetches and verifies the signed manifest, then applies it to the data root
// DIR (keeping one version besides the active one). Every change the update
// makes to the disk through its door counts as one step: creating a folder,
// opening a file for writing, each write, flush and close of it, a rename, a
// removal, a change of permissions or times. The replacement of a whole file
// (the active payload pointer) is made of its own steps: a unique temporary
// file created, written, flushed and closed, then renamed over the target, so
// a kill can land in the middle of it. At step N (counted from 1) the process
// sends itself SIGKILL before the step happens. Without --kill-at it runs to
// the end and prints "steps=<count>" on standard output.
//
// Exit status: 0 on success, 3 when the update fails (its text on standard
// error), 2 for bad arguments.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "config/app_config.h"
#include "http/http_client.h"
#include "payload_updater/manifest.h"
#include "payload_updater/staging.h"
#include "payload_updater/update_client.h"
#include "platform/env.h"
#include "shell_events/shell_events.h"

namespace {

namespace fs = std::filesystem;
using namespace marrowby;

class KillingEnv : public platform::PosixEnv {
 public:
  explicit KillingEnv(std::uint64_t kill_at) : kill_at_(kill_at) {}

  std::uint64_t steps() const { return steps_; }

  // One change to the disk is about to happen.
  void step() {
    std::uint64_t n = ++steps_;
    if (kill_at_ != 0 && n == kill_at_) ::kill(::getpid(), SIGKILL);
  }

  Status write_file(const fs::path& path, std::string_view bytes) override {
    step();
    return PosixEnv::write_file(path, bytes);
  }
  Status append_file(const fs::path& path, std::string_view bytes) override {
    step();
    return PosixEnv::append_file(path, bytes);
  }
  Status replace_file(const fs::path& path, std::string_view bytes) override {
    fs::path temp = path;
    temp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(++temp_counter_);
    auto file = open_for_writing(temp, platform::WriteMode::kCreateNew, 0644);
    if (!file) return fail(file.error());
    auto written = (*file)->append(bytes);
    if (written) written = (*file)->sync();
    auto closed = (*file)->close();
    if (!written || !closed) {
      (void)PosixEnv::remove(temp);
      return fail(!written ? written.error() : closed.error());
    }
    if (auto moved = rename(temp, path); !moved) {
      (void)PosixEnv::remove(temp);
      return moved;
    }
    return ok();
  }
  Result<std::unique_ptr<platform::WritableFile>> open_for_writing(const fs::path& path, platform::WriteMode mode,
                                                                   unsigned perms) override {
    step();
    auto opened = PosixEnv::open_for_writing(path, mode, perms);
    if (!opened) return opened;
    return std::unique_ptr<platform::WritableFile>(new CountedFile(*this, std::move(*opened)));
  }
  Status create_folders(const fs::path& path) override {
    step();
    return PosixEnv::create_folders(path);
  }
  Status create_folder(const fs::path& path) override {
    step();
    return PosixEnv::create_folder(path);
  }
  Status remove(const fs::path& path) override {
    step();
    return PosixEnv::remove(path);
  }
  Status remove_tree(const fs::path& path) override {
    step();
    return PosixEnv::remove_tree(path);
  }
  Status rename(const fs::path& from, const fs::path& to) override {
    step();
    return PosixEnv::rename(from, to);
  }
  Status resize_file(const fs::path& path, std::uint64_t size) override {
    step();
    return PosixEnv::resize_file(path, size);
  }
  Status set_permissions(const fs::path& path, unsigned mode) override {
    step();
    return PosixEnv::set_permissions(path, mode);
  }
  Status set_modified(const fs::path& path, std::chrono::system_clock::time_point when) override {
    step();
    return PosixEnv::set_modified(path, when);
  }

 private:
  class CountedFile : public platform::WritableFile {
   public:
    CountedFile(KillingEnv& env, std::unique_ptr<platform::WritableFile> inner) : env_(env), inner_(std::move(inner)) {}
    Status append(std::string_view bytes) override {
      env_.step();
      return inner_->append(bytes);
    }
    Status sync() override {
      env_.step();
      return inner_->sync();
    }
    Status close() override {
      env_.step();
      return inner_->close();
    }
    std::uint64_t size() const override { return inner_->size(); }

   private:
    KillingEnv& env_;
    std::unique_ptr<platform::WritableFile> inner_;
  };

  std::uint64_t kill_at_;
  std::atomic<std::uint64_t> steps_{0};
  std::uint64_t temp_counter_ = 0;
};

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "payload_update_child: " << why << "\n";
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path home;
  std::string manifest_url;
  std::string public_key;
  std::uint64_t kill_at = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) usage(arg + " needs a value");
    std::string value = argv[++i];
    if (arg == "--home") home = value;
    else if (arg == "--manifest-url") manifest_url = value;
    else if (arg == "--public-key") public_key = value;
    else if (arg == "--kill-at") kill_at = std::stoull(value);
    else usage("unknown argument " + arg);
  }
  if (home.empty() || manifest_url.empty()) usage("--home and --manifest-url are required");

  http::initialise_http();
  KillingEnv env(kill_at);
  auto client = payload_updater::build_runtime_update_client(std::chrono::seconds(30));
  if (!client) usage(client.error());
  auto answer = http::send(client->get(manifest_url));
  if (!answer || answer->status != 200) {
    std::cerr << "cannot fetch the manifest\n";
    return 3;
  }
  auto manifest = payload_updater::verify_signed_manifest(answer->body, public_key);
  if (!manifest) {
    std::cerr << manifest.error() << "\n";
    return 3;
  }
  config::AppConfig config;
  config.reelhall_home = home;
  auto applied =
      payload_updater::apply_payload_manifest(env, config, *manifest, 1, *client, shell_events::ShellEvents());
  if (!applied) {
    std::cerr << applied.error() << "\n";
    return 3;
  }
  std::cout << "steps=" << env.steps() << std::endl;
  return 0;
}
