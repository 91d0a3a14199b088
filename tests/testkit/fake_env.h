#pragma once
// An Env for tests: the code under test sees a world the test steers.
//
// - Variables: a map of its own, empty, given, or copied once from the
//   process environment; changing it never touches the process environment,
//   and variables() answers it, so children started with it get it.
// - Clock: manual. wall_now() and monotonic_now() start at the given values
//   and move only when the test calls advance(); sleep_for() blocks the
//   calling thread until the fake monotonic clock reaches its deadline (or the
//   stop token is requested). sleepers() and wait_for_sleepers() let a test
//   step a waiting loop: wait until it sleeps, advance, wait until it sleeps
//   again, without sleeping for real. use_real_clock() switches to the
//   system's clocks, for tests that run real processes.
// - Files, processes, ports: the real ones (PosixEnv), with failures injected
//   on demand. A failure rule answers its error text instead of doing the
//   operation, leaving the disk as it was.
// - Opener: records what it would open instead of starting a program, until
//   use_real_opener().
//
// Every method may be called from any thread. Files opened through it must
// not outlive it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/env.h"

namespace marrowby::testkit {

namespace fs = std::filesystem;

// Where a FakeEnv's manual clock starts.
struct FakeClockStart {
  std::chrono::system_clock::time_point wall = std::chrono::sys_days(std::chrono::year(2025) / 1 / 1);
  // Far from the steady clock's zero, so that code subtracting an interval
  // from "now" stays positive.
  std::chrono::steady_clock::time_point monotonic = std::chrono::steady_clock::time_point(std::chrono::hours(24));
};

// Chooses the paths a failure rule applies to.
using PathPredicate = std::function<bool(const fs::path& path)>;

class FakeEnv : public platform::Env {
 public:
  explicit FakeEnv(platform::Environment variables = {}, FakeClockStart clock = {});
  // Starts from a copy of the process environment as it is now.
  static FakeEnv with_process_environment(FakeClockStart clock = {});
  FakeEnv(const FakeEnv&) = delete;
  FakeEnv& operator=(const FakeEnv&) = delete;

  // ---- Variables and the executable ---------------------------------------
  void set_var(const std::string& name, const std::string& value);
  void unset_var(const std::string& name);
  // What executable_path() answers from now on (the real one until then).
  void set_executable_path(const fs::path& path);

  // ---- Clock --------------------------------------------------------------
  // Moves both clocks forward by `by` (not backwards: std::invalid_argument)
  // and returns once every sleeping thread has looked at the new time: those
  // whose deadline is reached are on their way out of sleep_for and no longer
  // count in sleepers(); the others sleep on.
  void advance(std::chrono::steady_clock::duration by);
  // Threads sleeping on the manual clock whose deadline is still ahead.
  std::size_t sleepers() const;
  // Blocks until at least `count` threads sleep; false when that has not
  // happened within a generous real-time limit (a hung test fails instead of
  // hanging).
  bool wait_for_sleepers(std::size_t count) const;
  // From now on the clocks and sleep_for are the system's. Call it before any
  // thread sleeps; advance() then throws std::logic_error.
  void use_real_clock();

  // ---- Failure injection --------------------------------------------------
  // write_file, append_file, replace_file, open_for_writing and resize_file
  // of a matching path, and append or sync on a file opened through this Env
  // whose path matches (even a rule added after it was opened), answer
  // `error`.
  void fail_writes_to(PathPredicate which, std::string error);
  void fail_writes_to(const fs::path& path, std::string error);
  // rename to a matching path, and replace_file of one (the rename that ends
  // it), answer `error`.
  void fail_renames_to(PathPredicate which, std::string error);
  void fail_renames_to(const fs::path& path, std::string error);
  // read_file and open_for_reading of a matching path, and read on a file
  // opened through this Env whose path matches, answer `error`.
  void fail_reads_of(PathPredicate which, std::string error);
  void fail_reads_of(const fs::path& path, std::string error);
  // lock_file of a matching lock file answers `error`, waiting or not, and
  // leaves the disk as it was (no lock file is created).
  void fail_locks_of(PathPredicate which, std::string error);
  void fail_locks_of(const fs::path& path, std::string error);
  // remove and remove_tree of a matching path answer `error` and remove
  // nothing. The rule is asked once per call, so a predicate also sees every
  // removal as it happens.
  void fail_removals_of(PathPredicate which, std::string error);
  void fail_removals_of(const fs::path& path, std::string error);
  void clear_failures();

  // ---- Machine ------------------------------------------------------------
  // machine_facts() answers `facts` from now on (nothing: the real reading).
  void set_machine_facts(std::optional<platform::MachineFacts> facts);

