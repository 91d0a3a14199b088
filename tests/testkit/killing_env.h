#pragma once
// A PosixEnv that kills its own process (SIGKILL) just before the N-th change
// it is asked to make to the disk, for crash tests run in a child process.
//
// Every change counts as one step: creating a folder, opening a file for
// writing, each write, flush and close of it, a rename, a removal, a link
// made, a change of size, permissions or times. The replacement of a whole
// file is made of its own steps (a unique temporary file created, written,
// flushed and closed, then renamed over the target), so a kill can land in
// the middle of it. With N = 0 nothing is killed and steps() counts them.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/env.h"

namespace marrowby::testkit {

namespace fs = std::filesystem;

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
  Status replace_file(const fs::path& path, std::string_view bytes,
                      platform::ReplaceStep* failed_step = nullptr) override {
    if (failed_step != nullptr) *failed_step = platform::ReplaceStep::kWrite;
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
      if (failed_step != nullptr) *failed_step = platform::ReplaceStep::kRename;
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
  Status create_symlink(const fs::path& target, const fs::path& link) override {
    step();
    return PosixEnv::create_symlink(target, link);
  }
  Status create_hard_link(const fs::path& existing, const fs::path& link) override {
    step();
    return PosixEnv::create_hard_link(existing, link);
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

}  // namespace marrowby::testkit