  // ---- Opener -------------------------------------------------------------
  // The targets of open_with_default_handler and the items of
  // reveal_in_folder while recording, in call order.
  std::vector<std::string> opened() const;
  std::vector<fs::path> revealed() const;
  // Starts the desktop's real handler from now on (or records again), with
  // this Env's variables as its environment.
  void use_real_opener(bool real = true);

  // ---- Env ------------------------------------------------------------------
  std::optional<std::string> var(std::string_view name) const override;
  platform::Environment variables() const override;
  Result<fs::path> executable_path() const override;

  std::chrono::system_clock::time_point wall_now() const override;
  std::chrono::steady_clock::time_point monotonic_now() const override;
  bool sleep_for(std::chrono::milliseconds duration, std::stop_token stop = {}) override;

  Result<std::string> read_file(const fs::path& path) override;
  Status write_file(const fs::path& path, std::string_view bytes) override;
  Status append_file(const fs::path& path, std::string_view bytes) override;
  Status replace_file(const fs::path& path, std::string_view bytes,
                      platform::ReplaceStep* failed_step = nullptr) override;
  Result<std::unique_ptr<platform::WritableFile>> open_for_writing(const fs::path& path, platform::WriteMode mode,
                                                                   unsigned perms = 0644) override;
  Result<std::unique_ptr<platform::ReadableFile>> open_for_reading(const fs::path& path,
                                                                   bool follow_link = true) override;
  Result<platform::FileInfo> file_info(const fs::path& path) override;
  Result<platform::FileInfo> target_info(const fs::path& path) override;
  Result<std::vector<platform::FolderEntry>> list_folder(const fs::path& path) override;
  Result<std::vector<platform::FolderEntryInfo>> list_folder_info(const fs::path& path) override;
  Status create_folders(const fs::path& path) override;
  Status create_folder(const fs::path& path) override;
  Result<fs::path> create_private_folder(const fs::path& parent, std::string_view prefix) override;
  Status remove(const fs::path& path) override;
  Status remove_tree(const fs::path& path) override;
  Status rename(const fs::path& from, const fs::path& to) override;
  Status create_symlink(const fs::path& target, const fs::path& link) override;
  Status create_hard_link(const fs::path& existing, const fs::path& link) override;
  Result<fs::path> read_symlink(const fs::path& link) override;
  Status resize_file(const fs::path& path, std::uint64_t size) override;
  Status set_permissions(const fs::path& path, unsigned mode) override;
  Status set_modified(const fs::path& path, std::chrono::system_clock::time_point when) override;
  Result<std::uint64_t> free_space(const fs::path& path) override;
  // The real reading, or the one set with set_machine_facts.
  platform::MachineFacts machine_facts(const fs::path& near) override;
  Result<std::unique_ptr<platform::HeldLock>> lock_file(const fs::path& lock_file, bool wait) override;

  std::uint32_t process_id() const override;
  Result<platform::ChildProcess> spawn(const platform::SpawnRequest& request) override;
  std::optional<platform::ProcessInfo> inspect_process(std::uint32_t pid) override;
  bool process_running(std::uint32_t pid) override;
  Result<bool> kill_process_group_if(std::uint32_t pid,
                                     const std::function<bool(const platform::ProcessInfo&)>& accept) override;
  Status open_with_default_handler(const std::string& target) override;
  platform::RevealStatus reveal_in_folder(const fs::path& item) override;
  bool is_port_available(std::uint16_t port) override;
  Result<std::uint16_t> find_free_port() override;

 private:
  enum class Operation { kWrite, kRename, kRead, kLock, kRemove };
  class CheckedWritableFile;
  class CheckedReadableFile;
  struct FailureRule {
    Operation operation;
    PathPredicate which;
    std::string error;
  };
  void add_rule(Operation operation, PathPredicate which, std::string error);
  // The error of the first rule (in the order added) that matches.
  std::optional<std::string> injected_failure(Operation operation, const fs::path& path) const;
  std::size_t sleepers_locked() const;

  // A thread in sleep_for on the manual clock.
  struct Sleeper {
    std::chrono::steady_clock::time_point deadline;
    std::uint64_t seen_generation = 0;  // the last clock move it looked at
  };

  platform::PosixEnv real_;
  std::atomic<bool> real_clock_{false};

  mutable std::mutex mutex_;
  platform::Environment variables_;
  std::optional<fs::path> executable_path_;
  std::chrono::system_clock::time_point wall_;
  std::chrono::steady_clock::time_point monotonic_;
  std::uint64_t generation_ = 0;  // counts the clock's moves
  std::list<Sleeper> sleepers_;
  std::condition_variable_any clock_moved_;
  // A sleeper came, looked at a clock move, or went.
  mutable std::condition_variable sleepers_changed_;
  std::vector<FailureRule> rules_;
  std::optional<platform::MachineFacts> machine_facts_;
  bool real_opener_ = false;
  std::vector<std::string> opened_;
  std::vector<fs::path> revealed_;
};

}  // namespace marrowby::testkit
